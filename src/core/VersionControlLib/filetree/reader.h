// The directory tree reader: reads the tree objects of one operation, each fetched, verified and decoded at most
// once, and finds the entry of a path, lists a directory, walks everything below a directory and compares trees
// directory by directory, never reading a subtree whose id is the same on every side. Every path it reaches is held
// to the portable length, and the entries it goes through can be charged to a budget shared by the readers of one
// operation, so that an operation over very large trees stops with a clear error.
//
// A reader serves one task at a time (its cache, memo and budget are not guarded); different operations use
// different readers. Tree objects are immutable, so the cache never goes stale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/result.h"

namespace quillomar::filetree {

// Fetches an object: its type word and payload. Usually ObjectStore::Get.
using ObjectReadFunc = std::function<Result<objects::ObjectContent>(const objects::ObjectId& id)>;

// How many tree entries one operation may read when it carries a budget.
inline constexpr int64_t portableTreeEntryBudget = 1000000;
// The longest spelled path a reader lets through, in bytes.
inline constexpr size_t maximumTreePathBytes = 4096;

// "the Doveza is too large": the budget ran out. Callers test for it with Is; the message they see is
// "the Doveza is too large: its trees list more than 1000000 entries".
const Error& ErrFolderTooLarge();

// The tree entries an operation may still read. Shared by the readers of one operation; never reset.
struct PortableTreeBudget {
  int64_t remaining = 0;
};
// A budget of portableTreeEntryBudget entries.
std::shared_ptr<PortableTreeBudget> NewPortableTreeBudget();

// An entry with the directory that holds it.
struct directoryTreeEntryAt {
  std::string Directory;            // spelled, "/"-separated; empty for the root
  std::string NormalizedDirectory;  // its comparison key; empty for the root
  directoryTreeEntry Entry;         // with its key set

  // Directory + "/" + name (just the name at the root), and the same of the keys.
  std::string Path() const;
  std::string NormalizedPath() const;
};

using TreeWalkVisitor = std::function<Status(const directoryTreeEntryAt& entry)>;
// One slot per compared tree, absent where that tree has no entry at the name.
using TreeDiffVisitor = std::function<Status(std::span<const std::optional<directoryTreeEntryAt>> slots)>;

class directoryTreeReader {
 public:
  // `budget` may be null: no limit.
  directoryTreeReader(ObjectReadFunc read, std::shared_ptr<PortableTreeBudget> budget);

  // Charges n entries to the budget: "the Doveza is too large: its trees list more than 1000000 entries" (wrapping
  // ErrFolderTooLarge) when fewer remain, which also empties the budget. Nothing happens without a budget. Entries
  // reserved by reserveTree are spent from that reservation first.
  Status spend(int64_t n);

  // Charges at once everything a walk of the whole tree `id` will spend (the entries of every directory, counted
  // once per path that reaches it), so that a tree whose shared subtrees expand past the budget is refused after
  // reading each distinct tree object once, before anything is visited. The walk (or the one-sided part of a diff)
  // that follows spends from this reservation. Does nothing without a budget or while an earlier reservation is
  // still being spent (the tree then lies inside it).
  Status reserveTree(const objects::ObjectId& id);
  // The entries a walk of `id` visits, saturating far above any budget; memoised per tree.
  Result<int64_t> expandedEntries(const objects::ObjectId& id, int64_t depth);

  // Ids arrive parsed: a root held as text is parsed by ParseTreeReference ("invalid directory tree reference"),
  // subtrees come parsed from their entries.
  //
  // A tree by id: "read directory tree %s: %w" (the object reader's failure), "directory tree %s is damaged" (not a
  // tree, or bytes that do not hash to the id), "directory tree %s: %w" (decoding). Reading spends nothing.
  Result<std::shared_ptr<const directoryTree>> read(const objects::ObjectId& id);
  // read, then the top-level names are checked ("invalid top-level name %q").
  Result<std::shared_ptr<const directoryTree>> readRoot(const objects::ObjectId& id);
  // readRoot when the spelled directory is empty, else read.
  Result<std::shared_ptr<const directoryTree>> readAt(const objects::ObjectId& id, std::string_view directory);

  // The entry at a Doveza-relative path, matched by comparison key and returned with the stored spellings; nullopt
  // when there is none (also below a file). Spends one per component. "invalid directory tree lookup path" for an
  // empty, "." or non-portable path.
  Result<std::optional<directoryTreeEntryAt>> lookup(const objects::ObjectId& root, std::string_view path);
  // The entries of the directory at a path ("" or "." for the root); nullopt when the path is absent or not a
  // directory. The errors of the portable path check reach the caller unchanged.
  Result<std::optional<std::vector<directoryTreeEntryAt>>> readDirectory(const objects::ObjectId& root,
                                                                         std::string_view path);
  // Visits every entry below a tree, depth first in key order, a directory before its contents; spends each tree's
  // entry count. A visitor's error stops the walk and is returned unchanged.
  Status walkAt(const objects::ObjectId& id, std::string_view directory, std::string_view normalizedDirectory,
                const TreeWalkVisitor& visit);
  // Compares trees (none stands for an absent tree): the visitor gets the slots of every name at which they differ
  // (a directory whose subtree differs included), in key order, a directory before those below it. Subtrees with
  // the same id on every side are never read (only their path lengths are checked when their directory is spelled
  // differently).
  Status diff(const std::vector<std::optional<objects::ObjectId>>& ids, const TreeDiffVisitor& visit);

  // "directory tree path exceeds the portable length" when an unchanged subtree, below directories spelled with
  // different lengths, would make a path too long.
  Status checkRespelledSubtree(const objects::ObjectId& id, const std::vector<std::string>& directories);
  // The byte length of the longest spelled path below a tree (0 for an empty tree), memoised per tree. A depth
  // above 2048 fails with "directory tree path exceeds the portable length".
  Result<int64_t> longestPathBelow(const objects::ObjectId& id, int64_t depth);

 private:
  struct diffFrame;
  Status startDiff(std::vector<diffFrame>& stack, const std::vector<std::optional<objects::ObjectId>>& ids,
                   const std::vector<std::string>& directories, std::string key);

  ObjectReadFunc read_;
  std::shared_ptr<PortableTreeBudget> budget_;
  std::unordered_map<objects::ObjectId, std::shared_ptr<const directoryTree>, objects::ObjectIdHash> cache_;
  std::unordered_set<objects::ObjectId, objects::ObjectIdHash> roots_;  // ids whose top-level names passed
  std::unordered_map<objects::ObjectId, int64_t, objects::ObjectIdHash> longest_;
  std::unordered_map<objects::ObjectId, int64_t, objects::ObjectIdHash> expanded_;
  int64_t reserved_ = 0;  // entries charged by reserveTree and not yet spent
};

inline directoryTreeReader newDirectoryTreeReader(ObjectReadFunc read, std::shared_ptr<PortableTreeBudget> budget) {
  return directoryTreeReader(std::move(read), std::move(budget));
}

// "directory tree path exceeds the portable length" when directory + "/" + name is above 4096 bytes.
Status checkTreePathLength(std::string_view directory, std::string_view name);
// The key components of a path: none for "" and "."; otherwise the portable check's error, or its key split at "/".
Result<std::vector<std::string>> splitTreePath(std::string_view path);
// All slots absent, or all present, equal to the first by sameDirectoryTreeEntry and naming the same subtree (a
// directory whose contents changed is a difference). At least one slot.
bool sameDirectoryTreeEntries(std::span<const std::optional<directoryTreeEntryAt>> slots);

}  // namespace quillomar::filetree
