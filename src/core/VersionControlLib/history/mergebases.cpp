#include "core/VersionControlLib/history/mergebases.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <unordered_set>
#include <utility>

#include "core/VersionControlLib/traversal/querydir.h"
#include "core/base/error.h"

namespace quillomar::history {

const Error& errCommitGraphWalkUnusable() {
  static const Error err = NewSentinel("commit graph walk unusable");
  return err;
}

// ---- generationWalk ----

generationWalk::generationWalk(const Context& ctx, std::shared_ptr<commitgraph::commitGraph> graph, CommitReader read)
    : ctx_(ctx), graph_(std::move(graph)), read_(std::move(read)) {}

void generationWalk::seed(const std::string& id, const commit::SharedCommit& c) {
  if (nodes_.contains(id)) return;
  paintNode n{id, c.Parents, 0, 0};
  if (graph_) {
    if (auto entry = graph_->LookupCommit(ctx_, id)) {
      n.parents = std::move(entry->Parents);
      n.generation = entry->Generation;
    }
  }
  nodes_.emplace(id, std::move(n));
}

Result<paintNode*> generationWalk::node(const std::string& id) {
  if (auto it = nodes_.find(id); it != nodes_.end() && it->second.generation > 0) return &it->second;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    const std::string top = stack.back();
    auto it = nodes_.find(top);
    if (it == nodes_.end()) {
      if (nodes_.size() >= maximumGenerationWalkNodes) return Fail(errCommitGraphWalkUnusable());
      if (auto err = ctx_.Err()) return Fail(*err);
      if (graph_) {
        if (auto entry = graph_->LookupCommit(ctx_, top)) {
          nodes_.emplace(top, paintNode{top, std::move(entry->Parents), entry->Generation, 0});
          stack.pop_back();
          continue;
        }
      }
      auto c = read_(top);
      if (!c) return Fail(c.error());
      it = nodes_.emplace(top, paintNode{top, std::move(c->Parents), 0, 0}).first;
    }
    paintNode& n = it->second;
    if (n.generation > 0) {
      stack.pop_back();
      continue;
    }
    int64_t largest = 0;
    bool pushed = false;
    for (const auto& parent : n.parents) {
      auto p = nodes_.find(parent);
      if (p != nodes_.end() && p->second.generation > 0) {
        largest = std::max(largest, p->second.generation);
      } else if (p != nodes_.end() && (p->second.flags & paintResolving)) {
        return Fail(errCommitGraphWalkUnusable());  // a cycle
      } else {
        stack.push_back(parent);
        pushed = true;
      }
    }
    if (pushed) {
      if (n.flags & paintResolving) return Fail(errCommitGraphWalkUnusable());
      n.flags |= paintResolving;
      continue;
    }
    n.flags &= static_cast<uint8_t>(~paintResolving);
    n.generation = largest + 1;
    stack.pop_back();
  }
  return &nodes_.at(id);
}

CommitReader generationWalk::resolvedReader() const {
  return [this](const std::string& id) -> Result<commit::SharedCommit> {
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      commit::SharedCommit c;
      c.Parents = it->second.parents;
      return c;
    }
    return read_(id);
  };
}

// ---- painting ----

namespace mergebases_detail {

// Greatest generation first; among equal generations the smallest identity.
struct paintOrder {
  bool operator()(const paintNode* a, const paintNode* b) const {
    if (a->generation != b->generation) return a->generation < b->generation;
    return a->id > b->id;
  }
};
using paintQueue = std::priority_queue<paintNode*, std::vector<paintNode*>, paintOrder>;

}  // namespace mergebases_detail

