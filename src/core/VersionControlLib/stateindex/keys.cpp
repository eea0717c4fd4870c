#include "core/VersionControlLib/stateindex/keys.h"

#include "core/base/sha256.h"
#include "core/base/utf8.h"

namespace quillomar::stateindex {

bool validIndexKey(std::string_view key) {
  if (key.empty() || key.size() > maximumIndexKeyBytes) return false;
  if (key.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  if (!ValidUTF8(key)) return false;
  return TrimSpace(key).size() == key.size();
}

int hexSlot(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

bool lowerHex(std::string_view text) {
  for (char c : text) {
    if (hexSlot(c) < 0) return false;
  }
  return true;
}

bool validOrderedIndexGroup(std::string_view group) {
  return group.size() == orderedGroupDigits && lowerHex(group);
}

std::string indexKeyRoute(std::string_view key) {
  if (key.size() == orderedKeyBytes && key.substr(0, orderedKeyPrefix.size()) == orderedKeyPrefix &&
      lowerHex(key.substr(orderedKeyPrefix.size()))) {
    return std::string(key.substr(orderedKeyPrefix.size(), indexRouteDigits));
  }
  // One hasher per thread: a fresh digest context for every key costs more than the hashing itself.
  thread_local Sha256 hasher;
  hasher.Update(key);
  const Sha256Digest digest = hasher.Sum();
  std::string route(indexRouteDigits, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    route[2 * i] = hexDigits[digest[i] >> 4];
    route[2 * i + 1] = hexDigits[digest[i] & 15];
  }
  return route;
}

Result<std::string> OrderedIndexKey(std::string_view group, std::string_view identity) {
  if (!validOrderedIndexGroup(group) || !validIndexKey(identity)) {
    return Fail(Error("ordered index requires 32 lowercase hex digits and an identity"));
  }
  std::string key;
  key.reserve(orderedKeyBytes);
  key.append(orderedKeyPrefix);
  key.append(group);
  key.append(Sha256Hex(identity));
  return key;
}

}  // namespace quillomar::stateindex
