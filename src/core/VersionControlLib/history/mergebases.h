// Merge bases: the common ancestors of two commits that are not ancestors of another common ancestor.
//
// With a commit graph both tips are painted downwards in strict generation order until only stale commits remain
// queued; generations come from the graph or are computed for commits it lacks. When there is no graph, or painting
// runs out of room (65536 commits) or meets a cycle, a frontier search collects both ancestries (moving them to query
// journals when they grow large) and compares them, in SQL once they are on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/ancestry.h"
#include "core/VersionControlLib/history/commitids.h"
#include "core/VersionControlLib/history/graphmemo.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::history {

// Commits one generation walk may hold; reaching this many makes painting give up.
inline constexpr size_t maximumGenerationWalkNodes = 65536;

// Flags of a painted commit.
inline constexpr uint8_t paintFirst = 1;       // reached from the first tip
inline constexpr uint8_t paintSecond = 2;      // reached from the second tip
inline constexpr uint8_t paintStale = 4;       // an ancestor of a commit already found to be common
inline constexpr uint8_t paintResult = 8;      // recorded as a merge base candidate
inline constexpr uint8_t paintQueued = 16;     // in the queue
inline constexpr uint8_t paintResolving = 32;  // its generation is being computed

// "commit graph walk unusable": painting cannot finish (too many commits, or a cycle); callers fall back.
const Error& errCommitGraphWalkUnusable();

// What painting knows of one commit, as handed out in results.
struct paintNode {
  std::string id;
  std::vector<std::string> parents;
  int64_t generation = 0;  // 0 while unknown
  uint8_t flags = 0;
};

// The commits painting has met, with their generations resolved on demand from the graph or from commit objects.
// Commits are numbered in the query's graph memo (graphmemo.h) and kept in flat vectors indexed by number, parents as
// numbers: painting a deep history meets tens of thousands of commits, and tables of strings per commit cost as much
// as the graph lookups. A frontier search that takes over finds in the memo what painting learned from the graph.
class generationWalk {
 public:
  generationWalk(const Context& ctx, std::shared_ptr<commitgraph::commitGraph> graph, CommitReader read);

  // Adds a node for a commit already read, unless there is one.
  void seed(const std::string& id, const commit::SharedCommit& c);
  // The number of the commit's node, with its generation resolved iteratively (never by recursion). Gives up with
  // errCommitGraphWalkUnusable() at maximumGenerationWalkNodes nodes or on a cycle; read failures and cancellation
  // are returned. Numbers stay valid for the walk's life.
  Result<uint32_t> node(std::string_view id);
  // The same for a commit the walk has already numbered (a parent of a node).
  Result<uint32_t> nodeAt(uint32_t n);
  std::string id(uint32_t n) const { return memo_->id(n); }
  // Whether the id of a orders before that of b.
  bool idLess(uint32_t a, uint32_t b) const { return memo_->idLess(a, b); }
  int64_t generation(uint32_t n) const { return slots_[n].generation; }
  uint8_t flags(uint32_t n) const { return slots_[n].flags; }
  void addFlags(uint32_t n, uint8_t f) { slots_[n].flags |= f; }
  void clearFlags(uint32_t n, uint8_t f) { slots_[n].flags &= static_cast<uint8_t>(~f); }
  size_t parentCount(uint32_t n) const { return slots_[n].parentCount; }
  // The number of the k-th parent of node n.
  uint32_t parent(uint32_t n, size_t k) const { return parents_[slots_[n].firstParent + k]; }
  // Node n as handed out in results.
  paintNode view(uint32_t n) const;
  // A reader giving, for a commit with a node, a commit holding only the node's parents.
  CommitReader resolvedReader() const;
  size_t size() const { return count_; }

 private:
  struct slot {
    int64_t generation = 0;  // 0 while unknown
    uint32_t firstParent = 0;
    uint32_t parentCount = 0;
    uint8_t flags = 0;
    bool present = false;  // a node; otherwise only numbered
  };
  uint32_t number(std::string_view id);
  // Makes room for the numbers the memo has handed out.
  void fit();
  void addNode(uint32_t n, const uint32_t* parents, uint32_t count, int64_t generation);
  void addNode(uint32_t n, const std::vector<std::string>& parents, int64_t generation);
  Result<uint32_t> resolve(uint32_t start);

  Context ctx_;
  std::shared_ptr<graphMemo> memo_;
  CommitReader read_;
  std::vector<slot> slots_;  // by number
  std::vector<uint32_t> parents_;
  size_t count_ = 0;  // nodes
  std::vector<uint32_t> stack_;
  std::vector<uint32_t> scratch_;
};

