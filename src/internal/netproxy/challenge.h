// Proxy-Authenticate values: one value may hold several challenges, split at commas outside double quotes whose
// next word (trimmed, cut at the first space) has no "=" (a comma before "realm=..." does not split).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netproxy/auth.h"

namespace quillomar::netproxy {

std::vector<std::string> SplitChallenges(std::string_view value);
// The challenge's name: its trimmed text up to the first space.
std::string ChallengeName(std::string_view challenge);
// The offered scheme names of all values, in order, each once (compared without letter case), first spelling kept.
std::vector<std::string> OfferedSchemes(const std::vector<std::string>& values);
// The token of the first challenge for the scheme (letter case ignored): nothing when it is missing; an empty
// token when the challenge carries none or it is not standard Base64.
std::optional<Bytes> ChallengeToken(const std::vector<std::string>& values, std::string_view scheme);

}  // namespace quillomar::netproxy
