// Raw codec over arbitrary groups: no operation may crash, normalisation is idempotent, and request-mode identities
// are the same on every call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/RIREde/llm-client/OpenAIResponseAPI/rawcodec/rawcodec.h"

using namespace quillomar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> groups;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      groups.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const std::string& g : groups) {
    auto n = rawcodec::NormalizeInputGroup(g);
    if (n && n->kept) {
      auto again = rawcodec::NormalizeInputGroup(n->json);
      if (!again || !again->kept || again->json != n->json) std::abort();
    }
    (void)rawcodec::PrepareDurableInputGroup(g);
    rawcodec::ImageResolver resolver = [](std::string_view ref) -> Result<std::string> {
      if (ref.size() % 7 == 3) return Fail(Error("unreadable"));
      return "data:image/png;base64," + std::string(ref);
    };
    (void)rawcodec::PrepareRawInputGroup(g, resolver);
    (void)rawcodec::ExtractAssistantTextFromRawInputItems(g);
    (void)rawcodec::SingleAssistantMessageText(g);
    (void)rawcodec::TextFromRawMessageContent(g);
    (void)rawcodec::NormalizeInputItem(g);
    std::vector<openaiapi::ResponseInputItem> items = {openaiapi::ResponseInputItem::VerbatimJSON(g)};
    (void)rawcodec::DropRedeclaredAdditionalTools(items, {"a"}, std::set<std::string>{"b", "c"});
    (void)rawcodec::FunctionCallID(items[0]);
  }
  auto first = rawcodec::PrepareRequestHistory(groups);
  auto second = rawcodec::PrepareRequestHistory(groups);
  if (first.has_value() != second.has_value()) std::abort();
  if (first && *first != *second) std::abort();
  return 0;
}
