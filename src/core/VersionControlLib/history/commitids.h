// Dense numbers for the commit identities one query meets: each distinct identity gets the next number (0, 1, 2...)
// in the order it is first added. The walks keep flat vectors indexed by these numbers instead of hash tables keyed
// by 64-character strings; for a deep query the node-per-entry tables cost about as much as the graph lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillomar::history {

class commitIDs {
 public:
  static constexpr uint32_t none = UINT32_MAX;

  // The number of `id`, giving it the next number when it is new (second: whether it was new).
  std::pair<uint32_t, bool> insert(std::string_view id);
  // The number of `id`, or none.
  uint32_t find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != none; }
  // The identity numbered `n`; it stays where it is for the table's life (until truncate or release).
  std::string_view operator[](uint32_t n) const { return views_[n]; }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  // The identities in number order, as strings.
  std::vector<std::string> strings() const;
  // Forgets the numbers from `n` on (a failed step undoing what it added).
  void truncate(size_t n);
  // Forgets everything and gives the memory back.
  void release();

 private:
  static uint64_t hash(std::string_view id);
  void rebuild(size_t slots);
  void place(uint64_t h, uint32_t n);

  // The identities back to back in blocks that never move, so that growing the table copies none of them.
  static constexpr size_t blockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes used in the last block
  std::vector<std::unique_ptr<char[]>> large_;  // identities longer than a block, one each
  std::vector<std::string_view> views_;
  std::string_view store(std::string_view id);
  // Open addressing with linear probing, at most half full. A slot holds the upper half of the identity's hash and
  // its number + 1 (0: empty), so that a probe compares identities only when the hash halves agree.
  std::vector<uint64_t> slots_;
};

}  // namespace quillomar::history
