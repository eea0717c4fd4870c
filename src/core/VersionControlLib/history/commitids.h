// Dense numbers for the commits one query meets: each distinct commit gets the next number (0, 1, 2...) in the order
// it is first added. The walks keep flat vectors indexed by these numbers instead of hash tables keyed by ids; for a
// deep query the node-per-entry tables cost about as much as the graph lookups.
//
// A commit is numbered by its id, 32 bytes compared and hashed as bytes. The walks still meet ids as text (in commits,
// graph rows and their callers' arguments), and text that spells no stored id keeps a number of its own, as that
// text: an upper-case spelling in an old commit stays a commit apart from the id it spells, as it always was, and is
// read (and fails) by that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"

namespace quillomar::history {

// The id the text spells when it is spelled as every id is stored (64 lower-case hexadecimal digits), else nothing.
std::optional<objects::ObjectId> storedCommitID(std::string_view text);

class commitIDs {
 public:
  static constexpr uint32_t none = UINT32_MAX;

  // The number of the commit, giving it the next number when it is new (second: whether it was new).
  std::pair<uint32_t, bool> insert(const objects::ObjectId& id);
  std::pair<uint32_t, bool> insert(std::string_view text);
  // The number of the commit, or none.
  uint32_t find(const objects::ObjectId& id) const;
  uint32_t find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text) != none; }
  // The number here of the commit numbered `n` in `other`, or none.
  uint32_t findEntryOf(const commitIDs& other, uint32_t n) const;
  // The id numbered `n`; null when `n` is text that spells no stored id.
  const objects::ObjectId* id(uint32_t n) const { return isText(n) ? nullptr : &ids_[n]; }
  // The text of number `n`: the id's 64 lower-case digits, or the text as it was added.
  std::string operator[](uint32_t n) const;
  // The same text written into `out`, reusing its memory.
  void textInto(uint32_t n, std::string& out) const;
  // Whether the text of `a` comes before the text of `b` in byte order.
  bool textLess(uint32_t a, uint32_t b) const;
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The texts in number order.
  std::vector<std::string> strings() const;
  // Forgets the numbers from `n` on (a failed step undoing what it added).
  void truncate(size_t n);
  // Forgets everything and gives the memory back.
  void release();

 private:
  static uint64_t hash(const objects::ObjectId& id);
  static uint64_t hash(std::string_view text);
  uint64_t hashOf(uint32_t n) const { return isText(n) ? hash(texts_.at(n)) : hash(ids_[n]); }
  bool isText(uint32_t n) const { return !texts_.empty() && texts_.contains(n); }
  template <class Same>
  uint32_t probe(uint64_t h, const Same& same, size_t* emptySlot) const;
  std::pair<uint32_t, bool> add(uint64_t h, const objects::ObjectId& id, const std::string* text);
  void rebuild(size_t slots);
  void place(uint64_t h, uint32_t n);

  std::vector<objects::ObjectId> ids_;  // by number; all zero for a number that is text
  // The numbers that are text, with their text. Rare: only commits that spell an id unusually.
  std::unordered_map<uint32_t, std::string> texts_;
  // Open addressing with linear probing, at most half full. A slot holds the upper half of the commit's hash and its
  // number + 1 (0: empty), so that a probe compares entries only when the hash halves agree.
  std::vector<uint64_t> slots_;
};

}  // namespace quillomar::history
