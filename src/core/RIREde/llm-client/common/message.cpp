#include "core/RIREde/llm-client/common/message.h"

#include <set>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar::llmclient {

std::string EffectiveMessageType(const ChatMessage* m) {
  if (m == nullptr) return std::string(kMessageTypeText);
  if (unicode::ToLower(TrimSpace(m->MessageType)) == kMessageTypeSearch) return std::string(kMessageTypeSearch);
  return std::string(kMessageTypeText);
}

bool ShouldSkipProviderRawHistory(const ChatMessage* m) {
  return m != nullptr && EffectiveMessageType(m) == kMessageTypeSearch;
}

std::string ChatMessage::EffectiveMessageType() const { return llmclient::EffectiveMessageType(this); }
bool ChatMessage::ShouldSkipProviderRawHistory() const { return llmclient::ShouldSkipProviderRawHistory(this); }

void ChatMessage::AppendThinkingSegments(const std::vector<ThinkingSegment>& segments) {
  if (segments.empty()) return;
  if (ThinkingSegments.empty()) {
    ThinkingSegments = segments;
    return;
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& s : ThinkingSegments) {
    if (!TrimSpace(s.ID).empty()) seen.insert(s.ID);
  }
  for (const auto& s : segments) {
    if (TrimSpace(s.ID).empty() || seen.contains(s.ID)) continue;
    seen.insert(s.ID);
    ThinkingSegments.push_back(s);
  }
}

// Every part of a message is a value (argument objects, details and metadata included), so an ordinary copy is
// already independent of the source; only the tool declarations, held by reference, stay shared, as they must.
ChatMessage ChatMessage::DeepCopy() const { return *this; }

std::vector<SearchActivity> CloneSearchActivities(const std::vector<SearchActivity>& activities) {
  return activities;
}

Result<sqlitepool::Value> ChatMessage::Value() const {
  auto text = json::Marshal(*this, json::kCompact);
  if (!text) return Fail(text.error());
  return sqlitepool::Value(sqlitepool::Bytes(text->begin(), text->end()));
}

Status ChatMessage::Scan(const sqlitepool::Value& column) {
  std::string_view text;
  if (const auto* bytes = std::get_if<sqlitepool::Bytes>(&column)) {
    text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  ChatMessage decoded;
  QUILLOMAR_TRY(json::Unmarshal(text, decoded));
  *this = std::move(decoded);
  return Ok();
}

ParsedToolCallArguments ParseToolCallArguments(std::string_view text) {
  ParsedToolCallArguments out{json::Value::Object(), std::nullopt};
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v) {
    out.err = Errorf("tool call arguments are not valid JSON: %w", v.error());
    return out;
  }
  if (v->IsNull()) {
    out.err = Error("tool call arguments must be a JSON object");
    return out;
  }
  if (!v->IsObject()) {
    out.err = Errorf("tool call arguments are not valid JSON: %w", json::KindError(*v, "object"));
    return out;
  }
  out.arguments = std::move(*v);
  return out;
}

std::string ToolCallArgumentsToJSONString(const std::optional<json::Value>& arguments) {
  if (!arguments) return "{}";
  auto text = json::Canonical(*arguments);
  if (!text) return "{}";
  return std::move(*text);
}

std::string InvalidArgumentsToolResult(const ToolCall& call) {
  return "The tool was not run: " + call.ArgumentsError + ". Call the tool again with complete, valid JSON arguments.";
}

// ---- JSON ----

void ToJSON(json::Writer& w, const ThinkingSegment& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.FieldOmitEmpty("kind", s.Kind);
  w.FieldOmitEmpty("content", s.Content);
  w.FieldOmitEmpty("provider_item_id", s.ProviderItemID);
  w.FieldOmitEmpty("provider_segment_key", s.ProviderSegmentKey);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ToolCallFunction& f) {
  w.BeginObject();
  w.Field("name", f.Name);
  w.Field("arguments", f.Arguments);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ToolCall& c) {
  w.BeginObject();
  w.FieldOmitEmpty("id", c.ID);
  w.Field("type", c.Type);
  w.Field("function", c.Function);
  w.FieldOmitEmpty("arguments_error", c.ArgumentsError);
  w.EndObject();
}

