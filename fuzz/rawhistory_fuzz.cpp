// Raw provider history documents from the agent database: reading never crashes, a failed read leaves the manager as
// it was, and an accepted document writes back to a document that reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/RIREde/llm-client/common/rawhistory.h"

namespace rawhistory_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "raw history fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace rawhistory_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::llmclient;
  using rawhistory_fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ProviderRawHistoryManager m;
  m.AddRawWithID("seed", R"({"k":1})");
  const auto before = m.MarshalJSON();
  Check(before.has_value(), "seed document");
  if (!m.UnmarshalJSON(text)) {
    Check(m.MarshalJSON().value_or("") == *before, "failed read changed the manager");
    return 0;
  }
  auto first = m.MarshalJSON();
  Check(first.has_value(), "accepted document does not write");
  ProviderRawHistoryManager again;
  Check(static_cast<bool>(again.UnmarshalJSON(*first)), "written document does not read");
  auto second = again.MarshalJSON();
  Check(second.has_value() && *second == *first, "document does not round-trip");
  return 0;
}
