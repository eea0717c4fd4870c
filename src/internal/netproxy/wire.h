// Readers of bytes from proxies: the answer head of a CONNECT request and SOCKS5 replies. Both take the bytes
// received so far and say whether more are needed; both bound what they accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace quillomar::netproxy {

inline constexpr size_t kMaxResponseHead = 64 << 10;

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int code = 0;
  std::string status;  // "407 Proxy Authentication Required"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> Values(std::string_view name) const;  // every value, letter case of the name ignored
};

// Parses the head at the start of buf. Answers the head and the bytes it used, nothing when the head is not complete
// yet, or an error for a malformed or oversized head.
Result<std::optional<std::pair<ResponseHead, size_t>>> ParseResponseHead(std::string_view buf);

// SOCKS5 CONNECT reply: answers the reply's full length once enough bytes are there to know it, nothing before;
// an error for a bad version, a failure code or an unknown address type.
Result<std::optional<size_t>> ParseSocks5Reply(std::string_view buf);

}  // namespace quillomar::netproxy
