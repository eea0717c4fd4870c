// One conversation message and its parts, as the model stack and the agent layers exchange and store them.
//
// JSON form (keys snake_case; "?" marks a key left out when its value is empty: "", an empty list, false, absent):
//   {"id"?, "message_type"?, "phase"?, "role", "content", "raw_item_id"?, "request_turn_id"?, "thinking_segments"?,
//    "tool_calls"? (entries may be null), "images"?, "references"?, "context_items"?, "search_state"?,
//    "tool_result_details"?, "tool_result_kind"?, "tool_result_error"?, "activated_tools"?, "is_internal"?,
//    "tool_call_id"? (written whenever present, also as ""), "tool_call_type"?, "content_kind"?}
// Context items use lower camelCase keys ("revisionId"). Tool-call arguments are stored as a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/common/tools.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

using MessageType = std::string;
using MessagePhase = std::string;
using ContentKind = std::string;

inline constexpr std::string_view kMessageTypeText = "text";
inline constexpr std::string_view kMessageTypeSearch = "search";

struct ThinkingSegment {
  std::string ID;
  std::string Kind;
  std::string Content;
  std::string ProviderItemID;
  std::string ProviderSegmentKey;
  friend bool operator==(const ThinkingSegment&, const ThinkingSegment&) = default;
};

struct ToolCallFunction {
  std::string Name;
  // A JSON object; absent is written as null.
  std::optional<json::Value> Arguments;
};

struct ToolCall {
  std::string ID;
  std::string Type;
  ToolCallFunction Function;
  std::string ArgumentsError;
};

struct MessageReference {
  std::string Kind;
  std::string Title;
  std::string URL;
  std::optional<int64_t> StartIndex;
  std::optional<int64_t> EndIndex;
  std::optional<std::string> CitedText;
  std::string Provider;
};

struct MessageContextItem {
  std::string RevisionID;
  std::string Kind;
  std::string ID;
  std::string Label;
  std::string Summary;
};

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string PageAge;
  json::Value Metadata;  // an object, or null when empty
};

struct SearchActivity {
  std::string ID;
  std::string Provider;
  std::string Kind;
  std::string Status;
  std::string Query;
  std::string URL;
  std::string Title;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::vector<SearchResult> Results;
};

struct SearchState {
  std::string ID;
  std::string Provider;
  std::vector<SearchActivity> Activities;
};

struct ChatMessage {
  std::string ID;
  std::string MessageType;
  std::string Phase;
  std::string Role;
  std::string Content;
  std::string RawItemID;
  std::string RequestTurnID;
  std::vector<ThinkingSegment> ThinkingSegments;
  std::vector<std::optional<ToolCall>> ToolCalls;
  std::vector<std::string> ImageUrls;
  std::vector<MessageReference> References;
  std::vector<MessageContextItem> ContextItems;
  std::optional<::quillomar::llmclient::SearchState> SearchState;
  json::Value ToolResultDetails;  // null when absent
  std::string ToolResultKind;
  bool ToolResultError = false;
  std::vector<LLMFunctionRef> ActivatedTools;
  bool IsInternal = false;
  std::optional<std::string> ToolCallID;
  std::string ToolCallType;
  std::string ContentKind;

  // "search" when MessageType, trimmed and lower-cased, is "search"; otherwise "text".
  std::string EffectiveMessageType() const;
  // A search message has no place in the raw provider history.
  bool ShouldSkipProviderRawHistory() const;
  // Adds segments, dropping blank and repeated identities once the message holds segments of its own.
  void AppendThinkingSegments(const std::vector<ThinkingSegment>& segments);
  // An independent copy; tool declarations stay shared.
  ChatMessage DeepCopy() const;

  // The message's JSON text as a column value (bytes).
  Result<sqlitepool::Value> Value() const;
  // Reads a column value: bytes are the message's JSON; any other value reads as empty input and fails.
  Status Scan(const sqlitepool::Value& column);
};

// The message type of a possibly absent message ("text" for none).
std::string EffectiveMessageType(const ChatMessage* m);
bool ShouldSkipProviderRawHistory(const ChatMessage* m);

std::vector<SearchActivity> CloneSearchActivities(const std::vector<SearchActivity>& activities);

// Reads tool-call arguments: "" gives {}; otherwise a JSON object, with {} and an error for anything else.
struct ParsedToolCallArguments {
  json::Value arguments;  // always an object
  std::optional<Error> err;
};
ParsedToolCallArguments ParseToolCallArguments(std::string_view text);
// The arguments as JSON text with members in ascending byte order; "{}" for none or on failure.
std::string ToolCallArgumentsToJSONString(const std::optional<json::Value>& arguments);
// The tool message text that answers a call whose arguments could not be read.
std::string InvalidArgumentsToolResult(const ToolCall& call);

void ToJSON(json::Writer& w, const ThinkingSegment& s);
void ToJSON(json::Writer& w, const ToolCallFunction& f);
void ToJSON(json::Writer& w, const ToolCall& c);
void ToJSON(json::Writer& w, const MessageReference& r);
void ToJSON(json::Writer& w, const MessageContextItem& c);
void ToJSON(json::Writer& w, const SearchResult& r);
void ToJSON(json::Writer& w, const SearchActivity& a);
void ToJSON(json::Writer& w, const SearchState& s);
void ToJSON(json::Writer& w, const ChatMessage& m);
Status FromJSON(const json::Value& v, ThinkingSegment& s, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ToolCallFunction& f, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ToolCall& c, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, MessageReference& r, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, MessageContextItem& c, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, SearchResult& r, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, SearchActivity& a, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, SearchState& s, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ChatMessage& m, const json::DecodeOptions& o);

}  // namespace quillomar::llmclient
