#include "core/RIREde/llm-client/OpenAIResponseAPI/rawcodec/rawcodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/format.h"
#include "core/base/sha256.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"

namespace quillomar::rawcodec {

using openaiapi::MemberTextTrimmed;
using openaiapi::ResponseInputItem;

namespace rawcodec_detail {

struct PrefixEntry {
  std::string_view type;
  std::string_view prefix;
};

constexpr PrefixEntry kPrefixes[] = {
    {"additional_tools", "at"},       {"message", "msg"},
    {"agent_message", "amsg"},        {"reasoning", "rs"},
    {"local_shell_call", "lsh"},      {"function_call", "fc"},
    {"tool_search_call", "tsc"},      {"function_call_output", "fco"},
    {"custom_tool_call", "ctc"},      {"custom_tool_call_output", "ctco"},
    {"tool_search_output", "tso"},    {"web_search_call", "ws"},
    {"image_generation_call", "ig"},  {"compaction", "cmp"},
    {"compaction_summary", "cmp"},    {"context_compaction", "cmp"},
};

Error NotKind(const json::Value& v, std::string_view want) {
  return Errorf("cannot decode JSON %s into %s: %w", v.KindName(), want, json::ErrType());
}

Result<json::Value> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsObject()) return Fail(NotKind(*parsed, "an object"));
  return std::move(*parsed);
}

Result<json::Value> ParseArray(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsArray()) return Fail(NotKind(*parsed, "an array"));
  return std::move(*parsed);
}

Status RequireObjects(const json::Value& array) {
  for (const json::Value& e : array.Items()) {
    if (!e.IsObject()) return Fail(NotKind(e, "an object"));
  }
  return Ok();
}

std::string WriteGroup(const std::vector<json::Value>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += mustMarshalRaw(items[i]);
  }
  out += ']';
  return out;
}

// Aligns content part types with the role; false when the message keeps no content.
Result<bool> NormalizeMessageContent(json::Value& item) {
  json::Value* content = item.Find("content");
  if (!content || content->IsNull()) return false;
  if (content->IsString()) return !TrimSpace(content->Text()).empty();
  if (!content->IsArray()) return Fail(NotKind(*content, "an array of content parts"));
  QUILLOMAR_TRY(RequireObjects(*content));
  std::string role = unicode::ToLower(MemberTextTrimmed(item, "role"));
  std::vector<json::Value> kept;
  for (json::Value& part : content->Items()) {
    std::string type = MemberTextTrimmed(part, "type");
    if (type.empty()) continue;
    if ((role == "user" || role == "system" || role == "developer") && type == "output_text") {
      part.Set("type", json::Value::String("input_text"));
    } else if (role == "assistant" && type == "input_text") {
      part.Set("type", json::Value::String("output_text"));
    }
    kept.push_back(std::move(part));
  }
  if (kept.empty()) return false;
  *content = json::Value::Array(std::move(kept));
  return true;
}

// Normalises a parsed item in place; false when it is not kept.
Result<bool> NormalizeItemValue(json::Value& item) {
  if (item.IsNull()) return false;
  if (!item.IsObject()) return Fail(NotKind(item, "an object"));
  std::string type = MemberTextTrimmed(item, "type");
  if (type.empty()) return false;
  if (type == "message") {
    auto kept = NormalizeMessageContent(item);
    if (!kept || !*kept) return kept;
  }
  if (type == "compaction_summary") item.Set("type", json::Value::String("compaction"));
  return true;
}

// The normalised items of a group (empty when nothing is kept).
Result<std::vector<json::Value>> NormalizeGroupValues(std::string_view group) {
  std::string_view trimmed = TrimSpace(group);
  if (trimmed.empty()) return std::vector<json::Value>{};
  auto array = ParseArray(trimmed);
  if (!array) return Fail(array.error());
  std::vector<json::Value> kept;
  for (json::Value& item : array->Items()) {
    auto ok = NormalizeItemValue(item);
    if (!ok) return Fail(ok.error());
    if (*ok) kept.push_back(std::move(item));
  }
  return kept;
}

enum class IdentityMode { kDurable, kRequest };

