#include "core/VersionControlLib/traversal/committed.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quillomar::traversal {

namespace traversal_committed_detail {

int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Ids are digests, but callers (tests, hand-made ids) may give ids that differ only in a few bytes: every word of
// the key takes part, mixed.
uint64_t mixKey(const committedKey& key) {
  uint64_t words[4];
  std::memcpy(words, key.data(), sizeof words);
  uint64_t h = words[0] ^ std::rotl(words[1], 17) ^ std::rotl(words[2], 31) ^ std::rotl(words[3], 47);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace traversal_committed_detail

std::optional<committedKey> committedKeyOf(std::string_view id) {
  using namespace traversal_committed_detail;
  if (id.size() != 64) return std::nullopt;
  committedKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = lowerHexDigit(id[2 * i]);
    const int lo = lowerHexDigit(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

size_t committedKeyHash::operator()(const committedKey& key) const {
  return static_cast<size_t>(traversal_committed_detail::mixKey(key));
}

committedKeyTable::committedKeyTable(size_t slots) : slots_(slots) {}

size_t committedKeyTable::slotOf(const committedKey& key) const {
  return static_cast<size_t>(traversal_committed_detail::mixKey(key)) & (keys_.size() - 1);
}

bool committedKeyTable::contains(const committedKey& key) const {
  if (keys_.empty()) return false;
  for (size_t i = slotOf(key);; i = (i + 1) & (keys_.size() - 1)) {
    if (!used_[i]) return false;
    if (keys_[i] == key) return true;
  }
}

bool committedKeyTable::insert(const committedKey& key) {
  // The table takes its memory with its first key: most journals (short history queries) never need it.
  if (keys_.empty()) {
    keys_.resize(slots_);
    used_.assign(slots_, 0);
  }
  for (size_t i = slotOf(key);; i = (i + 1) & (keys_.size() - 1)) {
    if (!used_[i]) {
      used_[i] = 1;
      keys_[i] = key;
      ++size_;
      return true;
    }
    if (keys_[i] == key) return false;
  }
}

void committedKeyTable::clear() {
  std::fill(used_.begin(), used_.end(), uint8_t{0});
  size_ = 0;
}

committedIDs::committedIDs(size_t generationIDs)
    : generation_(std::max<size_t>(generationIDs, 1)),
      current_(std::bit_ceil(2 * generation_)),
      previous_(std::bit_ceil(2 * generation_)) {}

bool committedIDs::remembered(const committedKey& key) {
  if (current_.contains(key)) return true;
  if (!previous_.contains(key)) return false;
  remember(key);
  return true;
}

void committedIDs::remember(const committedKey& key) {
  if (current_.contains(key)) return;
  if (current_.size() >= generation_) {
    // The newer generation is full: it becomes the older one, whose ids are forgotten (they are still rows of the
    // journal; a later reference to one of them is inserted, and ignored, as usual).
    std::swap(current_, previous_);
    current_.clear();
  }
  current_.insert(key);
}

void committedIDs::clear() {
  current_.clear();
  previous_.clear();
}

}  // namespace quillomar::traversal
