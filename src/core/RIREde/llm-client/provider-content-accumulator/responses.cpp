#include "core/RIREde/llm-client/provider-content-accumulator/responses.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/base/format.h"
#include "core/base/utf8.h"

namespace quillomar::accumulator {

using openaiapi::MemberText;
using openaiapi::ResponseOutputItem;
using Slot = OpenAIResponsesContentAccumulator::Slot;

namespace responses_detail {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!Blank(v)) return std::string(v);
  }
  return {};
}

std::string Get(const ResponseOutputItem& item, std::string_view key) { return MemberText(item, key); }
// Sets a text member; an empty text does not add a member that is missing.
void Put(ResponseOutputItem& item, std::string_view key, std::string value) {
  if (value.empty() && !item.Find(key)) return;
  item.Set(std::string(key), json::Value::String(std::move(value)));
}

std::string AddedValue(const Slot& s, std::string_view key) { return s.added ? Get(*s.added, key) : std::string(); }

bool hasCustomInputFallback(const Slot& s) { return s.sawCustomInputDelta || !s.customInput.empty(); }
bool hasFunctionArgsFallback(const Slot& s) { return !Blank(s.functionArgs); }

json::Value messageContent(const Slot& s) {
  json::Value parts = json::Value::Array();
  if (!Blank(s.text)) {
    json::Value p = json::Value::Object();
    p.Add("type", json::Value::String("output_text"));
    p.Add("text", json::Value::String(s.text));
    parts.Append(std::move(p));
  }
  if (!Blank(s.refusal)) {
    json::Value p = json::Value::Object();
    p.Add("type", json::Value::String("refusal"));
    p.Add("refusal", json::Value::String(s.refusal));
    parts.Append(std::move(p));
  }
  return parts;
}

std::string messageID(const Slot& s, int64_t i) { return Blank(s.itemID) ? Format("msg_%d", i) : s.itemID; }

std::string responseOutputMessageText(const ResponseOutputItem& item) {
  if (Get(item, "type") != "message") return {};
  const json::Value* content = item.Find("content");
  if (!content || !content->IsArray()) return {};
  std::string out;
  for (const json::Value& part : content->Items()) {
    std::string type = MemberText(part, "type");
    if (type == "refusal") {
      out += MemberText(part, "refusal");
    } else if (type == "output_text") {
      out += MemberText(part, "text");
    }
  }
  return std::string(TrimSpace(out));
}

void FillMessageDefaults(ResponseOutputItem& base, const Slot& s, int64_t i) {
  if (Blank(Get(base, "id"))) Put(base, "id", messageID(s, i));
  if (Blank(Get(base, "role"))) Put(base, "role", "assistant");
  if (Blank(Get(base, "status"))) Put(base, "status", "completed");
}

void MergeDone(ResponseOutputItem& base, const ResponseOutputItem& done) {
  std::string type = Get(base, "type");
  if (type == "function_call") {
    if (Blank(Get(base, "arguments")) && !Blank(Get(done, "arguments"))) Put(base, "arguments", Get(done, "arguments"));
    for (std::string_view key : {"id", "call_id", "name", "status"}) {
      Put(base, key, firstNonEmpty({Get(base, key), Get(done, key)}));
    }
  } else if (type == "custom_tool_call") {
    for (std::string_view key : {"id", "call_id", "name"}) {
      Put(base, key, firstNonEmpty({Get(base, key), Get(done, key)}));
    }
    if (Get(base, "input").empty() && !Get(done, "input").empty()) Put(base, "input", Get(done, "input"));
  } else if (type == "message") {
    if (responseOutputMessageText(base).empty() && !responseOutputMessageText(done).empty()) {
      const json::Value* content = done.Find("content");
      base.Set("content", content ? *content : json::Value::Array());
    }
    for (std::string_view key : {"id", "status"}) Put(base, key, firstNonEmpty({Get(base, key), Get(done, key)}));
    if (Blank(Get(base, "role"))) Put(base, "role", Get(done, "role"));
  }
}

}  // namespace responses_detail

using namespace responses_detail;

