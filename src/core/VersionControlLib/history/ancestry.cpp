#include "core/VersionControlLib/history/ancestry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/VersionControlLib/history/commitids.h"
#include "core/VersionControlLib/history/graphmemo.h"
#include "core/base/error.h"

namespace quillomar::history {

namespace ancestry_detail {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace ancestry_detail

// ---- readers ----

seededCommitReader::seededCommitReader(CommitReader underlying) : state_(std::make_shared<State>()) {
  state_->underlying = std::move(underlying);
}

void seededCommitReader::seed(std::string_view text, Result<commit::SharedCommit> result) {
  if (auto id = storedCommitID(text)) {
    state_->seeds.insert_or_assign(*id, std::move(result));
  } else {
    state_->textSeeds.insert_or_assign(std::string(text), std::move(result));
  }
}

Result<commit::SharedCommit> seededCommitReader::operator()(const objects::ObjectId& id) const {
  if (auto it = state_->seeds.find(id); it != state_->seeds.end()) return it->second;
  return state_->underlying(id);
}

CommitReader seededCommitReader::reader() const {
  const CommitReader byID = [state = state_](const objects::ObjectId& id) -> Result<commit::SharedCommit> {
    if (auto it = state->seeds.find(id); it != state->seeds.end()) return it->second;
    return state->underlying(id);
  };
  return byID.WithText([state = state_](std::string_view text) -> Result<commit::SharedCommit> {
    if (auto it = state->textSeeds.find(std::string(text)); it != state->textSeeds.end()) return it->second;
    return readCommitByText(state->underlying, text);
  });
}

CommitReader graphCommitReader(const Context& ctx, std::shared_ptr<commitgraph::commitGraph> graph,
                               CommitReader underlying) {
  const CommitReader byID = [ctx, graph, underlying](const objects::ObjectId& id) -> Result<commit::SharedCommit> {
    if (graph) {
      if (auto entry = graph->LookupCommit(ctx, id)) {
        commit::SharedCommit c;
        c.Parents = objects::ObjectIdsHex(entry->Parents);
        return c;
      }
    }
    return underlying(id);
  };
  // Text that spells no stored id has no row in any graph: the underlying reader has its say.
  return byID.WithText([underlying = std::move(underlying)](std::string_view text) -> Result<commit::SharedCommit> {
    return readCommitByText(underlying, text);
  });
}

// ---- the test ----

Result<bool> IsAncestor(const Context& ctx, const commitgraph::SyncWorkspace& ws, const objects::ObjectId& ancestor,
                        const objects::ObjectId& descendant) {
  return IsAncestorAbove(ctx, ws, ancestor, descendant, std::nullopt);
}

Result<bool> IsAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                             const objects::ObjectId& ancestor, const objects::ObjectId& descendant,
                             const std::optional<objects::ObjectId>& floor) {
  if (ancestor == descendant) return true;
  // The walks name commits by the text their records hold; an id enters them as its stored spelling.
  const std::string ancestorText = ancestor.Hex();
  const std::string descendantText = descendant.Hex();
  const std::string floorText = floor ? floor->Hex() : std::string();
  const GraphOpener opener = [&ws, &ctx] { return commitgraph::openCommitGraph(ctx, ws); };
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  return ancestryReadingGraph(ctx, ancestorText, descendantText, floorText, opener, read);
}

Result<bool> IsAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws, std::string_view ancestor,
                             std::string_view descendant, std::string_view floor) {
  ancestor = ancestry_detail::trimSpace(ancestor);
  descendant = ancestry_detail::trimSpace(descendant);
  if (ancestor.empty() || ancestor == descendant) return true;
  if (descendant.empty()) return false;
  floor = ancestry_detail::trimSpace(floor);
  const GraphOpener opener = [&ws, &ctx] { return commitgraph::openCommitGraph(ctx, ws); };
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  return ancestryReadingGraph(ctx, ancestor, descendant, floor, opener, read);
}

Result<bool> ancestryReadingGraph(const Context& ctx, std::string_view ancestor, std::string_view descendant,
                                  std::string_view floor, const GraphOpener& openGraph, const CommitReader& read) {
  if (read && !ancestor.empty() && !descendant.empty() && (floor.empty() || (floor != ancestor && floor != descendant))) {
    seededCommitReader seeded(read);
    auto c = readCommitByText(read, descendant);
    const bool filesCommit = c && c->Domain == "files";
    seeded.seed(descendant, std::move(c));
    if (filesCommit && openGraph) {
      commitgraph::openedCommitGraph opened = openGraph();
      auto answer = isCommitAncestorAboveWithGraph(ctx, ancestor, descendant, floor, seeded.reader(), opened.graph);
      if (opened.release) opened.release();
      return answer;
    }
    return isCommitAncestorAboveWithGraph(ctx, ancestor, descendant, floor, seeded.reader(), nullptr);
  }
  return isCommitAncestorAboveWithGraph(ctx, ancestor, descendant, floor, read, nullptr);
}

