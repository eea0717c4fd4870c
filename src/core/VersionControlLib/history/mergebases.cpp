#include "core/VersionControlLib/history/mergebases.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <utility>

#include "core/VersionControlLib/history/graphmemo.h"
#include "core/VersionControlLib/traversal/querydir.h"
#include "core/base/error.h"

namespace quillomar::history {

const Error& errCommitGraphWalkUnusable() {
  static const Error err = NewSentinel("commit graph walk unusable");
  return err;
}

// ---- generationWalk ----

generationWalk::generationWalk(const Context& ctx, std::shared_ptr<commitgraph::commitGraph> graph, CommitReader read)
    : ctx_(ctx), memo_(memoOf(std::move(graph))), read_(std::move(read)) {}

void generationWalk::fit() {
  if (slots_.size() < memo_->size()) slots_.resize(memo_->size());
}

uint32_t generationWalk::number(std::string_view id) {
  const uint32_t n = memo_->number(id);
  fit();
  return n;
}

void generationWalk::addNode(uint32_t n, const uint32_t* parents, uint32_t count, int64_t generation) {
  const auto first = static_cast<uint32_t>(parents_.size());
  parents_.insert(parents_.end(), parents, parents + count);
  fit();
  slot& s = slots_[n];
  s.present = true;
  s.generation = generation;
  s.firstParent = first;
  s.parentCount = count;
  ++count_;
}

void generationWalk::addNode(uint32_t n, const std::vector<std::string>& parents, int64_t generation) {
  scratch_.clear();
  for (const auto& p : parents) scratch_.push_back(memo_->number(p));
  addNode(n, scratch_.data(), static_cast<uint32_t>(scratch_.size()), generation);
}

void generationWalk::seed(const std::string& id, const commit::SharedCommit& c) {
  const uint32_t n = number(id);
  if (slots_[n].present) return;
  if (auto entry = memo_->lookup(ctx_, n)) {
    addNode(n, entry->parents, entry->parentCount, entry->generation);
    return;
  }
  addNode(n, c.Parents, 0);
}

Result<uint32_t> generationWalk::node(std::string_view id) {
  const uint32_t n = memo_->find(id);
  if (n != commitIDs::none && n < slots_.size() && slots_[n].present && slots_[n].generation > 0) return n;
  if (n == commitIDs::none) return resolve(number(id));
  fit();
  return resolve(n);
}

Result<uint32_t> generationWalk::nodeAt(uint32_t n) {
  if (slots_[n].present && slots_[n].generation > 0) return n;
  return resolve(n);
}

Result<uint32_t> generationWalk::resolve(uint32_t start) {
  stack_.assign(1, start);
  while (!stack_.empty()) {
    const uint32_t top = stack_.back();
    if (!slots_[top].present) {
      if (count_ >= maximumGenerationWalkNodes) return Fail(errCommitGraphWalkUnusable());
      if (auto err = ctx_.Err()) return Fail(*err);
      if (auto entry = memo_->lookup(ctx_, top)) {
        addNode(top, entry->parents, entry->parentCount, entry->generation);
        stack_.pop_back();
        continue;
      }
      auto c = readCommitByText(read_, memo_->id(top));
      if (!c) return Fail(c.error());
      addNode(top, c->Parents, 0);
    }
    if (slots_[top].generation > 0) {
      stack_.pop_back();
      continue;
    }
    int64_t largest = 0;
    bool pushed = false;
    const uint32_t first = slots_[top].firstParent;
    const uint32_t count = slots_[top].parentCount;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t p = parents_[first + k];
      const slot& ps = slots_[p];
      if (ps.present && ps.generation > 0) {
        largest = std::max(largest, ps.generation);
      } else if (ps.present && (ps.flags & paintResolving)) {
        return Fail(errCommitGraphWalkUnusable());  // a cycle
      } else {
        stack_.push_back(p);
        pushed = true;
      }
    }
    slot& s = slots_[top];
    if (pushed) {
      if (s.flags & paintResolving) return Fail(errCommitGraphWalkUnusable());
      s.flags |= paintResolving;
      continue;
    }
    s.flags &= static_cast<uint8_t>(~paintResolving);
    s.generation = largest + 1;
    stack_.pop_back();
  }
  return start;
}

