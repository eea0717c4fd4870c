// Outcome revision links, both ways. Upward, a version's parentIds lead to the first version of its history (its
// root); downward, the successor index (Outcome identity -> sorted identities of the Outcomes that name it as a
// parent) is built from the parent index records of outcome_revisions.
//
// Building the successor index reads every parent index record of a state, so it is built at most once per
// snapshot (set on the snapshot by compare-and-swap from absent: the first table wins), shared between snapshots of
// the same root through the process-wide cache below, and derived from an earlier root's table when only a few
// Outcomes changed.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::store {

// From an Outcome identity to the sorted identities of the Outcomes that name it as a parent. An Outcome without
// successors has no entry.
using SuccessorTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// At most this many distinct Outcomes are visited by the roots walk.
inline constexpr size_t kMaxOutcomeAncestry = 10000;
inline constexpr size_t kSuccessorIndexCacheRoots = 16;
inline constexpr size_t kSuccessorScanPage = 100;

// One parent index record: the Outcome and the Outcomes it revises.
struct revisionParentsLookup {
  std::string ID;
  std::vector<std::string> ParentIDs;
  bool Found = false;
};

// Successor tables by (index cache scope, state root); the oldest insertion leaves first once more than `capacity`
// roots are held. A table is never changed after insertion. Thread-safe: the lock covers only a lookup or an
// insertion.
class SuccessorIndexCache {
 public:
  explicit SuccessorIndexCache(size_t capacity) : capacity_(capacity) {}
  SuccessorIndexCache(const SuccessorIndexCache&) = delete;
  SuccessorIndexCache& operator=(const SuccessorIndexCache&) = delete;

  std::shared_ptr<const SuccessorTable> Lookup(std::string_view store, std::string_view root) const;
  // Nothing for an empty store name; an existing key keeps its table.
  void Insert(std::string_view store, std::string_view root, std::shared_ptr<const SuccessorTable> table);

 private:
  static std::string keyOf(std::string_view store, std::string_view root);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const SuccessorTable>, std::less<>> tables_;
  std::deque<std::string> insertions_;
};

// The one cache of the process (16 roots).
SuccessorIndexCache& successorIndexCache();

}  // namespace quillomar::store
