// The cost meter's readers of outside bytes: the usage and model scanner over answer buffers and the ledger reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/RIREde/llm-client/common/costmeter.h"

using namespace quillomar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view head = input.substr(0, input.size() / 2);
  std::string_view tail = input.substr(input.size() / 2);
  llmclient::UsageCounts c = llmclient::ScanUsage(head, tail);
  if (c.input < 0 || c.cached < 0 || c.output < 0) std::abort();
  llmclient::Price p = llmclient::PriceCall(c.model, c.input, c.cached, c.output);
  if (p.usd < 0) std::abort();
  (void)llmclient::LedgerSpend(input, Time::FromUnix(1700000000));
  (void)llmclient::IsPaidHost(input);
  return 0;
}
