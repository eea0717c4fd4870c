#include "internal/netproxy/challenge.h"

#include "core/base/base64.h"
#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

std::vector<std::string> SplitChallenges(std::string_view value) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c != ',' || quoted) continue;
    std::string_view next = Trim(value.substr(i + 1));
    next = next.substr(0, next.find(' '));
    if (next.find('=') != std::string_view::npos) continue;
    std::string_view part = Trim(value.substr(start, i - start));
    if (!part.empty()) out.emplace_back(part);
    start = i + 1;
  }
  std::string_view last = Trim(value.substr(std::min(start, value.size())));
  if (!last.empty()) out.emplace_back(last);
  return out;
}

std::string ChallengeName(std::string_view challenge) {
  challenge = Trim(challenge);
  return std::string(challenge.substr(0, challenge.find(' ')));
}

std::vector<std::string> OfferedSchemes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (const auto& c : SplitChallenges(v)) {
      std::string name = ChallengeName(c);
      if (name.empty()) continue;
      bool seen = false;
      for (const auto& o : out) seen = seen || Lower(o) == Lower(name);
      if (!seen) out.push_back(name);
    }
  }
  return out;
}

std::optional<Bytes> ChallengeToken(const std::vector<std::string>& values, std::string_view scheme) {
  const std::string want = Lower(scheme);
  for (const auto& v : values) {
    for (const auto& c : SplitChallenges(v)) {
      std::string_view t = Trim(c);
      const size_t sp = t.find(' ');
      if (Lower(t.substr(0, sp)) != want) continue;
      if (sp == std::string_view::npos) return Bytes{};
      auto decoded = Base64Decode(Trim(t.substr(sp + 1)));
      if (!decoded) return Bytes{};
      return Bytes(decoded->begin(), decoded->end());
    }
  }
  return std::nullopt;
}

}  // namespace quillomar::netproxy
