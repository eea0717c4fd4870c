#include "core/VersionControlLib/history/commitids.h"

#include <cstring>

namespace quillomar::history {

namespace commitids_detail {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace commitids_detail

// Eight bytes at a time, each word folded in with a multiply, and a final mix so that the low bits (the probe
// position) depend on every byte: identities of tests and of tools often differ only in their last digits.
uint64_t commitIDs::hash(std::string_view id) {
  using namespace commitids_detail;
  uint64_t h = id.size() * kMultiplier;
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    h = (h ^ mix(w)) * kMultiplier;
  }
  if (i < id.size()) {
    uint64_t w = 0;
    std::memcpy(&w, id.data() + i, id.size() - i);
    h = (h ^ mix(w)) * kMultiplier;
  }
  return mix(h);
}

void commitIDs::place(uint64_t h, uint32_t n) {
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = (h & 0xffffffff00000000ULL) | (static_cast<uint64_t>(n) + 1);
}

void commitIDs::rebuild(size_t slots) {
  slots_.assign(slots, 0);
  for (size_t n = 0; n < size(); ++n) place(hash((*this)[static_cast<uint32_t>(n)]), static_cast<uint32_t>(n));
}

uint32_t commitIDs::find(std::string_view id) const {
  if (slots_.empty()) return none;
  const uint64_t h = hash(id);
  const uint64_t tag = h & 0xffffffff00000000ULL;
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
    const uint64_t s = slots_[at];
    if (s == 0) return none;
    if ((s & 0xffffffff00000000ULL) == tag) {
      const auto n = static_cast<uint32_t>((s & 0xffffffffULL) - 1);
      if ((*this)[n] == id) return n;
    }
  }
}

std::pair<uint32_t, bool> commitIDs::insert(std::string_view id) {
  if ((size() + 1) * 2 > slots_.size()) rebuild(slots_.empty() ? 64 : slots_.size() * 2);
  const uint64_t h = hash(id);
  const uint64_t tag = h & 0xffffffff00000000ULL;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (;; at = (at + 1) & mask) {
    const uint64_t s = slots_[at];
    if (s == 0) break;
    if ((s & 0xffffffff00000000ULL) == tag) {
      const auto n = static_cast<uint32_t>((s & 0xffffffffULL) - 1);
      if ((*this)[n] == id) return {n, false};
    }
  }
  const auto n = static_cast<uint32_t>(size());
  views_.push_back(store(id));
  slots_[at] = tag | (static_cast<uint64_t>(n) + 1);
  return {n, true};
}

std::string_view commitIDs::store(std::string_view id) {
  if (id.empty()) return {};
  char* at = nullptr;
  if (id.size() > blockSize) {
    // Longer than a block (no commit identity is): a block of its own.
    large_.push_back(std::make_unique_for_overwrite<char[]>(id.size()));
    at = large_.back().get();
  } else {
    if (blocks_.empty() || used_ + id.size() > blockSize) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
      used_ = 0;
    }
    at = blocks_.back().get() + used_;
    used_ += id.size();
  }
  std::memcpy(at, id.data(), id.size());
  return std::string_view(at, id.size());
}

std::vector<std::string> commitIDs::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& v : views_) out.emplace_back(v);
  return out;
}

void commitIDs::truncate(size_t n) {
  if (n >= size()) return;
  // The identities' bytes stay in their blocks until release; a failed step forgets a few at most.
  views_.resize(n);
  rebuild(slots_.size());
}

void commitIDs::release() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  std::vector<std::unique_ptr<char[]>>().swap(large_);
  used_ = 0;
  std::vector<std::string_view>().swap(views_);
  std::vector<uint64_t>().swap(slots_);
}

}  // namespace quillomar::history