paintNode generationWalk::view(uint32_t n) const {
  paintNode out;
  out.id = memo_->id(n);
  out.parents.reserve(slots_[n].parentCount);
  for (size_t k = 0; k < slots_[n].parentCount; ++k) out.parents.emplace_back(memo_->id(parent(n, k)));
  out.generation = slots_[n].generation;
  out.flags = slots_[n].flags;
  return out;
}

CommitReader generationWalk::resolvedReader() const {
  const CommitReader byID = [this](const objects::ObjectId& id) -> Result<commit::SharedCommit> {
    if (const uint32_t n = memo_->find(id); n != commitIDs::none && n < slots_.size() && slots_[n].present) {
      commit::SharedCommit c;
      c.Parents = view(n).parents;
      return c;
    }
    return read_(id);
  };
  return byID.WithText([this](std::string_view text) -> Result<commit::SharedCommit> {
    if (const uint32_t n = memo_->find(text); n != commitIDs::none && n < slots_.size() && slots_[n].present) {
      commit::SharedCommit c;
      c.Parents = view(n).parents;
      return c;
    }
    return readCommitByText(read_, text);
  });
}

// ---- painting ----

namespace mergebases_detail {

// Greatest generation first; among equal generations the smallest identity.
struct paintOrder {
  const generationWalk* walk;
  bool operator()(uint32_t a, uint32_t b) const {
    const int64_t ga = walk->generation(a), gb = walk->generation(b);
    if (ga != gb) return ga < gb;
    return walk->idLess(b, a);
  }
};
using paintQueue = std::priority_queue<uint32_t, std::vector<uint32_t>, paintOrder>;

}  // namespace mergebases_detail