// Gives the colours `paint` to every parent of node n; a parent that gains a colour and is not queued yet is queued.
// `active` counts the queued nodes without the `settled` flag, so a parent that becomes settled while queued leaves
// it. Read failures and cancellation while numbering a parent are returned.
template <class Queue>
Status paintParents(generationWalk& walk, uint32_t n, uint8_t paint, uint8_t settled, Queue& queue, int64_t& active) {
  for (size_t k = 0; k < walk.parentCount(n); ++k) {
    auto p = walk.nodeAt(walk.parent(n, k));
    if (!p) return Fail(p.error());
    const uint32_t parent = *p;
    const uint8_t had = walk.flags(parent);
    if ((had & paint) == paint) continue;
    walk.addFlags(parent, paint);
    if (had & paintQueued) {
      if (!(had & settled) && (paint & settled)) --active;
    } else {
      walk.addFlags(parent, paintQueued);
      queue.push(parent);
      if (!(walk.flags(parent) & settled)) ++active;
    }
  }
  return Ok();
}

// The one merge base of a list: the failure unchanged, "" for none, the entry for one, and "history has multiple
// merge bases; explicit base reconciliation is required" for more.
Result<std::string> singleMergeBase(const Result<std::vector<std::string>>& bases);
// The same for ids: nothing for none.
Result<std::optional<objects::ObjectId>> singleMergeBase(const Result<std::vector<objects::ObjectId>>& bases);

// The merge bases of the workspace's commits, sorted by identity, reading its commit graph when a tip is a Doveza
// commit.
Result<std::vector<objects::ObjectId>> MergeBases(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                  const objects::ObjectId& first, const objects::ObjectId& second);
// The single merge base, or nothing when the histories share no commit.
Result<std::optional<objects::ObjectId>> CommonAncestor(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                        const objects::ObjectId& first,
                                                        const objects::ObjectId& second);
// The single merge base, searching above `floor` (an ancestor of both tips) first.
Result<std::optional<objects::ObjectId>> CommonAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                             const objects::ObjectId& first,
                                                             const objects::ObjectId& second,
                                                             const objects::ObjectId& floor);

// Reads the non-empty tips, first then second. "invalid merge-base query" without a reader.
Result<std::map<std::string, commit::SharedCommit>> readMergeBaseTips(const Context& ctx, std::string_view first,
                                                                      std::string_view second,
                                                                      const CommitReader& read);
Result<std::vector<std::string>> mergeBasesReadingGraph(const Context& ctx, std::string_view first,
                                                        std::string_view second, std::string_view floor,
                                                        const GraphOpener& openGraph, const CommitReader& read);
Result<std::vector<std::string>> findMergeBasesAboveWithGraph(const Context& ctx, std::string_view first,
                                                              std::string_view second, std::string_view floor,
                                                              const CommitReader& read,
                                                              std::shared_ptr<commitgraph::commitGraph> graph);

// Computes the merge bases with a reader (what painting has already learned) when painting gives up.
using MergeBaseFallback = std::function<Result<std::vector<std::string>>(const CommitReader& read)>;
Result<std::vector<std::string>> paintMergeBasesOr(const Context& ctx, std::string_view first, std::string_view second,
                                                   std::shared_ptr<commitgraph::commitGraph> graph,
                                                   const CommitReader& read, const MergeBaseFallback& fallback);
Result<std::vector<std::string>> paintMergeBases(const Context& ctx, const std::string& first,
                                                 const std::string& second, generationWalk& walk);

// The frontier search; `floor` (optional) bounds both ancestries, `graph` (optional) supplies parents.
Result<std::vector<std::string>> findMergeBases(const Context& ctx, std::string_view first, std::string_view second,
                                                std::string_view floor, const CommitReader& read,
                                                std::shared_ptr<commitgraph::commitGraph> graph);
// findMergeBases with no floor and no graph.
Result<std::vector<objects::ObjectId>> FindMergeBases(const Context& ctx, const objects::ObjectId& first,
                                                      const objects::ObjectId& second, const CommitReader& read);
// The same for a source keyed by text, whose callers hold ids as the text of its records: an empty tip has no merge
// base with anything (the other tip is still read), and text that spells no stored id is read by that text.
Result<std::vector<std::string>> FindMergeBases(const Context& ctx, std::string_view first, std::string_view second,
                                                const CommitReader& read);

// The final comparison over journals: processed in both "left" and "right" and not a strict common ancestor.
Result<std::vector<std::string>> joinMergeBaseJournals(const Context& ctx, traversal::ObjectTraversal& left,
                                                       traversal::ObjectTraversal& right,
                                                       traversal::ObjectTraversal& strict);

}  // namespace quillomar::history