std::string NewDurableID(std::string_view prefix) {
  auto id = NewV7();
  if (!id) id = NewV4();
  Uuid uuid = id ? *id : Uuid{};
  return std::string(prefix) + "_" + uuid.String();
}

Result<Normalized> PrepareInputGroupIdentity(std::string_view group, IdentityMode mode, size_t groupPos) {
  auto items = NormalizeGroupValues(group);
  if (!items) return Fail(items.error());
  if (items->empty()) return Normalized{};
  for (size_t i = 0; i < items->size(); ++i) {
    json::Value& item = (*items)[i];
    std::string_view prefix = ItemIDPrefix(MemberTextTrimmed(item, "type"));
    if (prefix.empty()) continue;
    std::string id = MemberTextTrimmed(item, "id");
    if (id.empty()) {
      std::string fresh = mode == IdentityMode::kDurable
                              ? NewDurableID(prefix)
                              : deterministicResponseItemID(prefix, groupPos, i, mustMarshalRaw(item));
      item.Set("id", json::Value::String(std::move(fresh)));
    } else if (mode == IdentityMode::kRequest && !isPrefixedResponseItemID(id)) {
      auto& members = item.Members();
      members.erase(std::remove_if(members.begin(), members.end(),
                                   [](const json::Member& m) { return m.key == "id"; }),
                    members.end());
    }
  }
  return Normalized{WriteGroup(*items), true};
}

// Resolves the "input_image" references of a message's content or a function output's output; the count replaced.
Result<int> ResolveImageReferencesInItem(json::Value& item, const ImageResolver& resolver) {
  std::string type = MemberTextTrimmed(item, "type");
  std::string_view member;
  if (type == "message") {
    member = "content";
  } else if (type == "function_call_output") {
    member = "output";
  } else {
    return 0;
  }
  json::Value* parts = item.Find(member);
  if (!parts || !parts->IsArray()) return 0;
  QUILLOMAR_TRY(RequireObjects(*parts));
  int count = 0;
  for (json::Value& part : parts->Items()) {
    if (MemberTextTrimmed(part, "type") != "input_image") continue;
    std::string ref = MemberTextTrimmed(part, "image_url");
    if (ref.empty()) continue;
    auto resolved = resolver(ref);
    if (!resolved) return Fail(resolved.error());
    part.Set("image_url", json::Value::String(std::move(*resolved)));
    ++count;
  }
  return count;
}

Result<std::string> TextOfContent(const json::Value* content) {
  if (!content || content->IsNull()) return std::string();
  if (content->IsString()) return content->Text();
  if (!content->IsArray()) return Fail(NotKind(*content, "an array of content parts"));
  QUILLOMAR_TRY(RequireObjects(*content));
  std::string out;
  for (const json::Value& part : content->Items()) {
    std::string type = MemberTextTrimmed(part, "type");
    if (type == "refusal") {
      out += MemberTextTrimmed(part, "refusal");
    } else if (type == "output_text" || type == "input_text") {
      out += MemberTextTrimmed(part, "text");
    }
  }
  return out;
}

bool IsAssistantMessage(const json::Value& item) {
  return MemberTextTrimmed(item, "type") == "message" && EqualFoldASCII(MemberTextTrimmed(item, "role"), "assistant");
}

Result<CallID> CallIDOf(const ResponseInputItem& item, std::string_view kind) {
  if (!item.IsVerbatim()) {
    if (item.TypedType() != kind) return CallID{};
    return CallID{MemberTextTrimmed(item.value, "call_id"), true};
  }
  RawJSON raw = RawOverride(item);
  if (!raw.verbatim) return CallID{};
  auto obj = ParseObject(raw.json);
  if (!obj) return Fail(obj.error());
  if (MemberTextTrimmed(*obj, "type") != kind) return CallID{};
  return CallID{MemberTextTrimmed(*obj, "call_id"), true};
}

}  // namespace rawcodec_detail

using namespace rawcodec_detail;

std::string_view ItemIDPrefix(std::string_view type) {
  for (const PrefixEntry& e : kPrefixes) {
    if (e.type == type) return e.prefix;
  }
  return {};
}

