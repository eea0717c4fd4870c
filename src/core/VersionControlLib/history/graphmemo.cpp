#include "core/VersionControlLib/history/graphmemo.h"

#include <utility>

namespace quillomar::history {

graphMemo::graphMemo(std::shared_ptr<commitgraph::commitGraph> graph) : graph_(std::move(graph)) {}

uint32_t graphMemo::number(std::string_view id) const {
  const auto [n, added] = ids_.insert(id);
  if (added) answers_.emplace_back();
  return n;
}

uint32_t graphMemo::number(const objects::ObjectId& id) const {
  const auto [n, added] = ids_.insert(id);
  if (added) answers_.emplace_back();
  return n;
}

std::optional<commitgraph::commitGraphEntry> graphMemo::unremembered(const Context& ctx,
                                                                     const objects::ObjectId& id) const {
  if (haveLast_ && lastID_ == id) return lastEntry_;
  auto entry = graph_->LookupCommit(ctx, id);
  if (ctx.Err()) return std::nullopt;  // cut short by cancellation: says nothing about the commit
  lastID_ = id;
  lastEntry_ = entry;
  haveLast_ = true;
  return entry;
}

std::optional<graphMemo::listing> graphMemo::lookup(const Context& ctx, uint32_t n) const {
  if (!graph_ || ctx.Err()) return std::nullopt;
  if (answers_[n].known == state::absent) return std::nullopt;
  if (answers_[n].known == state::unasked) {
    const objects::ObjectId* id = ids_.id(n);
    if (id != nullptr && asked_ >= maximumGraphMemo) {
      auto entry = unremembered(ctx, *id);
      if (!entry) return std::nullopt;
      lastParents_.clear();
      for (const auto& p : entry->Parents) lastParents_.push_back(number(p));
      return listing{entry->Generation, lastParents_.data(), static_cast<uint32_t>(lastParents_.size())};
    }
    // Text that spells no stored id has no row; the graph is not asked.
    std::optional<commitgraph::commitGraphEntry> entry;
    if (id != nullptr) {
      entry = graph_->LookupCommit(ctx, *id);
      if (ctx.Err()) return std::nullopt;
    }
    ++asked_;
    if (!entry) {
      answers_[n].known = state::absent;
      return std::nullopt;
    }
    const auto first = static_cast<uint32_t>(parents_.size());
    for (const auto& p : entry->Parents) parents_.push_back(number(p));
    answer& a = answers_[n];
    a.generation = entry->Generation;
    a.firstParent = first;
    a.parentCount = static_cast<uint32_t>(entry->Parents.size());
    a.known = state::found;
  }
  const answer& a = answers_[n];
  return listing{a.generation, parents_.data() + a.firstParent, a.parentCount};
}

std::optional<commitgraph::commitGraphEntry> graphMemo::LookupCommit(const Context& ctx,
                                                                     const objects::ObjectId& id) const {
  if (!graph_ || ctx.Err()) return std::nullopt;
  uint32_t n = ids_.find(id);
  // Past the bound, identities not numbered yet stay unnumbered: the memo must not grow with every commit a long
  // walk passes.
  if (n == commitIDs::none && asked_ >= maximumGraphMemo) return unremembered(ctx, id);
  if (n == commitIDs::none) n = number(id);
  return entryOf(ctx, n);
}

std::optional<commitgraph::commitGraphEntry> graphMemo::entryOf(const Context& ctx, uint32_t n) const {
  auto l = lookup(ctx, n);
  if (!l) return std::nullopt;
  commitgraph::commitGraphEntry e;
  e.Generation = l->generation;
  e.Parents.reserve(l->parentCount);
  // Parents come from graph rows, which name stored ids only.
  for (uint32_t k = 0; k < l->parentCount; ++k) e.Parents.push_back(*ids_.id(l->parents[k]));
  return e;
}

std::optional<commitgraph::commitGraphEntry> lookupCommitText(const Context& ctx, const commitgraph::commitGraph& graph,
                                                              std::string_view text) {
  auto id = storedCommitID(text);
  if (!id) return std::nullopt;
  return graph.LookupCommit(ctx, *id);
}

std::shared_ptr<commitgraph::commitGraph> withGraphMemo(std::shared_ptr<commitgraph::commitGraph> graph) {
  if (!graph || dynamic_cast<const graphMemo*>(graph.get()) != nullptr) return graph;
  return std::make_shared<graphMemo>(std::move(graph));
}

std::shared_ptr<graphMemo> memoOf(std::shared_ptr<commitgraph::commitGraph> graph) {
  if (auto memo = std::dynamic_pointer_cast<graphMemo>(graph)) return memo;
  return std::make_shared<graphMemo>(std::move(graph));
}

}  // namespace quillomar::history