void ToJSON(json::Writer& w, const MessageReference& r) {
  w.BeginObject();
  w.Field("kind", r.Kind);
  w.Field("title", r.Title);
  w.Field("url", r.URL);
  w.FieldOmitEmpty("start_index", r.StartIndex);
  w.FieldOmitEmpty("end_index", r.EndIndex);
  w.FieldOmitEmpty("cited_text", r.CitedText);
  w.FieldOmitEmpty("provider", r.Provider);
  w.EndObject();
}

void ToJSON(json::Writer& w, const MessageContextItem& c) {
  w.BeginObject();
  w.FieldOmitEmpty("revisionId", c.RevisionID);
  w.Field("kind", c.Kind);
  w.Field("id", c.ID);
  w.FieldOmitEmpty("label", c.Label);
  w.FieldOmitEmpty("summary", c.Summary);
  w.EndObject();
}

void ToJSON(json::Writer& w, const SearchResult& r) {
  w.BeginObject();
  w.Field("title", r.Title);
  w.Field("url", r.URL);
  w.FieldOmitEmpty("page_age", r.PageAge);
  if (r.Metadata.size() > 0) w.Field("metadata", json::SortedMembers{r.Metadata});
  w.EndObject();
}

void ToJSON(json::Writer& w, const SearchActivity& a) {
  w.BeginObject();
  w.Field("id", a.ID);
  w.FieldOmitEmpty("provider", a.Provider);
  w.Field("kind", a.Kind);
  w.Field("status", a.Status);
  w.FieldOmitEmpty("query", a.Query);
  w.FieldOmitEmpty("url", a.URL);
  w.FieldOmitEmpty("title", a.Title);
  w.FieldOmitEmpty("error_code", a.ErrorCode);
  w.FieldOmitEmpty("error_message", a.ErrorMessage);
  w.FieldOmitEmpty("results", a.Results);
  w.EndObject();
}

void ToJSON(json::Writer& w, const SearchState& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.FieldOmitEmpty("provider", s.Provider);
  w.FieldOmitEmpty("activities", s.Activities);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.FieldOmitEmpty("id", m.ID);
  w.FieldOmitEmpty("message_type", m.MessageType);
  w.FieldOmitEmpty("phase", m.Phase);
  w.Field("role", m.Role);
  w.Field("content", m.Content);
  w.FieldOmitEmpty("raw_item_id", m.RawItemID);
  w.FieldOmitEmpty("request_turn_id", m.RequestTurnID);
  w.FieldOmitEmpty("thinking_segments", m.ThinkingSegments);
  w.FieldOmitEmpty("tool_calls", m.ToolCalls);
  w.FieldOmitEmpty("images", m.ImageUrls);
  w.FieldOmitEmpty("references", m.References);
  w.FieldOmitEmpty("context_items", m.ContextItems);
  w.FieldOmitEmpty("search_state", m.SearchState);
  w.FieldOmitEmpty("tool_result_details", m.ToolResultDetails);
  w.FieldOmitEmpty("tool_result_kind", m.ToolResultKind);
  w.FieldOmitEmpty("tool_result_error", m.ToolResultError);
  w.FieldOmitEmpty("activated_tools", m.ActivatedTools);
  w.FieldOmitEmpty("is_internal", m.IsInternal);
  w.FieldOmitEmpty("tool_call_id", m.ToolCallID);
  w.FieldOmitEmpty("tool_call_type", m.ToolCallType);
  w.FieldOmitEmpty("content_kind", m.ContentKind);
  w.EndObject();
}

namespace message_json {
// Objects only: argument objects and metadata tables are name-to-value maps.
Status DecodeObject(const json::Value& v, std::optional<json::Value>& out) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  if (!v.IsObject()) return Fail(json::KindError(v, "object"));
  out = v;
  return Ok();
}
}  // namespace message_json

