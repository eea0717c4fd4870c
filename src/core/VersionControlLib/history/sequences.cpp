#include "core/VersionControlLib/history/sequences.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "core/base/error.h"

namespace quillomar::history {

const Error& ErrCommitGraphUnavailable() {
  static const Error err = NewSentinel("commit graph unavailable");
  return err;
}

namespace sequences_detail {

// Greatest generation first; among equal generations the smallest identity.
struct sinceOrder {
  const generationWalk* walk;
  bool operator()(uint32_t a, uint32_t b) const {
    const int64_t ga = walk->generation(a), gb = walk->generation(b);
    if (ga != gb) return ga < gb;
    return walk->idLess(b, a);
  }
};

}  // namespace sequences_detail

Result<std::vector<objects::ObjectId>> CommitsAfter(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                                    const std::optional<objects::ObjectId>& base,
                                                    const objects::ObjectId& tip) {
  if (base == tip) return std::vector<objects::ObjectId>{};
  // The walk names commits by the text their records hold; ids enter it as their stored spelling.
  const std::string baseText = base ? base->Hex() : std::string();
  bool reached = !base;
  std::vector<objects::ObjectId> line;
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  const HistoryVisitor visit = [&](const std::string& id, const commit::SharedCommit& c) -> Result<bool> {
    if (base && id == baseText) {
      reached = true;
      return false;
    }
    if (c.Parents.size() > 1) return Fail(Error("linear replay cannot flatten a merge commit"));
    // A commit read by id through the workspace is named by a stored id.
    line.push_back(objects::ObjectIdOfCheckedText(id));
    return true;
  };
  auto walked = WalkCommitHistory(ctx, tip.Hex(), 0, nullptr, "", read, visit);
  if (!walked) return Fail(walked.error());
  if (!reached) return Fail(Error("commit history is disconnected from integrated base"));
  std::reverse(line.begin(), line.end());
  return line;
}

Result<std::vector<paintNode>> commitsSince(const Context& ctx, const std::string& base, const std::string& tip,
                                            generationWalk& walk) {
  std::priority_queue<uint32_t, std::vector<uint32_t>, sequences_detail::sinceOrder> queue(
      sequences_detail::sinceOrder{&walk});
  int64_t active = 0;  // queued nodes not reachable from the base
  for (auto [id, flag] : {std::pair{&tip, paintFirst}, std::pair{&base, paintSecond}}) {
    auto n = walk.node(*id);
    if (!n) return Fail(n.error());
    const uint8_t had = walk.flags(*n);
    const bool wasActive = (had & paintQueued) && !(had & paintSecond);
    walk.addFlags(*n, flag);
    if (!(had & paintQueued)) {
      walk.addFlags(*n, paintQueued);
      queue.push(*n);
      if (!(walk.flags(*n) & paintSecond)) ++active;
    } else if (wasActive && (walk.flags(*n) & paintSecond)) {
      --active;
    }
  }
  std::vector<uint32_t> taken;
  while (active > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    const uint32_t n = queue.top();
    queue.pop();
    walk.clearFlags(n, paintQueued);
    if (!(walk.flags(n) & paintSecond)) {
      taken.push_back(n);
      --active;
    }
    const uint8_t paint = walk.flags(n) & (paintFirst | paintSecond);
    if (auto st = paintParents(walk, n, paint, paintSecond, queue, active); !st) return Fail(st.error());
  }
  std::vector<paintNode> answer;
  answer.reserve(taken.size());
  for (const uint32_t n : taken) {
    answer.push_back(walk.view(n));
    answer.back().flags = 0;
  }
  return answer;
}

Status VisitCommitsSince(const Context& ctx, const repository::Repository& repo, const CommitReader& read,
                         const std::optional<objects::ObjectId>& baseID, const objects::ObjectId& tipID,
                         const CommitsSinceVisitor& visit) {
  if (!visit || !read) return Fail(Error("invalid commits-since query"));
  if (baseID == tipID) return Ok();
  // The walks name commits by the text their records hold; ids enter them as their stored spelling, and a commit
  // named by text that spells no stored id (read through a text-keyed reader) is handed on as the id of its digits.
  const std::string base = baseID ? baseID->Hex() : std::string();
  const std::string tip = tipID.Hex();
  auto graph = commitgraph::commitGraphFromDB(ctx, repo.db);
  if (!graph) return Fail(ErrCommitGraphUnavailable());

  if (!base.empty()) {
    generationWalk walk(ctx, graph, read);
    auto nodes = commitsSince(ctx, base, tip, walk);
    if (nodes) {
      for (const auto& n : *nodes) {
        auto c = readCommitByText(read, n.id);
        if (!c) return Fail(c.error());
        QUILLOMAR_TRY(visit(objects::ObjectIdOfCheckedText(n.id), n.generation, *c));
      }
      return Ok();
    }
    if (!Is(nodes.error(), errCommitGraphWalkUnusable())) return Fail(nodes.error());
  }

  auto walk = std::make_unique<generationWalk>(ctx, graph, read);
  const HistoryVisitor visitor = [&](const std::string& id, const commit::SharedCommit& c) -> Result<bool> {
    auto n = walk->node(id);
    if (!n && Is(n.error(), errCommitGraphWalkUnusable())) {
      walk = std::make_unique<generationWalk>(ctx, graph, read);
      n = walk->node(id);
      if (!n && Is(n.error(), errCommitGraphWalkUnusable())) {
        return Fail(Errorf("%w: too many commits above it", ErrCommitGraphUnavailable()));
      }
    }
    if (!n) return Fail(n.error());
    QUILLOMAR_TRY(visit(objects::ObjectIdOfCheckedText(id), walk->generation(*n), c));
    return true;
  };
  auto walked = WalkCommitHistory(ctx, tip, 0, nullptr, base, read, visitor);
  if (!walked) return Fail(walked.error());
  return Ok();
}

}  // namespace quillomar::history