bool isPrefixedResponseItemID(std::string_view id) {
  id = TrimSpace(id);
  size_t pos = id.find('_');
  return pos != std::string_view::npos && pos > 0 && pos + 1 < id.size();
}

std::string deterministicResponseItemID(std::string_view prefix, size_t groupPos, size_t itemPos,
                                        std::string_view itemJSON) {
  std::string seed = Format("responses-item:%d:%d:%s", groupPos, itemPos, itemJSON);
  Sha256Digest digest = Sha256Of(seed);
  Uuid uuid;
  std::copy_n(digest.begin(), uuid.bytes.size(), uuid.bytes.begin());
  return std::string(prefix) + "_" + uuid.String();
}

std::string mustMarshalRaw(const json::Value& item) {
  auto text = json::WriteTopLevelSorted(item, json::kCompact);
  if (!text) {
    // Only parsed JSON and text reach here, so the writer cannot refuse them; if it does, the codec is broken and
    // going on would send or store corrupted history.
    std::string msg = Format("openai responses rawcodec marshal: %v", text.error().Message());
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  return std::move(*text);
}

Result<Normalized> NormalizeInputItem(std::string_view item) {
  std::string_view trimmed = TrimSpace(item);
  if (trimmed.empty()) return Normalized{};
  auto obj = ParseObject(trimmed);
  if (!obj) return Fail(obj.error());
  auto kept = NormalizeItemValue(*obj);
  if (!kept) return Fail(kept.error());
  if (!*kept) return Normalized{};
  return Normalized{mustMarshalRaw(*obj), true};
}

Result<Normalized> NormalizeInputGroup(std::string_view group) {
  auto items = NormalizeGroupValues(group);
  if (!items) return Fail(items.error());
  if (items->empty()) return Normalized{};
  return Normalized{WriteGroup(*items), true};
}

Result<std::string> MarshalRawInputItems(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    auto n = NormalizeInputItem(item);
    if (!n) return Fail(n.error());
    if (n->kept) kept.push_back(std::move(n->json));
  }
  if (kept.empty()) return std::string();
  std::string out = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ',';
    out += kept[i];
  }
  out += ']';
  return out;
}

Result<Normalized> PrepareDurableInputGroup(std::string_view group) {
  return PrepareInputGroupIdentity(group, IdentityMode::kDurable, 0);
}

Result<std::vector<std::string>> PrepareRequestHistory(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    auto g = PrepareInputGroupIdentity(groups[i], IdentityMode::kRequest, i);
    if (!g) return Fail(g.error());
    if (g->kept) out.push_back(std::move(g->json));
  }
  return out;
}

Result<PreparedInput> PrepareRawInputGroup(std::string_view group, const ImageResolver& resolver) {
  auto items = NormalizeGroupValues(group);
  if (!items) return Fail(items.error());
  PreparedInput out;
  for (json::Value& item : *items) {
    if (resolver) {
      auto n = ResolveImageReferencesInItem(item, resolver);
      if (!n) return Fail(n.error());
      out.resolvedImages += *n;
    }
    std::string text = mustMarshalRaw(item);
    if (!TrimSpace(text).empty()) out.items.push_back(ResponseInputItem::VerbatimJSON(std::move(text)));
  }
  return out;
}

Result<std::string> TextFromRawMessageContent(std::string_view content) {
  std::string_view trimmed = TrimSpace(content);
  if (trimmed.empty() || trimmed == "null") return std::string();
  auto parsed = json::Parse(trimmed);
  if (!parsed) return Fail(parsed.error());
  return TextOfContent(&*parsed);
}

Result<std::string> ExtractAssistantTextFromRawInputItems(std::string_view group) {
  auto array = ParseArray(group);
  if (!array) return Fail(array.error());
  QUILLOMAR_TRY(RequireObjects(*array));
  std::string out;
  for (const json::Value& item : array->Items()) {
    if (!IsAssistantMessage(item)) continue;
    auto text = TextOfContent(item.Find("content"));
    if (!text) return Fail(text.error());
    out += *text;
  }
  return out;
}

