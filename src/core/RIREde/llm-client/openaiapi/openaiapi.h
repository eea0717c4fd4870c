// A small client-side model of the OpenAI API shapes the provider clients exchange: Responses input items (typed or
// verbatim), output items and the Response, the Responses stream events, Chat Completions chunks and completions,
// and the accumulator that merges the chunks of one streamed completion.
//
// Items and responses are held as JSON objects (json::Value) so that every member the code does not model travels
// unchanged; the accessors below read and write the members the provider code needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::openaiapi {

// The member's value when it is a JSON string, else empty (missing, null, or another kind).
std::string MemberText(const json::Value& obj, std::string_view key);
// The same trimmed of surrounding white space.
std::string MemberTextTrimmed(const json::Value& obj, std::string_view key);
// Sets a member to a JSON string (replacing the first member of that name in place, or appending one).
void SetMemberText(json::Value& obj, std::string_view key, std::string value);

// ---- Responses: input items -------------------------------------------------------------------------------------

// One element of a request's "input". A typed item is the API's item as an object whose "type" names the variant
// ("message", "function_call", "function_call_output", "custom_tool_call", "custom_tool_call_output",
// "additional_tools", ...); extra members on it do not make it verbatim. A verbatim item is sent exactly as its JSON,
// which may be held as JSON text, as a text string, as bytes, or as a value encoded when read.
struct ResponseInputItem {
  enum class Form : uint8_t { kTyped, kVerbatimJSON, kVerbatimText, kVerbatimBytes, kVerbatimValue };
  Form form = Form::kTyped;
  json::Value value;           // kTyped: the item object; kVerbatimValue: the value to encode
  std::string text;            // kVerbatimJSON, kVerbatimText
  std::vector<uint8_t> bytes;  // kVerbatimBytes

  static ResponseInputItem Typed(json::Value item);
  static ResponseInputItem VerbatimJSON(std::string json);
  static ResponseInputItem VerbatimText(std::string text);
  static ResponseInputItem VerbatimBytes(std::vector<uint8_t> bytes);
  static ResponseInputItem VerbatimValue(json::Value value);

  bool IsVerbatim() const { return form != Form::kTyped; }
  // The typed item's "type" (empty for verbatim items).
  std::string TypedType() const;
};

// The JSON sent for one input item: a verbatim item's JSON as it stands, a typed item's object compact.
Result<std::string> MarshalInputItem(const ResponseInputItem& item);

// ---- Responses: output items, Response, stream events -------------------------------------------------------------

// An output item is a JSON object ("id", "type", "status", "role", "content", "call_id", "name", "arguments",
// "input", ...); a Response is the object of the API's response with its "output" list.
using ResponseOutputItem = json::Value;

struct Response {
  json::Value object = json::Value::Object();

  // The "output" list (empty when missing).
  const std::vector<ResponseOutputItem>& Output() const;
  void SetOutput(std::vector<ResponseOutputItem> output);
};
Result<Response> DecodeResponse(std::string_view text);

// One event of a Responses stream: the fields the client code reads, and the whole event as received.
struct ResponseStreamEvent {
  std::string type;
  int64_t outputIndex = 0;
  std::string itemID;
  std::string delta;
  std::string text;
  std::string refusal;
  std::string arguments;
  std::string name;
  std::string input;
  std::optional<ResponseOutputItem> item;  // "item" of the output_item events
  std::optional<Response> response;        // "response" of the lifecycle events
  json::Value raw;
};
// Reads the data of one stream event. Fields of a kind other than expected read as empty.
Result<ResponseStreamEvent> DecodeResponseStreamEvent(std::string_view data);

// ---- Chat Completions -------------------------------------------------------------------------------------------

struct ChatToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

struct ChatChunkChoice {
  int64_t index = 0;
  std::string role;
  std::string content;
  std::string refusal;
  std::vector<ChatToolCallDelta> toolCalls;
  std::string finishReason;
  std::string rawDelta;  // the "delta" object as received (empty when missing)
};

struct ChatCompletionChunk {
  std::string id;
  std::string model;
  int64_t created = 0;
  std::string systemFingerprint;
  std::vector<ChatChunkChoice> choices;
  json::Value usage;  // null when absent
  json::Value extra;  // top-level members not modelled above ("service_tier", ...), an object; null when none
};
Result<ChatCompletionChunk> DecodeChatCompletionChunk(std::string_view data);

struct ChatToolCall {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

struct ChatCompletionMessage {
  std::string role;
  std::string content;
  std::string refusal;
  std::vector<ChatToolCall> toolCalls;
};

struct ChatCompletionChoice {
  int64_t index = 0;
  ChatCompletionMessage message;
  std::string finishReason;
};

struct ChatCompletion {
  std::string id;
  std::string model;
  int64_t created = 0;
  std::string systemFingerprint;
  std::vector<ChatCompletionChoice> choices;
  json::Value usage;  // null when absent
  json::Value extra;  // top-level members of the chunks not modelled above, the latest value of each; written last
};
void ToJSON(json::Writer& w, const ChatCompletion& c);

// Merges the chunks of one streamed completion: choices by index; content and refusal appended; tool calls by
// their index within the choice, with id, type and name taken from the first chunk that carries them and arguments
// appended; finish reason, usage and fingerprint from the chunks that carry them. A chunk whose id differs from the
// completion's is refused (AddChunk returns false and changes nothing).
class ChatCompletionAccumulator {
 public:
  bool AddChunk(const ChatCompletionChunk& chunk);
  const ChatCompletion& Completion() const { return completion_; }

 private:
  struct ToolSlot {
    int64_t index;
    size_t position;
  };
  ChatCompletion completion_;
  bool started_ = false;
  std::vector<std::vector<ToolSlot>> toolSlots_;  // per choice position
};

}  // namespace quillomar::openaiapi