Result<std::vector<std::string>> paintMergeBases(const Context& ctx, const std::string& first,
                                                 const std::string& second, generationWalk& walk) {
  mergebases_detail::paintQueue queue;
  int64_t active = 0;  // queued nodes that are not stale
  for (auto [id, flag] : {std::pair{&first, paintFirst}, std::pair{&second, paintSecond}}) {
    auto n = walk.node(*id);
    if (!n) return Fail(n.error());
    (*n)->flags |= flag;
    if (!((*n)->flags & paintQueued)) {
      (*n)->flags |= paintQueued;
      queue.push(*n);
      ++active;
    }
  }
  std::vector<paintNode*> results;
  while (active > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    paintNode* n = queue.top();
    queue.pop();
    n->flags &= static_cast<uint8_t>(~paintQueued);
    if (!(n->flags & paintStale)) --active;
    uint8_t paint = n->flags & (paintFirst | paintSecond | paintStale);
    if (paint == (paintFirst | paintSecond)) {
      if (!(n->flags & paintResult)) {
        n->flags |= paintResult;
        results.push_back(n);
      }
      paint |= paintStale;
    }
    for (const auto& parentID : n->parents) {
      auto p = walk.node(parentID);
      if (!p) return Fail(p.error());
      paintNode* parent = *p;
      if ((parent->flags & paint) == paint) continue;
      const bool wasStale = parent->flags & paintStale;
      parent->flags |= paint;
      if (parent->flags & paintQueued) {
        if (!wasStale && (parent->flags & paintStale)) --active;
      } else {
        parent->flags |= paintQueued;
        queue.push(parent);
        if (!(parent->flags & paintStale)) ++active;
      }
    }
  }
  std::vector<std::string> bases;
  for (const paintNode* r : results) {
    if (!(r->flags & paintStale)) bases.push_back(r->id);
  }
  std::sort(bases.begin(), bases.end());
  return bases;
}

Result<std::map<std::string, commit::SharedCommit>> readMergeBaseTips(const Context& ctx, std::string_view first,
                                                                      std::string_view second,
                                                                      const CommitReader& read) {
  if (!read) return Fail(Error("invalid merge-base query"));
  if (auto err = ctx.Err()) return Fail(*err);
  std::map<std::string, commit::SharedCommit> tips;
  for (std::string_view tip : {first, second}) {
    if (tip.empty() || tips.contains(std::string(tip))) continue;
    auto c = read(std::string(tip));
    if (!c) return Fail(c.error());
    tips.emplace(std::string(tip), std::move(*c));
  }
  return tips;
}

Result<std::vector<std::string>> paintMergeBasesOr(const Context& ctx, std::string_view first, std::string_view second,
                                                   std::shared_ptr<commitgraph::commitGraph> graph,
                                                   const CommitReader& read, const MergeBaseFallback& fallback) {
  auto tips = readMergeBaseTips(ctx, first, second, read);
  if (!tips) return Fail(tips.error());
  if (first.empty() || second.empty()) return std::vector<std::string>{};
  generationWalk walk(ctx, std::move(graph), read);
  for (const auto& [id, c] : *tips) walk.seed(id, c);
  auto painted = paintMergeBases(ctx, std::string(first), std::string(second), walk);
  if (painted || !Is(painted.error(), errCommitGraphWalkUnusable())) return painted;
  return fallback(walk.resolvedReader());
}

// ---- the frontier search ----

namespace mergebases_detail {

// Proper ancestors of common ancestors: a set in memory, or the pending entries of a query journal once moved.
class strictCommonAncestors {
 public:
  strictCommonAncestors(const Context& ctx, traversal::queryDirectory& dir) : ctx_(ctx), dir_(dir) {}

  Status add(const std::vector<std::string>& ids) {
    if (journal_) return journal_->enqueueAll(ctx_, ids);
    set_.insert(ids.begin(), ids.end());
    return Ok();
  }
  Status spill() {
    if (journal_) return Ok();
    auto dir = dir_.get();
    if (!dir) return Fail(dir.error());
    auto j = traversal::openTraversalAt(ctx_, *dir, "strict-common-ancestors", {}, /*persistent=*/false);
    if (!j) return Fail(j.error());
    const std::vector<std::string> ids(set_.begin(), set_.end());
    if (auto st = j->enqueueAll(ctx_, ids); !st) {
      if (auto closed = j->Close(); !closed) return Fail(Join({st.error(), closed.error()}));
      return st;
    }
    journal_ = std::move(*j);
    std::unordered_set<std::string>().swap(set_);
    return Ok();
  }
  Status Close() { return journal_ ? journal_->Close() : Ok(); }
  bool onDisk() const { return journal_.has_value(); }
  bool contains(const std::string& id) const { return set_.contains(id); }
  traversal::ObjectTraversal& journal() { return *journal_; }

