#include "core/RIREde/llm-client/openaiapi/openaiapi.h"

#include <utility>

#include "core/base/utf8.h"

namespace quillomar::openaiapi {

namespace openaiapi_detail {

std::string IntMemberOrZeroText(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && v->IsNumber() ? v->Text() : std::string();
}

int64_t IntMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (!v || !v->IsNumber()) return 0;
  auto n = v->ToInt64();
  return n ? *n : 0;
}

const std::vector<json::Value>& EmptyList() {
  static const std::vector<json::Value> empty;
  return empty;
}

}  // namespace openaiapi_detail

std::string MemberText(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && v->IsString() ? v->Text() : std::string();
}

std::string MemberTextTrimmed(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  if (!v || !v->IsString()) return {};
  return std::string(TrimSpace(v->Text()));
}

void SetMemberText(json::Value& obj, std::string_view key, std::string value) {
  obj.Set(std::string(key), json::Value::String(std::move(value)));
}

// ---- input items ----

ResponseInputItem ResponseInputItem::Typed(json::Value item) {
  ResponseInputItem r;
  r.form = Form::kTyped;
  r.value = std::move(item);
  return r;
}
ResponseInputItem ResponseInputItem::VerbatimJSON(std::string json) {
  ResponseInputItem r;
  r.form = Form::kVerbatimJSON;
  r.text = std::move(json);
  return r;
}
ResponseInputItem ResponseInputItem::VerbatimText(std::string text) {
  ResponseInputItem r;
  r.form = Form::kVerbatimText;
  r.text = std::move(text);
  return r;
}
ResponseInputItem ResponseInputItem::VerbatimBytes(std::vector<uint8_t> bytes) {
  ResponseInputItem r;
  r.form = Form::kVerbatimBytes;
  r.bytes = std::move(bytes);
  return r;
}
ResponseInputItem ResponseInputItem::VerbatimValue(json::Value value) {
  ResponseInputItem r;
  r.form = Form::kVerbatimValue;
  r.value = std::move(value);
  return r;
}

std::string ResponseInputItem::TypedType() const {
  if (form != Form::kTyped) return {};
  return MemberText(value, "type");
}

Result<std::string> MarshalInputItem(const ResponseInputItem& item) {
  switch (item.form) {
    case ResponseInputItem::Form::kTyped:
    case ResponseInputItem::Form::kVerbatimValue:
      return json::Write(item.value, json::kCompact);
    case ResponseInputItem::Form::kVerbatimJSON:
    case ResponseInputItem::Form::kVerbatimText:
      return item.text;
    case ResponseInputItem::Form::kVerbatimBytes:
      return std::string(item.bytes.begin(), item.bytes.end());
  }
  return std::string();
}

// ---- Response and stream events ----

const std::vector<ResponseOutputItem>& Response::Output() const {
  const json::Value* out = object.Find("output");
  return out && out->IsArray() ? out->Items() : openaiapi_detail::EmptyList();
}

void Response::SetOutput(std::vector<ResponseOutputItem> output) {
  object.Set("output", json::Value::Array(std::move(output)));
}

Result<Response> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  json::Value v = std::move(*parsed);
  if (!v.IsObject()) return Failf("openai: response is a JSON %s, not an object", v.KindName());
  Response r;
  r.object = std::move(v);
  return r;
}

Result<ResponseStreamEvent> DecodeResponseStreamEvent(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(parsed.error());
  json::Value v = std::move(*parsed);
  if (!v.IsObject()) return Failf("openai: stream event is a JSON %s, not an object", v.KindName());
  ResponseStreamEvent e;
  e.type = MemberText(v, "type");
  e.outputIndex = openaiapi_detail::IntMember(v, "output_index");
  e.itemID = MemberText(v, "item_id");
  e.delta = MemberText(v, "delta");
  e.text = MemberText(v, "text");
  e.refusal = MemberText(v, "refusal");
  e.arguments = MemberText(v, "arguments");
  e.name = MemberText(v, "name");
  e.input = MemberText(v, "input");
  if (const json::Value* item = v.Find("item"); item && item->IsObject()) e.item = *item;
  if (const json::Value* resp = v.Find("response"); resp && resp->IsObject()) e.response = Response{*resp};
  e.raw = std::move(v);
  return e;
}

// ---- Chat Completions ----