Result<SingleAssistantText> SingleAssistantMessageText(std::string_view group) {
  auto array = ParseArray(group);
  if (!array) return Fail(array.error());
  if (array->size() != 1) return SingleAssistantText{};
  const json::Value& item = array->Items()[0];
  if (!item.IsObject()) return Fail(NotKind(item, "an object"));
  if (!IsAssistantMessage(item)) return SingleAssistantText{};
  auto text = TextOfContent(item.Find("content"));
  if (!text) return Fail(text.error());
  return SingleAssistantText{std::move(*text), true};
}

Result<CallID> FunctionCallID(const ResponseInputItem& item) { return CallIDOf(item, "function_call"); }
Result<CallID> FunctionCallOutputID(const ResponseInputItem& item) { return CallIDOf(item, "function_call_output"); }
Result<CallID> CustomToolCallID(const ResponseInputItem& item) { return CallIDOf(item, "custom_tool_call"); }
Result<CallID> CustomToolCallOutputID(const ResponseInputItem& item) {
  return CallIDOf(item, "custom_tool_call_output");
}

RawJSON RawOverride(const ResponseInputItem& item) {
  switch (item.form) {
    case ResponseInputItem::Form::kTyped:
      return RawJSON{};
    case ResponseInputItem::Form::kVerbatimJSON:
    case ResponseInputItem::Form::kVerbatimText:
      return RawJSON{std::string(TrimSpace(item.text)), true};
    case ResponseInputItem::Form::kVerbatimBytes: {
      std::string_view bytes(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size());
      return RawJSON{std::string(TrimSpace(bytes)), true};
    }
    case ResponseInputItem::Form::kVerbatimValue: {
      auto text = json::Write(item.value, json::kCompact);
      if (!text) return RawJSON{};
      return RawJSON{std::string(TrimSpace(*text)), true};
    }
  }
  return RawJSON{};
}

Result<std::vector<ResponseInputItem>> DropRedeclaredAdditionalTools(const std::vector<ResponseInputItem>& items,
                                                                      const std::set<std::string>& declared,
                                                                      const std::optional<std::set<std::string>>& allowed) {
  std::set<std::string> seen = declared;
  std::vector<ResponseInputItem> out;
  out.reserve(items.size());
  for (const ResponseInputItem& item : items) {
    json::Value obj;
    if (!item.IsVerbatim()) {
      if (item.TypedType() != "additional_tools") {
        out.push_back(item);
        continue;
      }
      obj = item.value;
    } else {
      auto parsed = ParseObject(RawOverride(item).json);
      if (!parsed) return Fail(parsed.error());
      obj = std::move(*parsed);
    }
    if (MemberTextTrimmed(obj, "type") != "additional_tools") {
      out.push_back(item);
      continue;
    }
    const json::Value* tools = obj.Find("tools");
    if (!tools) return Fail(Errorf("additional_tools item: %w", Errorf("missing \"tools\": %w", json::ErrUnexpectedEnd())));
    if (!tools->IsNull() && !tools->IsArray()) {
      return Fail(Errorf("additional_tools item: %w", NotKind(*tools, "an array of tools")));
    }
    std::vector<json::Value> kept;
    for (const json::Value& tool : tools->Items()) {
      if (!tool.IsObject()) return Fail(Errorf("additional_tools item: %w", NotKind(tool, "a tool object")));
      const json::Value* nameValue = tool.Find("name");
      if (nameValue && !nameValue->IsNull() && !nameValue->IsString()) {
        return Fail(Errorf("additional_tools item: %w", NotKind(*nameValue, "a tool name string")));
      }
      std::string name = nameValue && nameValue->IsString() ? nameValue->Text() : std::string();
      if (!name.empty() && seen.count(name) > 0) continue;
      if (allowed && !name.empty() && allowed->count(name) == 0) continue;
      if (!name.empty()) seen.insert(name);
      kept.push_back(tool);
    }
    if (kept.empty()) continue;
    if (kept.size() == tools->size()) {
      out.push_back(item);
      continue;
    }
    obj.Set("tools", json::Value::Array(std::move(kept)));
    out.push_back(ResponseInputItem::VerbatimJSON(mustMarshalRaw(obj)));
  }
  return out;
}

}  // namespace quillomar::rawcodec
