// The ids a walk knows to be rows of its journal, so that a step can skip the insert of a reference that an earlier
// step already committed. In a history most references name unchanged subtrees that every commit names again; without
// this memory each of them would cost a probe of the journal's unique index.
//
// The memory is exact: an id it holds is a row of the journal, and an id it does not hold is simply inserted as before
// ("insert unless present" either way). A probabilistic filter would not do: a false "present" would drop a live
// object from the walk. It is bounded: two generations of at most committedGenerationIDs ids each; when the newer one
// is full the older one is dropped, and an id found in the older one moves to the newer one, so the ids named again
// and again stay while the rest ages out. It holds only lower-case ids (the form every stored id has): an upper-case
// spelling is a row of its own in the journal and always goes to the journal.
//
// A step's ids are gathered apart and join the memory only after the step's transaction committed; a step that fails
// rolls back, and its ids are never remembered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillomar::traversal {

// Ids one generation holds; the memory costs about 2 x 2 x 33 bytes per id at most (two generations, tables at most
// half full), about 8.5 MiB.
inline constexpr size_t committedGenerationIDs = size_t{1} << 16;

// The 32 bytes of an id.
using committedKey = std::array<uint8_t, 32>;

// The key of 64 lower-case hexadecimal digits, or nothing for any other text.
std::optional<committedKey> committedKeyOf(std::string_view id);

// A hash of a key in which every byte takes part.
struct committedKeyHash {
  size_t operator()(const committedKey& key) const;
};

// An open-addressing set of keys of a fixed number of slots (a power of two, kept at most half full by its owner),
// allocated with the first insert.
class committedKeyTable {
 public:
  explicit committedKeyTable(size_t slots = 0);
  bool contains(const committedKey& key) const;
  // Adds the key; false when it was present already.
  bool insert(const committedKey& key);
  void clear();
  size_t size() const { return size_; }

 private:
  size_t slotOf(const committedKey& key) const;
  size_t slots_;
  std::vector<committedKey> keys_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};

class committedIDs {
 public:
  explicit committedIDs(size_t generationIDs = committedGenerationIDs);

  // Whether the key is known to be a row of the journal (an id found in the older generation moves to the newer).
  bool remembered(const committedKey& key);
  // Remembers a key whose row is committed.
  void remember(const committedKey& key);
  // Forgets everything (the journal's rows were replaced or the journal closed).
  void clear();
  size_t size() const { return current_.size() + previous_.size(); }

 private:
  size_t generation_;
  committedKeyTable current_;
  committedKeyTable previous_;
};

}  // namespace quillomar::traversal
