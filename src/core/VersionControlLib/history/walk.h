// History walks: one breadth-first walk backwards from a tip over a Doveza's commits, visiting each reachable commit
// once, with a visitor that can stop it, a predicate that prunes, a bound on the steps and an optional trusted commit
// whose whole history is left out.
//
// Histories can be long, so a walk keeps its frontier (every commit it has discovered, with the processed ones
// marked) in memory only up to 65536 commits and then moves it into a query journal on disk, inside a private
// temporary directory that is removed when the walk ends. The same frontier serves the merge-base search.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/commitids.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::history {

// Known commits a frontier keeps in memory; it moves to disk once it holds more.
inline constexpr size_t maximumInMemoryFrontier = 65536;
inline constexpr int trustedHistoryBatch = 256;
inline constexpr int frontierWalkBatch = 1024;

// Reads one commit by id. A reader over a source keyed by text (a resolver) also reads, by that text, a commit the
// walks name with text that spells no stored id (upper case in an old commit), so that the source answers it in its
// own words as it always did; any other reader never sees such text (see readCommitByText).
class CommitReader {
 public:
  using ByID = std::function<Result<commit::SharedCommit>(const objects::ObjectId& id)>;
  using ByText = std::function<Result<commit::SharedCommit>(std::string_view text)>;

  CommitReader() = default;
  CommitReader(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CommitReader> &&
             std::is_invocable_r_v<Result<commit::SharedCommit>, const F&, const objects::ObjectId&>)
  CommitReader(F read) : byID_(std::move(read)) {}
  // A reader of a source keyed by text: an id is asked as its 64 lower-case digits, other text as it stands.
  static CommitReader OfText(ByText read);
  // This reader, reading text that spells no stored id with `text`.
  CommitReader WithText(ByText text) const;

  explicit operator bool() const { return static_cast<bool>(byID_); }
  Result<commit::SharedCommit> operator()(const objects::ObjectId& id) const { return byID_(id); }
  // The reader of text that spells no stored id; empty for a reader by id only.
  const ByText& textReader() const { return byText_; }

 private:
  ByID byID_;
  ByText byText_;
};
// The reader of a workspace's commits.
CommitReader WorkspaceCommitReader(const Context& ctx, const commitgraph::SyncWorkspace& ws);
// Reads the commit a walk names by text. The walks carry commit ids as the text their commits, graph rows and callers
// hold; that text is parsed here, once per read. Text that spells no stored id goes to the reader's text reader when
// it has one; otherwise it fails as the store fails a request by such text: "object hash mismatch: %s" for an
// upper-case spelling (every stored id is lower case), "invalid object hash" for text that is no id.
Result<commit::SharedCommit> readCommitByText(const CommitReader& read, std::string_view text);
// Receives a commit of the walk, named by the text the commit that led to it holds; answers whether the walk goes
// on. The walk over a text-keyed source names commits as its records do: a parent spelled in upper case is a commit
// of its own there, read by that spelling, so these callbacks take text (see VisitCommitHistory for ids).
using HistoryVisitor = std::function<Result<bool>(const std::string& id, const commit::SharedCommit& c)>;
// Answers whether a commit is to be skipped (neither visited nor followed).
using HistoryStopPredicate = std::function<Result<bool>(const std::string& id)>;
// Given a commit identity, the identities the walk goes on to (for a commit walk, its parents), as text.
using NodeFunc = std::function<Result<std::vector<std::string>>(const std::string& id)>;
// Gives the directory a frontier's journal is created in.
using DirectoryFunc = std::function<Result<std::string>()>;

// Walks the history from `tip` breadth first (first parents first), each commit once. A limit above 0 bounds the
// steps (skipped commits count); `stop` (optional) prunes; a non-empty `trusted` excludes that commit and all its
// ancestors. Returns true when the visitor or the limit stopped the walk, false when the history ran out. Failures:
// "invalid commit history query" (negative limit, no reader or no visitor); "invalid object traversal root" (a tip or
// trusted commit that is not 64 hexadecimal digits); read, predicate, visitor, journal and cancellation failures. The
// failures of closing journals and removing the temporary directory are joined after the walk's own.
Result<bool> WalkCommitHistory(const Context& ctx, std::string_view tip, int limit, const HistoryStopPredicate& stop,
                               std::string_view trusted, const CommitReader& read, const HistoryVisitor& visit);

