// Ollama message and chunk decoding: a message that decodes is written again, and that text decodes to a message
// written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/RIREde/llm-client/Ollama/llm-client-mode/ollama.h"

using namespace quillomar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ollama::OllamaChatMessage m;
  if (m.UnmarshalJSON(input)) {
    auto out = m.MarshalJSON();
    if (out) {
      ollama::OllamaChatMessage back;
      if (!back.UnmarshalJSON(*out)) std::abort();
      auto again = back.MarshalJSON();
      if (!again || *again != *out) std::abort();
    }
  }
  ollama::OllamaCompletionMessage c;
  if (c.UnmarshalJSON(input)) {
    (void)c.MarshalJSON();
    (void)c.ThinkingSummaryText();
  }
  auto chunk = ollama::DecodeOllamaCompletionResponse(input);
  if (chunk) (void)json::Marshal(*chunk);
  return 0;
}
