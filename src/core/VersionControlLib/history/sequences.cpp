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

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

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

Result<std::vector<std::string>> CommitsAfter(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                                              std::string_view base, std::string_view tip) {
  base = sequences_detail::trimSpace(base);
  tip = sequences_detail::trimSpace(tip);
  if (base == tip) return std::vector<std::string>{};
  bool reached = base.empty();
  std::vector<std::string> line;
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  const HistoryVisitor visit = [&](const std::string& id, const commit::SharedCommit& c) -> Result<bool> {
    if (!base.empty() && id == base) {
      reached = true;
      return false;
    }
    if (c.Parents.size() > 1) return Fail(Error("linear replay cannot flatten a merge commit"));
    line.push_back(id);
    return true;
  };
  auto walked = WalkCommitHistory(ctx, tip, 0, nullptr, "", read, visit);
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
                         std::string_view base, std::string_view tip, const CommitsSinceVisitor& visit) {
  if (!visit || !read) return Fail(Error("invalid commits-since query"));
  if (tip.empty() || tip == base) return Ok();
  auto graph = commitgraph::commitGraphFromDB(ctx, repo.db);
  if (!graph) return Fail(ErrCommitGraphUnavailable());

  if (!base.empty()) {
    generationWalk walk(ctx, graph, read);
    auto nodes = commitsSince(ctx, std::string(base), std::string(tip), walk);
    if (nodes) {
      for (const auto& n : *nodes) {
        auto c = readCommitByText(read, n.id);
        if (!c) return Fail(c.error());
        QUILLOMAR_TRY(visit(n.id, n.generation, *c));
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
    QUILLOMAR_TRY(visit(id, walk->generation(*n), c));
    return true;
  };
  auto walked = WalkCommitHistory(ctx, tip, 0, nullptr, base, read, visitor);
  if (!walked) return Fail(walked.error());
  return Ok();
}

}  // namespace quillomar::history