 private:
  Context ctx_;
  traversal::queryDirectory& dir_;
  std::unordered_set<std::string> set_;
  std::optional<traversal::ObjectTraversal> journal_;
};

Result<std::vector<std::string>> search(const Context& ctx, const std::string& first, const std::string& second,
                                        const std::string& floor, const CommitReader& read,
                                        traversal::queryDirectory& dir, std::optional<historyFrontier>& left,
                                        std::optional<historyFrontier>& right, strictCommonAncestors& strict) {
  const DirectoryFunc directory = [&dir] { return dir.get(); };
  auto l = newHistoryFrontier(ctx, directory, "left", first);
  if (!l) return Fail(l.error());
  left.emplace(std::move(*l));
  auto r = newHistoryFrontier(ctx, directory, "right", second);
  if (!r) return Fail(r.error());
  right.emplace(std::move(*r));

  const NodeFunc parents = [&](const std::string& id) -> Result<std::vector<std::string>> {
    if (!floor.empty() && id == floor) return std::vector<std::string>{};
    auto c = read(id);
    if (!c) return Fail(c.error());
    return std::move(c->Parents);
  };
  QUILLOMAR_TRY(completeFrontierWalk(*left, parents, nullptr));

  const NodeFunc rightParents = [&](const std::string& id) -> Result<std::vector<std::string>> {
    auto ps = parents(id);
    if (!ps) return ps;
    auto common = left->containsProcessed(id);
    if (!common) return Fail(common.error());
    if (*common && !ps->empty()) QUILLOMAR_TRY(strict.add(*ps));
    return ps;
  };
  const std::function<Status()> afterStep = [&]() -> Status {
    return right->onDisk() ? strict.spill() : Ok();
  };
  QUILLOMAR_TRY(completeFrontierWalk(*right, rightParents, afterStep));

  if (left->onDisk() || right->onDisk() || strict.onDisk()) {
    QUILLOMAR_TRY(left->spillIfInMemory());
    QUILLOMAR_TRY(right->spillIfInMemory());
    QUILLOMAR_TRY(strict.spill());
    return joinMergeBaseJournals(ctx, *left->journal(), *right->journal(), strict.journal());
  }
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<std::string> bases;
  for (const auto& id : left->nodes()) {
    if (right->knows(id) && !strict.contains(id)) bases.push_back(id);
  }
  std::sort(bases.begin(), bases.end());
  return bases;
}

}  // namespace mergebases_detail

Result<std::vector<std::string>> joinMergeBaseJournals(const Context& ctx, traversal::ObjectTraversal& left,
                                                       traversal::ObjectTraversal& right,
                                                       traversal::ObjectTraversal& strict) {
  auto& db = strict.db();
  QUILLOMAR_TRY(db.ExecContext(ctx, "ATTACH DATABASE ? AS left_history", left.path()));
  QUILLOMAR_TRY(db.ExecContext(ctx, "ATTACH DATABASE ? AS right_history", right.path()));
  auto rows = db.QueryContext(ctx,
                              "SELECT l.hash FROM left_history.traversal_nodes AS l "
                              "WHERE l.done = 1 "
                              "AND EXISTS (SELECT 1 FROM right_history.traversal_nodes AS r "
                              "WHERE r.hash = l.hash AND r.done = 1) "
                              "AND NOT EXISTS (SELECT 1 FROM main.traversal_nodes AS s WHERE s.hash = l.hash) "
                              "ORDER BY l.hash");
  if (!rows) return Fail(rows.error());
  std::vector<std::string> bases;
  while (rows->Next()) {
    std::string id;
    QUILLOMAR_TRY(rows->Scan(id));
    bases.push_back(std::move(id));
  }
  QUILLOMAR_TRY(rows->Err());
  QUILLOMAR_TRY(rows->Close());
  return bases;
}

