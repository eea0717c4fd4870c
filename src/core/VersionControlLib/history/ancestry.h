// Ancestry tests: whether one commit is an ancestor of another, optionally only above a floor (a commit known to be
// an ancestor of the descendant, below which nothing needs searching). With a commit graph the question is first
// answered from graph rows alone, pruned by generation numbers; when the graph cannot decide, a history walk takes
// over that still takes parents from the graph where it can. Without a graph the walk reads the commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::history {

// The graph-only search gives up once it has seen this many commits.
inline constexpr size_t maximumListedAncestry = 65536;

// Opens a commit graph (or none) with its release function.
using GraphOpener = std::function<commitgraph::openedCommitGraph()>;

// A reader that answers from results already read (failures included) for the seeded ids and reads everything else
// through the underlying reader, so that no commit is read twice. Copies share the seeds.
class seededCommitReader {
 public:
  explicit seededCommitReader(CommitReader underlying);
  // Seeds the result of reading the commit named by `text`.
  void seed(std::string_view text, Result<commit::SharedCommit> result);
  Result<commit::SharedCommit> operator()(const objects::ObjectId& id) const;
  CommitReader reader() const;

 private:
  struct State {
    CommitReader underlying;
    std::unordered_map<objects::ObjectId, Result<commit::SharedCommit>, objects::ObjectIdHash> seeds;
    // Results for text that spells no stored id.
    std::unordered_map<std::string, Result<commit::SharedCommit>> textSeeds;
  };
  std::shared_ptr<State> state_;
};

// A reader that, for a commit the graph knows, gives a commit whose only filled field is its parents from the graph,
// and reads any other commit through `underlying`.
CommitReader graphCommitReader(const Context& ctx, std::shared_ptr<commitgraph::commitGraph> graph,
                               CommitReader underlying);

// Whether `ancestor` is an ancestor of `descendant` (a commit counts as its own ancestor).
Result<bool> IsAncestor(const Context& ctx, const commitgraph::SyncWorkspace& ws, const objects::ObjectId& ancestor,
                        const objects::ObjectId& descendant);
// The same, searching only above `floor` (when given), a commit the caller knows to be an ancestor of the descendant.
Result<bool> IsAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws,
                             const objects::ObjectId& ancestor, const objects::ObjectId& descendant,
                             const std::optional<objects::ObjectId>& floor);
// The same for ids a caller holds as text from a reference update: surrounding white space is ignored, an empty
// ancestor is everyone's, an empty descendant has none, and text that spells no stored id is walked and read as that
// text (the read fails as the store fails such a request).
Result<bool> IsAncestorAbove(const Context& ctx, const commitgraph::SyncWorkspace& ws, std::string_view ancestor,
                             std::string_view descendant, std::string_view floor);

// Reads the descendant once and, for a Doveza commit, opens the graph around isCommitAncestorAboveWithGraph.
Result<bool> ancestryReadingGraph(const Context& ctx, std::string_view ancestor, std::string_view descendant,
                                  std::string_view floor, const GraphOpener& openGraph, const CommitReader& read);
// The test itself; `graph` may be null. "invalid ancestry query" without a reader.
Result<bool> isCommitAncestorAboveWithGraph(const Context& ctx, std::string_view ancestor,
                                            std::string_view descendant, std::string_view floor,
                                            const CommitReader& read,
                                            std::shared_ptr<commitgraph::commitGraph> graph);

// A depth-first search in the graph alone, never below the ancestor's generation: the answer when decided, nothing
// when the graph cannot decide (a commit without a row, or more than maximumListedAncestry commits seen).
Result<std::optional<bool>> listedAncestry(const Context& ctx, std::string_view ancestor, std::string_view descendant,
                                           std::string_view floor, int64_t ancestorGeneration,
                                           const commitgraph::commitGraph& graph);
// The generation a commit with these parents has or would have in the graph: 1 + the largest parent generation, 1
// without parents, 0 when a parent has no row.
int64_t listedChildGeneration(const Context& ctx, const commitgraph::commitGraph& graph,
                              std::span<const std::string> parents);

}  // namespace quillomar::history
