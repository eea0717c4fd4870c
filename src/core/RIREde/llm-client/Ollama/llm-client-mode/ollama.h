// The JSON bodies exchanged with an Ollama server (/api/chat, /api/embed) and the stored form of Ollama chat
// messages in the raw provider history.
//
// Messages keep members they do not model (ExtraFields, name -> JSON text), so a message read from a server or from
// history is written back with everything it carried. Without extra members a message is written with its own
// members in declared order; with them, the record's members and the extras (the record's own winning a shared
// name) come out in byte order of their names. Members marked "omitted when empty" below are left out for an empty
// text, zero, false, an empty list or an absent value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/common/client.h"
#include "core/RIREde/llm-client/common/override.h"
#include "core/RIREde/llm-client/common/tools.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::ollama {

using ExtraFieldMap = std::map<std::string, std::string>;  // name -> JSON text

struct OllamaToolCallFunction {
  std::string Name;                    // "name"
  std::optional<json::Value> Arguments;  // "arguments": an object or a string in practice; absent: not written
};

struct OllamaToolCall {
  std::string ID;    // "id", omitted when empty
  std::string Type;  // "type"
  OllamaToolCallFunction Function;
};

struct OllamaChatMessage {
  std::string Role;                             // "role"
  std::string Content;                          // "content"
  std::vector<std::string> Base64EncodedImages;  // "images", omitted when empty
  std::vector<std::string> ImageRefs;            // "image_refs", omitted when empty
  std::vector<OllamaToolCall> ToolCalls;         // "tool_calls", omitted when empty
  std::string ToolCallID;                        // "tool_call_id", omitted when empty
  std::optional<json::Value> Thinking;           // "thinking", omitted when absent
  std::optional<json::Value> Reasoning;          // "reasoning", omitted when absent
  ExtraFieldMap ExtraFields;

  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);
};

struct OllamaCompletionMessage {
  std::string Role;
  std::string Content;
  std::vector<OllamaToolCall> ToolCalls;
  std::optional<json::Value> Thinking;
  std::optional<json::Value> Reasoning;
  ExtraFieldMap ExtraFields;

  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);
  // The text of "thinking", else of "reasoning" (strings as they are, other values as their JSON).
  std::string ThinkingSummaryText() const;
};
std::string ThinkingSummaryText(const OllamaCompletionMessage* m);

struct OllamaCompletionAdditionalOptions {
  double Temperature = 0;
  int64_t TopK = 0;
  double TopP = 0;
  int64_t Seed = 0;
  std::vector<std::string> Stop;
  int64_t NumPredict = 0;
  int64_t ContextLength = 0;  // "num_ctx"
  int64_t RopeFrequency = 0;  // "rope_frequency_base"
  double RepeatPenalty = 0;
};

struct OllamaCompletionRequest {
  std::string Model;
  std::vector<OllamaChatMessage> Messages;
  json::Value Tools;                  // null when there are none
  std::optional<json::Value> Think;   // a flag or "low" / "medium" / "high"
  bool Stream = false;
  std::string Format;
  std::string KeepAlive;
  std::optional<OllamaCompletionAdditionalOptions> Options;

  void ApplyFromLLMOptionOverride(const llmclient::LLMOptionOverride* o);
  Status AddToolUsage(const std::vector<llmclient::LLMFunctionRef>& tools);
  Result<std::string> ConvertToString() const;
};

struct OllamaCompletionResponse {
  std::string Model;
  std::string CreatedAt;
  std::optional<OllamaCompletionMessage> Message;
  bool Done = false;
  std::string DoneReason;
  std::string Error;
  int64_t TotalDuration = 0;
  int64_t LoadDuration = 0;
  int64_t PromptEvalCount = 0;
  int64_t PromptEvalDuration = 0;
  int64_t EvalCount = 0;
  int64_t EvalDuration = 0;
};
Result<OllamaCompletionResponse> DecodeOllamaCompletionResponse(std::string_view text);

struct EmbeddingAdditionalOptions {
  double Temperature = 0;
  int64_t TopK = 0;
  double TopP = 0;
  int64_t Seed = 0;
  std::vector<std::string> Stop;
  int64_t NumPredict = 0;
};

struct EmbeddingRequest {
  std::string Model;
  std::vector<std::string> Input;
  bool Truncate = false;
  std::string KeepAlive;
  std::optional<EmbeddingAdditionalOptions> Options;

  void ApplyFromLLMOptionOverride(const llmclient::LLMOptionOverride* o);
  Result<std::string> ConvertToString() const;
};

struct EmbeddingResponse {
  std::string Model;
  std::vector<std::vector<double>> Embeddings;
  int64_t TotalDuration = 0;
  int64_t LoadDuration = 0;
  int64_t PromptEvalCount = 0;

  llmclient::LLMEmbeddingResponse ToLLMEmbeddingResponse() const;
};

// A value's text: a string as it is, anything else as its JSON (empty for an absent value).
std::string anyToStringBestEffort(const std::optional<json::Value>& v);

void ToJSON(json::Writer& w, const OllamaToolCall& c);
void ToJSON(json::Writer& w, const OllamaChatMessage& m);
void ToJSON(json::Writer& w, const OllamaCompletionMessage& m);
void ToJSON(json::Writer& w, const OllamaCompletionAdditionalOptions& o);
void ToJSON(json::Writer& w, const OllamaCompletionRequest& r);
void ToJSON(json::Writer& w, const OllamaCompletionResponse& r);
void ToJSON(json::Writer& w, const EmbeddingAdditionalOptions& o);
void ToJSON(json::Writer& w, const EmbeddingRequest& r);
void ToJSON(json::Writer& w, const EmbeddingResponse& r);
Status FromJSON(const json::Value& v, OllamaToolCall& c, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, OllamaChatMessage& m, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, OllamaCompletionMessage& m, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, OllamaCompletionResponse& r, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, EmbeddingResponse& r, const json::DecodeOptions& o);

}  // namespace quillomar::ollama