Status FromJSON(const json::Value& v, ThinkingSegment& s, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &s.ID)
      .Field("kind", &s.Kind)
      .Field("content", &s.Content)
      .Field("provider_item_id", &s.ProviderItemID)
      .Field("provider_segment_key", &s.ProviderSegmentKey)
      .Finish();
}

Status FromJSON(const json::Value& v, ToolCallFunction& f, const json::DecodeOptions& o) {
  json::Value args;
  QUILLOMAR_TRY(json::ObjectReader(v, o).Field("name", &f.Name).Field("arguments", &args).Finish());
  if (const json::Value* present = v.Find("arguments")) {
    if (auto st = message_json::DecodeObject(*present, f.Arguments); !st) {
      return Fail(json::AtKey(st.error(), "arguments"));
    }
  }
  return Ok();
}

Status FromJSON(const json::Value& v, ToolCall& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &c.ID)
      .Field("type", &c.Type)
      .Field("function", &c.Function)
      .Field("arguments_error", &c.ArgumentsError)
      .Finish();
}

Status FromJSON(const json::Value& v, MessageReference& r, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("kind", &r.Kind)
      .Field("title", &r.Title)
      .Field("url", &r.URL)
      .Field("start_index", &r.StartIndex)
      .Field("end_index", &r.EndIndex)
      .Field("cited_text", &r.CitedText)
      .Field("provider", &r.Provider)
      .Finish();
}

Status FromJSON(const json::Value& v, MessageContextItem& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("revisionId", &c.RevisionID)
      .Field("kind", &c.Kind)
      .Field("id", &c.ID)
      .Field("label", &c.Label)
      .Field("summary", &c.Summary)
      .Finish();
}

Status FromJSON(const json::Value& v, SearchResult& r, const json::DecodeOptions& o) {
  json::Value metadata;
  QUILLOMAR_TRY(json::ObjectReader(v, o)
                    .Field("title", &r.Title)
                    .Field("url", &r.URL)
                    .Field("page_age", &r.PageAge)
                    .Field("metadata", &metadata)
                    .Finish());
  if (!metadata.IsNull() && !metadata.IsObject()) {
    return Fail(json::AtKey(json::KindError(metadata, "object"), "metadata"));
  }
  r.Metadata = std::move(metadata);
  return Ok();
}

Status FromJSON(const json::Value& v, SearchActivity& a, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &a.ID)
      .Field("provider", &a.Provider)
      .Field("kind", &a.Kind)
      .Field("status", &a.Status)
      .Field("query", &a.Query)
      .Field("url", &a.URL)
      .Field("title", &a.Title)
      .Field("error_code", &a.ErrorCode)
      .Field("error_message", &a.ErrorMessage)
      .Field("results", &a.Results)
      .Finish();
}

Status FromJSON(const json::Value& v, SearchState& s, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &s.ID)
      .Field("provider", &s.Provider)
      .Field("activities", &s.Activities)
      .Finish();
}

Status FromJSON(const json::Value& v, ChatMessage& m, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &m.ID)
      .Field("message_type", &m.MessageType)
      .Field("phase", &m.Phase)
      .Field("role", &m.Role)
      .Field("content", &m.Content)
      .Field("raw_item_id", &m.RawItemID)
      .Field("request_turn_id", &m.RequestTurnID)
      .Field("thinking_segments", &m.ThinkingSegments)
      .Field("tool_calls", &m.ToolCalls)
      .Field("images", &m.ImageUrls)
      .Field("references", &m.References)
      .Field("context_items", &m.ContextItems)
      .Field("search_state", &m.SearchState)
      .Field("tool_result_details", &m.ToolResultDetails)
      .Field("tool_result_kind", &m.ToolResultKind)
      .Field("tool_result_error", &m.ToolResultError)
      .Field("activated_tools", &m.ActivatedTools)
      .Field("is_internal", &m.IsInternal)
      .Field("tool_call_id", &m.ToolCallID)
      .Field("tool_call_type", &m.ToolCallType)
      .Field("content_kind", &m.ContentKind)
      .Finish();
}

}  // namespace quillomar::llmclient