// Receives a commit of a walk over a workspace's commits with its id; answers whether the walk goes on.
using CommitVisitor = std::function<Result<bool>(const objects::ObjectId& id, const commit::SharedCommit& c)>;

// The walk over a Doveza's own commits, read with the workspace's Commit; a commit whose domain is not "files" fails
// with "history entry is not a Doveza commit". The workspace reads by id alone, so a parent an old commit spells in
// upper case fails its read ("object hash mismatch: %s") before any visit: every visited commit has a stored id.
Result<bool> VisitCommitHistory(const Context& ctx, const commitgraph::SyncWorkspace& ws, const objects::ObjectId& tip,
                                int limit, const CommitVisitor& visit);

// The set of commits a walk has discovered, in discovery order, with how many leading ones are processed; in memory
// up to maximumInMemoryFrontier commits, then in a query journal under the frontier's namespace.
class historyFrontier {
 public:
  historyFrontier(historyFrontier&&) = default;
  historyFrontier& operator=(historyFrontier&&) = default;

  // Processes up to `batch` (1..1024) pending commits with `node`. A failure leaves the frontier as it was. True
  // when every discovered commit is processed.
  Result<bool> step(int batch, const NodeFunc& node);
  // Whether `id` has been processed ("invalid traversal membership request" for an id that is not an identity).
  Result<bool> containsProcessed(std::string_view id);
  // Whether `id` has been discovered; only for a frontier in memory.
  bool knows(std::string_view id) const { return nodes_.contains(id); }
  // Moves the frontier into a fresh query journal; a failure keeps it in memory.
  Status spill();
  Status spillIfInMemory();
  // Closes the journal, if any (the file stays for its directory's removal).
  Status Close();

  bool onDisk() const { return disk_.has_value(); }
  traversal::ObjectTraversal* journal() { return disk_ ? &*disk_ : nullptr; }
  // The discovered commits in discovery order while in memory (empty once on disk).
  const commitIDs& nodes() const { return nodes_; }
  size_t completed() const { return completed_; }

 private:
  friend Result<historyFrontier> newHistoryFrontier(const Context& ctx, DirectoryFunc directory, std::string_view ns,
                                                    std::string_view root);
  historyFrontier(const Context& ctx, DirectoryFunc directory, std::string_view ns, std::string_view root);
  Result<bool> processedOnDisk(std::string_view id);
  void endReading();

  Context ctx_;
  DirectoryFunc directory_;
  std::string namespace_;
  commitIDs nodes_;  // numbered in discovery order: a commit's number is its position
  size_t completed_ = 0;
  std::optional<traversal::ObjectTraversal> disk_;
  // Once a frontier on disk is finished nothing changes its journal any more, and the membership tests that follow
  // (one per commit of another walk) share one read transaction instead of locking the file for each.
  bool finishedOnDisk_ = false;
  std::optional<sqlitepool::Tx> reading_;
};

// A frontier holding only `root`, pending ("invalid object traversal root" unless 64 hexadecimal digits).
Result<historyFrontier> newHistoryFrontier(const Context& ctx, DirectoryFunc directory, std::string_view ns,
                                           std::string_view root);

// Steps the frontier in batches of 1024 until it is finished, calling `afterStep` (optional) after each step.
Status completeFrontierWalk(historyFrontier& frontier, const NodeFunc& node, const std::function<Status()>& afterStep);

// Joins a result's failure (first) with cleanup failures: one failure stays unchanged, several are joined, none
// gives nothing.
std::optional<Error> joinCleanup(std::optional<Error> result, const std::vector<Error>& cleanup);

}  // namespace quillomar::history
