// Accumulators that turn a streamed chat answer into the one response the provider client would have received
// without streaming: Ollama /api/chat chunks into one OllamaCompletionResponse, and OpenAI Chat Completions chunks
// into one ChatCompletion plus the delta members the completion does not model (such as the reasoning text of
// OpenAI-compatible servers), merged as JSON per choice.
//
// One accumulator serves one streamed request and belongs to the task reading the stream: no locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/Ollama/llm-client-mode/ollama.h"
#include "core/RIREde/llm-client/openaiapi/openaiapi.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::accumulator {

// Merges a streamed member's JSON texts: arrays and strings concatenate, objects merge member by member
// (recursively), anything else takes the incoming value; the result has its objects' members sorted. Invalid JSON
// on either side takes the incoming text.
std::string mergeStreamJSONValue(std::string_view existing, std::string_view incoming);
json::Value mergeStreamValue(json::Value existing, const json::Value& incoming);

class OllamaChatContentAccumulator {
 public:
  void HandleRawDelta(const ollama::OllamaCompletionResponse& chunk);
  // The merged response; nothing before the first chunk.
  std::optional<ollama::OllamaCompletionResponse> FinalizeCompletionResponse() const;

 private:
  ollama::OllamaCompletionResponse lastChunk_;
  bool haveLastChunk_ = false;
  std::string lastRole_;
  std::string contentText_;
  std::vector<ollama::OllamaToolCall> toolCalls_;
  ollama::ExtraFieldMap extraFields_;
  std::string thinkingText_;
  std::string reasoningText_;
  bool sawThinkingText_ = false;
  bool sawReasoningText_ = false;
  std::optional<json::Value> thinkingValue_;
  std::optional<json::Value> reasoningValue_;
  bool started_ = false;
};

// Tool calls with the same non-blank id merge (blank fields keep the earlier value, arguments merge); others append.
void mergeOllamaToolCalls(std::vector<ollama::OllamaToolCall>& into, const std::vector<ollama::OllamaToolCall>& in);
std::optional<json::Value> mergeOllamaToolArguments(const std::optional<json::Value>& a,
                                                    const std::optional<json::Value>& b);

class OpenAIChatContentAccumulator {
 public:
  // Fails with "openai: stream accumulator rejected chunk" when the chunk belongs to another completion.
  Status HandleRawDelta(const openaiapi::ChatCompletionChunk& chunk);
  std::optional<openaiapi::ChatCompletion> FinalizeChatCompletion() const;
  // The extra delta members collected for a choice; nothing when there are none.
  std::optional<std::map<std::string, std::string>> MessageExtraFields(int64_t choiceIndex) const;

 private:
  void captureMessageExtraFields(const openaiapi::ChatCompletionChunk& chunk);

  openaiapi::ChatCompletionAccumulator acc_;
  std::map<int64_t, std::map<std::string, std::string>> extraFieldsByChoice_;
  bool started_ = false;
};

}  // namespace quillomar::accumulator
