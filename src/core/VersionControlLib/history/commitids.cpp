#include "core/VersionControlLib/history/commitids.h"

#include <array>
#include <cstring>

#include "core/base/hex.h"

namespace quillomar::history {

namespace commitids_detail {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kTagMask = 0xffffffff00000000ULL;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Eight bytes at a time, each word folded in with a multiply, and a final mix so that the low bits (the probe
// position) depend on every byte: ids of tests and of tools often differ only in their last bytes.
uint64_t hashBytes(const void* data, size_t size, uint64_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = (size ^ seed) * kMultiplier;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ mix(w)) * kMultiplier;
  }
  if (i < size) {
    uint64_t w = 0;
    std::memcpy(&w, bytes + i, size - i);
    h = (h ^ mix(w)) * kMultiplier;
  }
  return mix(h);
}

// The value of each byte as a lower-case hexadecimal digit, or -1 (upper case included: no stored id is spelled so).
constexpr std::array<int8_t, 256> kLowerHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace commitids_detail

std::optional<objects::ObjectId> storedCommitID(std::string_view text) {
  // One pass that checks and decodes: every parent of every commit a deep query meets comes through here.
  if (text.size() != 64) return std::nullopt;
  Sha256Digest bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = commitids_detail::kLowerHexValues[static_cast<unsigned char>(text[2 * i])];
    const int lo = commitids_detail::kLowerHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    if ((hi | lo) < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return objects::ObjectId(bytes);
}

uint64_t commitIDs::hash(const objects::ObjectId& id) {
  return commitids_detail::hashBytes(id.Bytes().data(), id.Bytes().size(), 0);
}

uint64_t commitIDs::hash(std::string_view text) {
  // Another seed than the ids': text and an id are never the same entry.
  return commitids_detail::hashBytes(text.data(), text.size(), 0x5bd1e995ULL);
}

void commitIDs::place(uint64_t h, uint32_t n) {
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = (h & commitids_detail::kTagMask) | (static_cast<uint64_t>(n) + 1);
}

void commitIDs::rebuild(size_t slots) {
  slots_.assign(slots, 0);
  for (size_t n = 0; n < size(); ++n) place(hashOf(static_cast<uint32_t>(n)), static_cast<uint32_t>(n));
}

template <class Same>
uint32_t commitIDs::probe(uint64_t h, const Same& same, size_t* emptySlot) const {
  if (slots_.empty()) return none;
  const uint64_t tag = h & commitids_detail::kTagMask;
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
    const uint64_t s = slots_[at];
    if (s == 0) {
      if (emptySlot != nullptr) *emptySlot = at;
      return none;
    }
    if ((s & commitids_detail::kTagMask) == tag) {
      const auto n = static_cast<uint32_t>((s & 0xffffffffULL) - 1);
      if (same(n)) return n;
    }
  }
}

uint32_t commitIDs::find(const objects::ObjectId& id) const {
  return probe(hash(id), [&](uint32_t n) { return ids_[n] == id && !isText(n); }, nullptr);
}

uint32_t commitIDs::find(std::string_view text) const {
  if (auto id = storedCommitID(text)) return find(*id);
  return probe(hash(text), [&](uint32_t n) { return isText(n) && texts_.at(n) == text; }, nullptr);
}

uint32_t commitIDs::findEntryOf(const commitIDs& other, uint32_t n) const {
  if (const objects::ObjectId* id = other.id(n)) return find(*id);
  return find(other.texts_.at(n));
}

std::pair<uint32_t, bool> commitIDs::add(uint64_t h, const objects::ObjectId& id, const std::string* text) {
  if ((size() + 1) * 2 > slots_.size()) rebuild(slots_.empty() ? 64 : slots_.size() * 2);
  size_t at = 0;
  const uint32_t found =
      text == nullptr ? probe(h, [&](uint32_t n) { return ids_[n] == id && !isText(n); }, &at)
                      : probe(h, [&](uint32_t n) { return isText(n) && texts_.at(n) == *text; }, &at);
  if (found != none) return {found, false};
  const auto n = static_cast<uint32_t>(size());
  ids_.push_back(id);
  if (text != nullptr) texts_.emplace(n, *text);
  slots_[at] = (h & commitids_detail::kTagMask) | (static_cast<uint64_t>(n) + 1);
  return {n, true};
}

std::pair<uint32_t, bool> commitIDs::insert(const objects::ObjectId& id) { return add(hash(id), id, nullptr); }

std::pair<uint32_t, bool> commitIDs::insert(std::string_view text) {
  if (auto id = storedCommitID(text)) return insert(*id);
  const std::string kept(text);
  return add(hash(text), objects::ObjectId{}, &kept);
}

std::string commitIDs::operator[](uint32_t n) const {
  if (isText(n)) return texts_.at(n);
  return ids_[n].Hex();
}

void commitIDs::textInto(uint32_t n, std::string& out) const {
  if (isText(n)) {
    out = texts_.at(n);
    return;
  }
  const auto& bytes = ids_[n].Bytes();
  out.resize(2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes[i] & 0xf];
  }
}

bool commitIDs::textLess(uint32_t a, uint32_t b) const {
  // Lower-case hex orders as the bytes it spells.
  if (!isText(a) && !isText(b)) return ids_[a] < ids_[b];
  return (*this)[a] < (*this)[b];
}

std::vector<std::string> commitIDs::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t n = 0; n < size(); ++n) out.push_back((*this)[static_cast<uint32_t>(n)]);
  return out;
}

void commitIDs::truncate(size_t n) {
  if (n >= size()) return;
  ids_.resize(n);
  std::erase_if(texts_, [n](const auto& entry) { return entry.first >= n; });
  rebuild(slots_.size());
}

void commitIDs::release() {
  std::vector<objects::ObjectId>().swap(ids_);
  std::unordered_map<uint32_t, std::string>().swap(texts_);
  std::vector<uint64_t>().swap(slots_);
}

}  // namespace quillomar::history