Result<std::vector<std::string>> findMergeBases(const Context& ctx, std::string_view first, std::string_view second,
                                                std::string_view floor, const CommitReader& read,
                                                std::shared_ptr<commitgraph::commitGraph> graph) {
  auto tips = readMergeBaseTips(ctx, first, second, read);
  if (!tips) return Fail(tips.error());
  if (first.empty() || second.empty()) return std::vector<std::string>{};
  const CommitReader reader = graph ? graphCommitReader(ctx, std::move(graph), read) : read;

  traversal::queryDirectory dir(traversal::MergeBasesDirPrefix);
  std::optional<historyFrontier> left;
  std::optional<historyFrontier> right;
  mergebases_detail::strictCommonAncestors strict(ctx, dir);
  auto result = mergebases_detail::search(ctx, std::string(first), std::string(second), std::string(floor), reader,
                                          dir, left, right, strict);
  std::vector<Error> cleanup;
  if (auto st = strict.Close(); !st) cleanup.push_back(st.error());
  if (right) {
    if (auto st = right->Close(); !st) cleanup.push_back(st.error());
  }
  if (left) {
    if (auto st = left->Close(); !st) cleanup.push_back(st.error());
  }
  if (auto st = dir.Remove(); !st) cleanup.push_back(st.error());
  std::optional<Error> own;
  if (!result) own = result.error();
  if (auto err = joinCleanup(own, cleanup)) return Fail(*err);
  return result;
}

Result<std::vector<std::string>> FindMergeBases(const Context& ctx, std::string_view first, std::string_view second,
                                                const CommitReader& read) {
  return findMergeBases(ctx, first, second, "", read, nullptr);
}

// ---- entry points ----

Result<std::string> singleMergeBase(const Result<std::vector<std::string>>& bases) {
  if (!bases) return Fail(bases.error());
  if (bases->empty()) return std::string();
  if (bases->size() == 1) return bases->front();
  return Fail(Error("history has multiple merge bases; explicit base reconciliation is required"));
}

Result<std::vector<std::string>> findMergeBasesAboveWithGraph(const Context& ctx, std::string_view first,
                                                              std::string_view second, std::string_view floor,
                                                              const CommitReader& read,
                                                              std::shared_ptr<commitgraph::commitGraph> graph) {
  const MergeBaseFallback fallback = [&](const CommitReader& reader) -> Result<std::vector<std::string>> {
    if (!floor.empty()) {
      auto bounded = findMergeBases(ctx, first, second, floor, reader, graph);
      if (!bounded || bounded->size() == 1) return bounded;
    }
    return findMergeBases(ctx, first, second, "", reader, graph);
  };
  if (graph && (floor.empty() || graph->LookupCommit(ctx, floor))) {
    return paintMergeBasesOr(ctx, first, second, graph, read, fallback);
  }
  return fallback(read);
}

Result<std::vector<std::string>> mergeBasesReadingGraph(const Context& ctx, std::string_view first,
                                                        std::string_view second, std::string_view floor,
                                                        const GraphOpener& openGraph, const CommitReader& read) {
  auto tips = readMergeBaseTips(ctx, first, second, read);
  if (!tips) return Fail(tips.error());
  if (first.empty() || second.empty()) return std::vector<std::string>{};
  seededCommitReader seeded(read);
  bool filesTip = false;
  for (const auto& [id, c] : *tips) {
    filesTip = filesTip || c.Domain == "files";
    seeded.seed(id, c);
  }
  if (filesTip && openGraph) {
    commitgraph::openedCommitGraph opened = openGraph();
    auto bases = findMergeBasesAboveWithGraph(ctx, first, second, floor, seeded.reader(), opened.graph);
    if (opened.release) opened.release();
    return bases;
  }
  return findMergeBasesAboveWithGraph(ctx, first, second, floor, seeded.reader(), nullptr);
}

namespace mergebases_detail {

Result<std::vector<std::string>> workspaceBases(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                std::string_view first, std::string_view second,
                                                std::string_view floor) {
  const GraphOpener opener = [&] { return commitgraph::openCommitGraph(ctx, ws); };
  const CommitReader read = [&ws](const std::string& id) { return ws.Commit(id); };
  return mergeBasesReadingGraph(ctx, first, second, floor, opener, read);
}

}  // namespace mergebases_detail

Result<std::vector<std::string>> MergeBases(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                            std::string_view first, std::string_view second) {
  return mergebases_detail::workspaceBases(ctx, ws, first, second, "");
}

Result<std::string> CommonAncestor(const Context& ctx, const commitgraph::SyncWorkspace& ws, std::string_view first,
                                   std::string_view second) {
  return singleMergeBase(mergebases_detail::workspaceBases(ctx, ws, first, second, ""));
}

Result<std::string> CommonAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                        std::string_view first, std::string_view second, std::string_view floor) {
  return singleMergeBase(mergebases_detail::workspaceBases(ctx, ws, first, second, floor));
}

}  // namespace quillomar::history
