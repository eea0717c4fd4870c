// libFuzzer target for what proxies send: challenge lists, CONNECT answer heads and SOCKS5 replies. Readers never
// claim more bytes than they were given and split challenges are never empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/netproxy/challenge.h"
#include "internal/netproxy/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::netproxy;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const auto& c : SplitChallenges(input)) {
    if (c.empty()) std::abort();
  }
  (void)OfferedSchemes({input});
  (void)ChallengeToken({input}, "Negotiate");
  if (auto head = ParseResponseHead(input); head && *head) {
    if ((*head)->second > input.size()) std::abort();
    if ((*head)->first.code < 0 || (*head)->first.code > 999) std::abort();
  }
  if (auto reply = ParseSocks5Reply(input); reply && *reply) {
    if (**reply < 7) std::abort();
  }
  return 0;
}
