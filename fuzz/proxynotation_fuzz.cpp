// libFuzzer target for the proxy notations: proxy lists, bypass lists, no-proxy lists and addresses. Every proxy a
// list yields has a host and reads back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/netproxy/envproxy.h"
#include "internal/netproxy/notation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::netproxy;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // First line: the list; second line: a request address.
  const size_t nl = input.find('\n');
  const std::string list = input.substr(0, nl);
  const std::string request = nl == std::string::npos ? "https://example.com/" : input.substr(nl + 1);
  for (const char* scheme : {"http", "https"}) {
    for (const URL& u : ParseProxyList(list, scheme)) {
      if (u.host.empty()) std::abort();
      auto again = ParseURL(u.String());
      if (!again || again->host != u.host || again->port != u.port || again->scheme != u.scheme) std::abort();
    }
  }
  if (auto u = ParseURL(request)) {
    (void)BypassMatches(list, *u);
    (void)NoProxyMatches(list, *u);
    (void)canonicalHostPort(*u);
    (void)isLoopbackHost(u->host);
  }
  (void)ShellMatch(list, request);
  (void)ParseCIDR(list);
  return 0;
}