Result<ChatCompletionChunk> DecodeChatCompletionChunk(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(parsed.error());
  json::Value v = std::move(*parsed);
  if (!v.IsObject()) return Failf("openai: chat chunk is a JSON %s, not an object", v.KindName());
  ChatCompletionChunk c;
  c.id = MemberText(v, "id");
  c.model = MemberText(v, "model");
  c.created = openaiapi_detail::IntMember(v, "created");
  c.systemFingerprint = MemberText(v, "system_fingerprint");
  if (const json::Value* u = v.Find("usage"); u && u->IsObject()) c.usage = *u;
  for (const json::Member& m : v.Members()) {
    if (m.key == "id" || m.key == "object" || m.key == "created" || m.key == "model" ||
        m.key == "system_fingerprint" || m.key == "usage" || m.key == "choices") {
      continue;
    }
    c.extra.Add(m.key, m.value);
  }
  if (const json::Value* choices = v.Find("choices"); choices && choices->IsArray()) {
    for (const json::Value& ch : choices->Items()) {
      if (!ch.IsObject()) continue;
      ChatChunkChoice choice;
      choice.index = openaiapi_detail::IntMember(ch, "index");
      choice.finishReason = MemberText(ch, "finish_reason");
      if (const json::Value* d = ch.Find("delta"); d && !d->IsNull()) {
        auto raw = json::Write(*d, json::kCompact);
        if (raw) choice.rawDelta = std::move(*raw);
        choice.role = MemberText(*d, "role");
        choice.content = MemberText(*d, "content");
        choice.refusal = MemberText(*d, "refusal");
        if (const json::Value* tcs = d->Find("tool_calls"); tcs && tcs->IsArray()) {
          for (const json::Value& tc : tcs->Items()) {
            if (!tc.IsObject()) continue;
            ChatToolCallDelta t;
            t.index = openaiapi_detail::IntMember(tc, "index");
            t.id = MemberText(tc, "id");
            t.type = MemberText(tc, "type");
            if (const json::Value* fn = tc.Find("function"); fn && fn->IsObject()) {
              t.name = MemberText(*fn, "name");
              t.arguments = MemberText(*fn, "arguments");
            }
            choice.toolCalls.push_back(std::move(t));
          }
        }
      }
      c.choices.push_back(std::move(choice));
    }
  }
  return c;
}

void ToJSON(json::Writer& w, const ChatCompletion& c) {
  w.BeginObject();
  w.Field("id", c.id);
  w.Field("object", "chat.completion");
  w.Field("created", c.created);
  w.Field("model", c.model);
  w.Key("choices");
  w.BeginArray();
  for (const ChatCompletionChoice& ch : c.choices) {
    w.BeginObject();
    w.Field("index", ch.index);
    w.Key("message");
    w.BeginObject();
    w.Field("role", ch.message.role);
    w.Field("content", ch.message.content);
    w.FieldOmitEmpty("refusal", ch.message.refusal);
    if (!ch.message.toolCalls.empty()) {
      w.Key("tool_calls");
      w.BeginArray();
      for (const ChatToolCall& t : ch.message.toolCalls) {
        w.BeginObject();
        w.Field("id", t.id);
        w.Field("type", t.type.empty() ? std::string("function") : t.type);
        w.Key("function");
        w.BeginObject();
        w.Field("name", t.name);
        w.Field("arguments", t.arguments);
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.Field("finish_reason", ch.finishReason);
    w.EndObject();
  }
  w.EndArray();
  w.FieldOmitEmpty("system_fingerprint", c.systemFingerprint);
  w.FieldOmitEmpty("usage", c.usage);
  for (const json::Member& m : c.extra.Members()) {
    if (m.key == "object" || m.key == "id" || m.key == "created" || m.key == "model" || m.key == "choices" ||
        m.key == "system_fingerprint" || m.key == "usage") {
      continue;
    }
    w.Field(m.key, m.value);
  }
  w.EndObject();
}

bool ChatCompletionAccumulator::AddChunk(const ChatCompletionChunk& chunk) {
  if (started_ && chunk.id != completion_.id) return false;
  if (!started_) {
    started_ = true;
    completion_.id = chunk.id;
  }
  if (completion_.model.empty()) completion_.model = chunk.model;
  if (completion_.created == 0) completion_.created = chunk.created;
  if (!chunk.systemFingerprint.empty()) completion_.systemFingerprint = chunk.systemFingerprint;
  if (!chunk.usage.IsNull()) completion_.usage = chunk.usage;
  for (const json::Member& m : chunk.extra.Members()) completion_.extra.Set(m.key, m.value);
  for (const ChatChunkChoice& delta : chunk.choices) {
    size_t pos = 0;
    while (pos < completion_.choices.size() && completion_.choices[pos].index != delta.index) ++pos;
    if (pos == completion_.choices.size()) {
      ChatCompletionChoice fresh;
      fresh.index = delta.index;
      completion_.choices.push_back(std::move(fresh));
      toolSlots_.emplace_back();
    }
    ChatCompletionChoice& choice = completion_.choices[pos];
    if (choice.message.role.empty()) choice.message.role = delta.role;
    choice.message.content += delta.content;
    choice.message.refusal += delta.refusal;
    if (!delta.finishReason.empty()) choice.finishReason = delta.finishReason;
    std::vector<ToolSlot>& slots = toolSlots_[pos];
    for (const ChatToolCallDelta& t : delta.toolCalls) {
      size_t at = choice.message.toolCalls.size();
      for (const ToolSlot& s : slots) {
        if (s.index == t.index) at = s.position;
      }
      if (at == choice.message.toolCalls.size()) {
        slots.push_back(ToolSlot{t.index, at});
        choice.message.toolCalls.emplace_back();
      }
      ChatToolCall& call = choice.message.toolCalls[at];
      if (call.id.empty()) call.id = t.id;
      if (call.type.empty()) call.type = t.type;
      if (call.name.empty()) call.name = t.name;
      call.arguments += t.arguments;
    }
  }
  return true;
}

}  // namespace quillomar::openaiapi
