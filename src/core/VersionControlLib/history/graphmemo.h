// What one query has learned from the commit graph, and the numbering of the commits the query meets.
//
// The ancestry test, merge-base painting and the searches that take over when they give up ask the graph about the
// same commits again and again: a graph-only search that reaches its limit hands the question to a walk over the
// same commits, a pruned walk asks for a commit's generation and then for its parents, painting that runs out of room
// is followed by a frontier search from the same tips. The memo answers every question after the first from memory,
// "not found" included, so that the work done before a fallback is not done again. Rows are never changed once
// written, so a remembered answer stays true.
//
// It remembers the answers for at most maximumGraphMemo commits, keeping a query's memory bounded; past that it asks
// the graph again, remembering only the latest answer (a pruned walk asks twice about each commit in a row). The
// numbering itself is shared with the walks of one query (the graph-only search, the generation walk), so that each
// identity is stored once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/history/commitids.h"
#include "core/base/context.h"

namespace quillomar::history {

inline constexpr size_t maximumGraphMemo = 65536;

class graphMemo final : public commitgraph::commitGraph {
 public:
  // `graph` may be null: then nothing is found and the memo only numbers commits.
  explicit graphMemo(std::shared_ptr<commitgraph::commitGraph> graph);

  // The graph's answer; a cancelled context answers nothing, as the graph itself would.
  std::optional<commitgraph::commitGraphEntry> LookupCommit(const Context& ctx,
                                                            const objects::ObjectId& id) const override;

  // The numbered form, for the walks of this module.
  struct listing {
    int64_t generation = 0;
    const uint32_t* parents = nullptr;  // numbers; valid until the next call of number or lookup
    uint32_t parentCount = 0;
  };
  uint32_t number(std::string_view id) const;
  uint32_t number(const objects::ObjectId& id) const;
  uint32_t find(std::string_view id) const { return ids_.find(id); }
  uint32_t find(const objects::ObjectId& id) const { return ids_.find(id); }
  // The text of commit n (see commitIDs), and whether that of a comes before that of b.
  std::string id(uint32_t n) const { return ids_[n]; }
  bool idLess(uint32_t a, uint32_t b) const { return ids_.textLess(a, b); }
  size_t size() const { return ids_.size(); }
  // What the graph says of commit n, or nothing (no row, or the context is cancelled).
  std::optional<listing> lookup(const Context& ctx, uint32_t n) const;
  bool hasGraph() const { return graph_ != nullptr; }

 private:
  enum class state : uint8_t { unasked, absent, found };  // unasked: numbered only
  struct answer {
    int64_t generation = 0;
    uint32_t firstParent = 0;
    uint32_t parentCount : 30 = 0;
    state known : 2 = state::unasked;
  };

  // The graph's answer for a commit whose answer is not kept.
  std::optional<commitgraph::commitGraphEntry> unremembered(const Context& ctx, const objects::ObjectId& id) const;
  // The answer for commit n.
  std::optional<commitgraph::commitGraphEntry> entryOf(const Context& ctx, uint32_t n) const;

  std::shared_ptr<commitgraph::commitGraph> graph_;
  mutable commitIDs ids_;
  mutable std::vector<answer> answers_;  // by number
  mutable std::vector<uint32_t> parents_;
  mutable size_t asked_ = 0;  // answers remembered
  // The latest answer once no more are remembered.
  mutable bool haveLast_ = false;
  mutable objects::ObjectId lastID_;
  mutable std::optional<commitgraph::commitGraphEntry> lastEntry_;
  mutable std::vector<uint32_t> lastParents_;
};

// The graph's answer for a commit the walks name by text. Rows are keyed by stored ids, so text that spells none (an
// upper-case parent in an old commit) has no row.
std::optional<commitgraph::commitGraphEntry> lookupCommitText(const Context& ctx, const commitgraph::commitGraph& graph,
                                                              std::string_view text);

// `graph` behind a memo of its own; `graph` itself when it is one already, and null for null.
std::shared_ptr<commitgraph::commitGraph> withGraphMemo(std::shared_ptr<commitgraph::commitGraph> graph);
// The memo in `graph`, or a new one over it (over no graph at all when `graph` is null).
std::shared_ptr<graphMemo> memoOf(std::shared_ptr<commitgraph::commitGraph> graph);

}  // namespace quillomar::history