void OpenAIResponsesContentAccumulator::HandleRawDelta(const openaiapi::ResponseStreamEvent& e) {
  const std::string& t = e.type;
  auto learn = [&](Slot& s) { s.itemID = firstNonEmpty({s.itemID, e.itemID}); };
  if (t == "response.output_item.added" || t == "response.output_item.done") {
    Slot& s = slot(e.outputIndex);
    ResponseOutputItem item = e.item ? *e.item : json::Value::Object();
    s.itemID = firstNonEmpty({s.itemID, Get(item, "id")});
    (t == "response.output_item.added" ? s.added : s.done) = std::move(item);
  } else if (t == "response.output_text.delta") {
    if (e.delta.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    s.sawTextDelta = true;
    s.text += e.delta;
  } else if (t == "response.output_text.done") {
    if (e.text.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    if (!s.sawTextDelta) s.text = e.text;
  } else if (t == "response.refusal.delta") {
    if (e.delta.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    s.sawRefusalDelta = true;
    s.refusal += e.delta;
  } else if (t == "response.refusal.done") {
    if (e.refusal.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    if (!s.sawRefusalDelta) s.refusal = e.refusal;
  } else if (t == "response.function_call_arguments.delta") {
    if (e.delta.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    s.sawFunctionArgsDelta = true;
    s.functionArgs += e.delta;
  } else if (t == "response.function_call_arguments.done") {
    Slot& s = slot(e.outputIndex);
    learn(s);
    s.functionName = firstNonEmpty({s.functionName, e.name});
    if (!s.sawFunctionArgsDelta) s.functionArgs = e.arguments;
  } else if (t == "response.custom_tool_call_input.delta") {
    if (e.delta.empty()) return;
    Slot& s = slot(e.outputIndex);
    learn(s);
    s.sawCustomInputDelta = true;
    s.customInput += e.delta;
  } else if (t == "response.custom_tool_call_input.done") {
    Slot& s = slot(e.outputIndex);
    learn(s);
    if (!s.sawCustomInputDelta) s.customInput = e.input;
  }
}

std::optional<ResponseOutputItem> finalizeSlot(const Slot& s, int64_t i, const ResponseOutputItem* existing) {
  std::optional<ResponseOutputItem> base;
  if (existing) {
    base = *existing;
  } else if (s.done) {
    base = *s.done;
  } else if (s.added) {
    base = *s.added;
  }
  if (base && s.done) MergeDone(*base, *s.done);

  if (hasCustomInputFallback(s)) {
    if (!base) {
      base = json::Value::Object();
      Put(*base, "type", "custom_tool_call");
      Put(*base, "id", s.itemID);
      Put(*base, "call_id", s.itemID);
    }
    if (Get(*base, "type") == "custom_tool_call") {
      Put(*base, "id", firstNonEmpty({Get(*base, "id"), s.itemID, AddedValue(s, "id")}));
      Put(*base, "call_id",
          firstNonEmpty({Get(*base, "call_id"), AddedValue(s, "call_id"), s.itemID, Get(*base, "id")}));
      Put(*base, "name", firstNonEmpty({Get(*base, "name"), AddedValue(s, "name")}));
      if (Get(*base, "input").empty()) Put(*base, "input", s.customInput);
    }
  }

  if (hasFunctionArgsFallback(s)) {
    if (!base) {
      base = json::Value::Object();
      Put(*base, "type", "function_call");
      Put(*base, "status", "completed");
      Put(*base, "id", s.itemID);
      Put(*base, "call_id", s.itemID);
      Put(*base, "name", s.functionName);
    }
    if (Blank(Get(*base, "type"))) Put(*base, "type", "function_call");
    if (Get(*base, "type") == "function_call") {
      if (Blank(Get(*base, "id"))) Put(*base, "id", firstNonEmpty({s.itemID, AddedValue(s, "id")}));
      if (Blank(Get(*base, "call_id"))) {
        Put(*base, "call_id", firstNonEmpty({AddedValue(s, "call_id"), s.itemID, Get(*base, "id")}));
      }
      if (Blank(Get(*base, "name"))) Put(*base, "name", firstNonEmpty({s.functionName, AddedValue(s, "name")}));
      if (Blank(Get(*base, "status"))) Put(*base, "status", "completed");
      if (Blank(Get(*base, "arguments")) || (!s.added && !s.done)) Put(*base, "arguments", s.functionArgs);
    }
  }

  json::Value content = messageContent(s);
  if (content.size() > 0) {
    if (!base) {
      base = json::Value::Object();
      Put(*base, "type", "message");
      Put(*base, "id", messageID(s, i));
      Put(*base, "role", "assistant");
      Put(*base, "status", "completed");
    }
    if (Blank(Get(*base, "type"))) Put(*base, "type", "message");
    if (Get(*base, "type") == "message" && responseOutputMessageText(*base).empty()) {
      base->Set("content", std::move(content));
      FillMessageDefaults(*base, s, i);
    }
  }

  if (!base) return std::nullopt;
  if (Get(*base, "type") == "message") FillMessageDefaults(*base, s, i);
  return base;
}

std::vector<ResponseOutputItem> OpenAIResponsesContentAccumulator::reconcileOutput(
    const std::vector<ResponseOutputItem>& list) const {
  if (slots_.empty()) return list;
  const int64_t L = static_cast<int64_t>(list.size());
  const int64_t N = std::max(L - 1, slots_.rbegin()->first);
  std::vector<ResponseOutputItem> out;
  if (N < 0) return out;
  out.reserve(static_cast<size_t>(N) + 1);
  for (int64_t i = 0; i <= N; ++i) {
    const ResponseOutputItem* existing = i < L ? &list[static_cast<size_t>(i)] : nullptr;
    auto it = slots_.find(i);
    std::optional<ResponseOutputItem> built;
    if (it != slots_.end()) built = finalizeSlot(it->second, i, existing);
    if (built) {
      out.push_back(std::move(*built));
    } else if (existing) {
      out.push_back(*existing);
    }
  }
  if (out.empty()) return list;
  return out;
}

std::optional<openaiapi::Response> OpenAIResponsesContentAccumulator::FinalizeResponse(
    const openaiapi::Response* final) const {
  if (!final) return std::nullopt;
  if (slots_.empty()) return *final;
  openaiapi::Response copy = *final;
  std::vector<ResponseOutputItem> output = reconcileOutput(final->Output());
  if (!output.empty()) copy.SetOutput(std::move(output));
  return copy;
}

}  // namespace quillomar::accumulator