int64_t listedChildGeneration(const Context& ctx, const commitgraph::commitGraph& graph,
                              std::span<const std::string> parents) {
  int64_t largest = 0;
  for (const auto& p : parents) {
    auto entry = lookupCommitText(ctx, graph, p);
    if (!entry) return 0;
    largest = std::max(largest, entry->Generation);
  }
  return largest + 1;
}

Result<std::optional<bool>> listedAncestry(const Context& ctx, std::string_view ancestor, std::string_view descendant,
                                           std::string_view floor, int64_t ancestorGeneration,
                                           const commitgraph::commitGraph& graph) {
  // Commits are numbered in the graph's memo when it has one, so that a walk taking over finds what was learned.
  std::shared_ptr<graphMemo> memo =
      memoOf(std::shared_ptr<commitgraph::commitGraph>(std::shared_ptr<void>(),
                                                       const_cast<commitgraph::commitGraph*>(&graph)));
  const uint32_t ancestorN = memo->number(ancestor);
  const uint32_t floorN = floor.empty() ? commitIDs::none : memo->number(floor);
  std::vector<bool> seen;
  size_t seenCount = 0;
  auto markSeen = [&](uint32_t n) {
    if (n >= seen.size()) seen.resize(memo->size());
    seen[n] = true;
    ++seenCount;
  };
  auto isSeen = [&](uint32_t n) { return n < seen.size() && seen[n]; };
  const uint32_t start = memo->number(descendant);
  markSeen(start);
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    const uint32_t n = stack.back();
    stack.pop_back();
    if (n == ancestorN) return std::optional<bool>(true);
    if (n == floorN) continue;
    auto entry = memo->lookup(ctx, n);
    if (!entry) return std::optional<bool>();
    if (entry->generation <= ancestorGeneration) continue;
    for (uint32_t k = 0; k < entry->parentCount; ++k) {
      const uint32_t parent = entry->parents[k];
      if (isSeen(parent)) continue;
      if (seenCount >= maximumListedAncestry) return std::optional<bool>();
      markSeen(parent);
      stack.push_back(parent);
    }
  }
  return std::optional<bool>(false);
}

Result<bool> isCommitAncestorAboveWithGraph(const Context& ctx, std::string_view ancestor,
                                            std::string_view descendant, std::string_view floor,
                                            const CommitReader& read,
                                            std::shared_ptr<commitgraph::commitGraph> graph) {
  if (!read) return Fail(Error("invalid ancestry query"));
  if (auto err = ctx.Err()) return Fail(*err);
  if (ancestor.empty()) return true;
  if (descendant.empty()) return false;
  if (!floor.empty() && floor == ancestor) return true;

  // The graph-only search and the walk that may follow it ask about the same commits.
  graph = withGraphMemo(std::move(graph));
  seededCommitReader seeded(read);
  int64_t ancestorGeneration = 0;
  bool useGraph = false;
  if (graph && descendant != floor) {
    auto ancestorEntry = lookupCommitText(ctx, *graph, ancestor);
    if (ancestorEntry) {
      ancestorGeneration = ancestorEntry->Generation;
      useGraph = true;
    } else if (lookupCommitText(ctx, *graph, descendant)) {
      // The ancestor is not in the graph yet: the generation it would have there still bounds the search.
      auto c = readCommitByText(read, ancestor);
      if (c) ancestorGeneration = listedChildGeneration(ctx, *graph, c->Parents);
      seeded.seed(ancestor, std::move(c));
      useGraph = true;
    }
  }

  if (ancestorGeneration > 0) {
    auto listed = listedAncestry(ctx, ancestor, descendant, floor, ancestorGeneration, *graph);
    if (!listed) return Fail(listed.error());
    if (listed->has_value()) return **listed;
  }

  HistoryStopPredicate stop;
  if (!floor.empty() || ancestorGeneration > 0) {
    stop = [&, floorID = std::string(floor)](const std::string& id) -> Result<bool> {
      if (!floorID.empty() && id == floorID) return true;
      if (ancestorGeneration > 0 && id != ancestor) {
        auto entry = lookupCommitText(ctx, *graph, id);
        if (entry && entry->Generation <= ancestorGeneration) return true;
      }
      return false;
    };
  }
  const CommitReader walkReader = useGraph ? graphCommitReader(ctx, graph, seeded.reader()) : seeded.reader();
  bool found = false;
  const HistoryVisitor visit = [&](const std::string& id, const commit::SharedCommit&) -> Result<bool> {
    found = id == ancestor;
    return !found;
  };
  auto walked = WalkCommitHistory(ctx, descendant, 0, stop, "", walkReader, visit);
  if (!walked) return Fail(walked.error());
  return found;
}

}  // namespace quillomar::history