Result<std::vector<std::string>> paintMergeBases(const Context& ctx, const std::string& first,
                                                 const std::string& second, generationWalk& walk) {
  mergebases_detail::paintQueue queue(mergebases_detail::paintOrder{&walk});
  int64_t active = 0;  // queued nodes that are not stale
  for (auto [id, flag] : {std::pair{&first, paintFirst}, std::pair{&second, paintSecond}}) {
    auto n = walk.node(*id);
    if (!n) return Fail(n.error());
    walk.addFlags(*n, flag);
    if (!(walk.flags(*n) & paintQueued)) {
      walk.addFlags(*n, paintQueued);
      queue.push(*n);
      ++active;
    }
  }
  std::vector<uint32_t> results;
  while (active > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    const uint32_t n = queue.top();
    queue.pop();
    walk.clearFlags(n, paintQueued);
    if (!(walk.flags(n) & paintStale)) --active;
    uint8_t paint = walk.flags(n) & (paintFirst | paintSecond | paintStale);
    if (paint == (paintFirst | paintSecond)) {
      if (!(walk.flags(n) & paintResult)) {
        walk.addFlags(n, paintResult);
        results.push_back(n);
      }
      paint |= paintStale;
    }
    if (auto st = paintParents(walk, n, paint, paintStale, queue, active); !st) return Fail(st.error());
  }
  std::vector<std::string> bases;
  for (const uint32_t r : results) {
    if (!(walk.flags(r) & paintStale)) bases.emplace_back(walk.id(r));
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
    auto c = readCommitByText(read, tip);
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
  generationWalk walk(ctx, withGraphMemo(std::move(graph)), read);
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
    for (const auto& id : ids) set_.insert(id);
    return Ok();
  }
  Status spill() {
    if (journal_) return Ok();
    auto dir = dir_.get();
    if (!dir) return Fail(dir.error());
    auto j = traversal::openTraversalAt(ctx_, *dir, "strict-common-ancestors", {}, /*persistent=*/false);
    if (!j) return Fail(j.error());
    if (auto st = j->enqueueAll(ctx_, set_.strings()); !st) {
      if (auto closed = j->Close(); !closed) return Fail(Join({st.error(), closed.error()}));
      return st;
    }
    journal_ = std::move(*j);
    set_.release();
    return Ok();
  }
  Status Close() { return journal_ ? journal_->Close() : Ok(); }
  bool onDisk() const { return journal_.has_value(); }
  // Whether entry n of `ids` is among them.
  bool containsEntryOf(const commitIDs& ids, uint32_t n) const { return set_.findEntryOf(ids, n) != commitIDs::none; }
  traversal::ObjectTraversal& journal() { return *journal_; }

 private:
  Context ctx_;
  traversal::queryDirectory& dir_;
  commitIDs set_;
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
    auto c = readCommitByText(read, id);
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
  const commitIDs& leftNodes = left->nodes();
  const commitIDs& rightNodes = right->nodes();
  for (uint32_t n = 0; n < leftNodes.size(); ++n) {
    if (rightNodes.findEntryOf(leftNodes, n) != commitIDs::none && !strict.containsEntryOf(leftNodes, n)) {
      bases.push_back(leftNodes[n]);
    }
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
  const CommitReader reader = graph ? graphCommitReader(ctx, withGraphMemo(std::move(graph)), read) : read;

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

namespace mergebases_detail {

// The ids of bases found from ids. A walk from stored ids meets text that spells none only through a reader of a
// text-keyed source that answers it; such a base is handed on as the id its digits spell (all zero for other text).
Result<std::vector<objects::ObjectId>> idsOf(Result<std::vector<std::string>> bases) {
  if (!bases) return Fail(bases.error());
  std::vector<objects::ObjectId> out;
  out.reserve(bases->size());
  for (const auto& text : *bases) out.push_back(objects::ObjectIdOfCheckedText(text));
  // Stored spellings order as their bytes do; kept sorted for any other.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mergebases_detail

Result<std::vector<objects::ObjectId>> FindMergeBases(const Context& ctx, const objects::ObjectId& first,
                                                      const objects::ObjectId& second, const CommitReader& read) {
  // The walks name commits by the text their records hold; an id enters them as its stored spelling.
  return mergebases_detail::idsOf(findMergeBases(ctx, first.Hex(), second.Hex(), "", read, nullptr));
}

// ---- entry points ----

namespace mergebases_detail {

constexpr const char* kMultipleMergeBases =
    "history has multiple merge bases; explicit base reconciliation is required";

}  // namespace mergebases_detail

Result<std::string> singleMergeBase(const Result<std::vector<std::string>>& bases) {
  if (!bases) return Fail(bases.error());
  if (bases->empty()) return std::string();
  if (bases->size() == 1) return bases->front();
  return Fail(Error(mergebases_detail::kMultipleMergeBases));
}

Result<std::optional<objects::ObjectId>> singleMergeBase(const Result<std::vector<objects::ObjectId>>& bases) {
  if (!bases) return Fail(bases.error());
  if (bases->empty()) return std::optional<objects::ObjectId>();
  if (bases->size() == 1) return std::optional<objects::ObjectId>(bases->front());
  return Fail(Error(mergebases_detail::kMultipleMergeBases));
}

Result<std::vector<std::string>> findMergeBasesAboveWithGraph(const Context& ctx, std::string_view first,
                                                              std::string_view second, std::string_view floor,
                                                              const CommitReader& read,
                                                              std::shared_ptr<commitgraph::commitGraph> graph) {
  // Painting, and the frontier searches that take over when it gives up, ask about the same commits.
  graph = withGraphMemo(std::move(graph));
  const MergeBaseFallback fallback = [&](const CommitReader& reader) -> Result<std::vector<std::string>> {
    if (!floor.empty()) {
      auto bounded = findMergeBases(ctx, first, second, floor, reader, graph);
      if (!bounded || bounded->size() == 1) return bounded;
    }
    return findMergeBases(ctx, first, second, "", reader, graph);
  };
  if (graph && (floor.empty() || lookupCommitText(ctx, *graph, floor))) {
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
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  return mergeBasesReadingGraph(ctx, first, second, floor, opener, read);
}

}  // namespace mergebases_detail

Result<std::vector<objects::ObjectId>> MergeBases(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                  const objects::ObjectId& first, const objects::ObjectId& second) {
  return mergebases_detail::idsOf(mergebases_detail::workspaceBases(ctx, ws, first.Hex(), second.Hex(), ""));
}

Result<std::optional<objects::ObjectId>> CommonAncestor(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                        const objects::ObjectId& first,
                                                        const objects::ObjectId& second) {
  return singleMergeBase(MergeBases(ctx, ws, first, second));
}

Result<std::optional<objects::ObjectId>> CommonAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                             const objects::ObjectId& first,
                                                             const objects::ObjectId& second,
                                                             const objects::ObjectId& floor) {
  return singleMergeBase(
      mergebases_detail::idsOf(mergebases_detail::workspaceBases(ctx, ws, first.Hex(), second.Hex(), floor.Hex())));
}

}  // namespace quillomar::history
