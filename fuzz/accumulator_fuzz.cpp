// The streaming accumulators fed decoded events: every line of the input that decodes as a Responses event, a Chat
// Completions chunk or an Ollama chunk goes to its accumulator; finishing must not crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/RIREde/llm-client/provider-content-accumulator/chat.h"
#include "core/RIREde/llm-client/provider-content-accumulator/responses.h"

using namespace quillomar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  accumulator::OpenAIResponsesContentAccumulator responses;
  accumulator::OpenAIChatContentAccumulator chat;
  accumulator::OllamaChatContentAccumulator ollamaAcc;
  std::optional<openaiapi::Response> final;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (auto e = openaiapi::DecodeResponseStreamEvent(line)) {
      responses.HandleRawDelta(*e);
      if (e->response) final = e->response;
    }
    if (auto c = openaiapi::DecodeChatCompletionChunk(line)) (void)chat.HandleRawDelta(*c);
    if (auto o = ollama::DecodeOllamaCompletionResponse(line)) ollamaAcc.HandleRawDelta(*o);
  }
  if (auto r = responses.FinalizeResponse(final ? &*final : nullptr)) (void)json::Write(r->object, json::kCompact);
  if (auto c = chat.FinalizeChatCompletion()) (void)json::Marshal(*c);
  (void)chat.MessageExtraFields(0);
  if (auto o = ollamaAcc.FinalizeCompletionResponse()) (void)json::Marshal(*o);
  return 0;
}
