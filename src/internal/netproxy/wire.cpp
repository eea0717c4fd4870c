#include "internal/netproxy/wire.h"

#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

std::vector<std::string> ResponseHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) out.push_back(v);
  }
  return out;
}

Result<std::optional<std::pair<ResponseHead, size_t>>> ParseResponseHead(std::string_view buf) {
  const size_t end = buf.find("\r\n\r\n");
  size_t endLen = 4;
  size_t lfEnd = buf.find("\n\n");
  size_t stop = end;
  if (lfEnd != std::string_view::npos && (end == std::string_view::npos || lfEnd < end)) {
    stop = lfEnd;
    endLen = 2;
  }
  if (stop == std::string_view::npos) {
    if (buf.size() > kMaxResponseHead) return Fail(Error("proxy answer header too large"));
    return std::optional<std::pair<ResponseHead, size_t>>{};
  }
  if (stop > kMaxResponseHead) return Fail(Error("proxy answer header too large"));
  std::string_view head = buf.substr(0, stop);
  ResponseHead r;
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      first = false;
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos || !line.starts_with("HTTP/")) return Failf("malformed HTTP response %q", line);
      r.proto = std::string(line.substr(0, sp));
      std::string_view rest = Trim(line.substr(sp + 1));
      if (rest.size() < 3) return Failf("malformed HTTP status code %q", rest);
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return Failf("malformed HTTP status code %q", rest.substr(0, 3));
        code = code * 10 + (rest[i] - '0');
      }
      if (rest.size() > 3 && rest[3] != ' ') return Failf("malformed HTTP status code %q", rest);
      r.code = code;
      r.status = std::string(rest);
      continue;
    }
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Failf("malformed MIME header line: %s", line);
    r.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    if (r.headers.size() > 1000) return Fail(Error("proxy answer has too many header fields"));
  }
  return std::optional<std::pair<ResponseHead, size_t>>{std::make_pair(std::move(r), stop + endLen)};
}

namespace wire {

const char* Socks5ReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

}  // namespace wire

Result<std::optional<size_t>> ParseSocks5Reply(std::string_view buf) {
  if (buf.size() < 4) return std::optional<size_t>{};
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  if (b[0] != 5) return Failf("unexpected protocol version %d", static_cast<int>(b[0]));
  if (b[1] != 0) return Failf("unknown error %s", wire::Socks5ReplyText(b[1]));
  switch (b[3]) {
    case 1: return std::optional<size_t>{4 + 4 + 2};
    case 4: return std::optional<size_t>{4 + 16 + 2};
    case 3:
      if (buf.size() < 5) return std::optional<size_t>{};
      return std::optional<size_t>{4 + 1 + static_cast<size_t>(b[4]) + 2};
    default: return Failf("unknown address type %d", static_cast<int>(b[3]));
  }
}

}  // namespace quillomar::netproxy
