#include "core/VersionControlLib/history/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/VersionControlLib/traversal/querydir.h"
#include "core/base/error.h"

namespace quillomar::history {

namespace walk_detail {

// The internal signal by which a visitor's request to stop leaves the step; never returned to callers.
const Error& errVisitorStopped() {
  static const Error err = NewSentinel("history visitor stopped");
  return err;
}

Status makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Ok();
  const int e = errno;
  if (e == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  }
  return Fail(PathErrno("mkdir", path, e));
}

}  // namespace walk_detail

std::optional<Error> joinCleanup(std::optional<Error> result, const std::vector<Error>& cleanup) {
  std::vector<Error> all;
  if (result) all.push_back(*result);
  all.insert(all.end(), cleanup.begin(), cleanup.end());
  if (all.empty()) return std::nullopt;
  return Join(std::move(all));
}

// ---- historyFrontier ----

historyFrontier::historyFrontier(const Context& ctx, DirectoryFunc directory, std::string_view ns,
                                 std::string_view root)
    : ctx_(ctx), directory_(std::move(directory)), namespace_(ns) {
  nodes_.insert(root);
}

CommitReader WorkspaceCommitReader(const Context& ctx, const commitgraph::SyncWorkspace& ws) {
  return [&ctx, &ws](const objects::ObjectId& id) -> Result<commit::SharedCommit> { return ws.Commit(ctx, id); };
}

CommitReader CommitReader::OfText(ByText read) {
  CommitReader out([read](const objects::ObjectId& id) { return read(id.Hex()); });
  out.byText_ = std::move(read);
  return out;
}

CommitReader CommitReader::WithText(ByText text) const {
  CommitReader out = *this;
  out.byText_ = std::move(text);
  return out;
}

Result<commit::SharedCommit> readCommitByText(const CommitReader& read, std::string_view text) {
  if (auto id = storedCommitID(text)) return read(*id);
  if (read.textReader()) return read.textReader()(text);
  // Not spelled as a stored id: the store's own failure for such a request.
  auto id = objects::ParseObjectIdToRead(text);
  if (!id) return Fail(id.error());
  return read(*id);
}

Result<historyFrontier> newHistoryFrontier(const Context& ctx, DirectoryFunc directory, std::string_view ns,
                                           std::string_view root) {
  if (!traversal::validTraversalID(root)) return Fail(Error("invalid object traversal root"));
  return historyFrontier(ctx, std::move(directory), ns, root);
}

Result<bool> historyFrontier::step(int batch, const NodeFunc& node) {
  if (disk_) {
    endReading();
    if (!node) return Fail(Error("object traversal visitor is required"));
    // The walk carries ids as the text its commits hold, and the journal keeps that text as it is given: each id of
    // the batch is asked in turn, as the journal's per-object step would.
    const traversal::BatchVisitor eachNode =
        [&](const std::vector<std::string>& ids) -> Result<traversal::ReferenceMap> {
      traversal::ReferenceMap out;
      out.reserve(ids.size());
      for (const std::string& id : ids) {
        if (auto err = ctx_.Err()) return Fail(*err);
        auto refs = node(id);
        if (!refs) return Fail(refs.error());
        out.emplace(id, std::move(*refs));
      }
      return out;
    };
    auto progress = disk_->StepBatch(ctx_, batch, eachNode);
    if (!progress) return Fail(progress.error());
    finishedOnDisk_ = progress->Done;
    return progress->Done;
  }
  if (batch < traversal::minimumTraversalBatch || batch > traversal::maximumTraversalBatch || !node) {
    return Fail(Error("invalid object traversal batch"));
  }
  if (auto err = ctx_.Err()) return Fail(*err);

  const size_t end = std::min(completed_ + static_cast<size_t>(batch), nodes_.size());
  std::vector<std::vector<std::string>> answers;
  answers.reserve(end - completed_);
  for (size_t i = completed_; i < end; ++i) {
    if (auto err = ctx_.Err()) return Fail(*err);
    auto refs = node(nodes_[static_cast<uint32_t>(i)]);
    if (!refs) return Fail(refs.error());
    answers.push_back(std::move(*refs));
  }

  // Appending is undone on any failure so that a failed step leaves the frontier exactly as it was.
  const size_t before = nodes_.size();
  const size_t completedBefore = completed_;
  auto undo = [&] {
    nodes_.truncate(before);
    completed_ = completedBefore;
  };
  for (const auto& refs : answers) {
    if (auto err = ctx_.Err()) {
      undo();
      return Fail(*err);
    }
    if (refs.size() > traversal::maximumTraversalReferences) {
      undo();
      return Fail(Error("object references exceed per-object limit"));
    }
    for (const auto& id : refs) {
      if (!traversal::validTraversalID(id)) {
        undo();
        return Fail(Error("invalid object traversal reference"));
      }
      nodes_.insert(id);
    }
  }

  completed_ = end;
  const bool finished = completed_ == nodes_.size();
  if (!finished && nodes_.size() > maximumInMemoryFrontier) {
    if (auto st = spill(); !st) {
      undo();
      return Fail(st.error());
    }
  }
  return finished;
}

Result<bool> historyFrontier::containsProcessed(std::string_view id) {
  if (disk_) {
    if (finishedOnDisk_) return processedOnDisk(id);
    const auto parsed = objects::ParseObjectId(id);
    if (!parsed) return Fail(Error("invalid traversal membership request"));
    return disk_->ContainsProcessed(ctx_, *parsed);
  }
  if (!traversal::validTraversalID(id)) return Fail(Error("invalid traversal membership request"));
  if (auto err = ctx_.Err()) return Fail(*err);
  const uint32_t n = nodes_.find(id);
  return n != commitIDs::none && n < completed_;
}

// The journal's own membership query, inside the read transaction this frontier holds on the journal's connection.
Result<bool> historyFrontier::processedOnDisk(std::string_view id) {
  if (disk_->closed() || !traversal::validTraversalID(id)) return Fail(Error("invalid traversal membership request"));
  if (!reading_) {
    auto tx = disk_->db().BeginTx(ctx_);
    if (!tx) return Fail(tx.error());
    reading_.emplace(std::move(*tx));
  }
  bool found = false;
  QUILLOMAR_TRY(reading_->QueryRowContext(ctx_, "SELECT EXISTS(SELECT 1 FROM traversal_nodes WHERE hash=? AND done=1)",
                                          id)
                    .Scan(found));
  return found;
}

void historyFrontier::endReading() {
  if (reading_) (void)reading_->Rollback();  // nothing was written
  reading_.reset();
}

Status historyFrontier::spill() {
  if (disk_) return Ok();
  auto dir = directory_();
  if (!dir) return Fail(dir.error());
  const std::vector<std::string> frontier = nodes_.strings();
  const std::vector<std::string> roots{frontier.front()};
  auto journal = traversal::openTraversalAt(ctx_, *dir, namespace_, roots, /*persistent=*/false);
  if (!journal) return Fail(journal.error());
  if (auto st = journal->seedQuery(ctx_, frontier, static_cast<int64_t>(completed_)); !st) {
    if (auto closed = journal->Close(); !closed) return Fail(Join({st.error(), closed.error()}));
    return st;
  }
  disk_ = std::move(*journal);
  finishedOnDisk_ = completed_ == frontier.size();
  nodes_.release();
  completed_ = 0;
  return Ok();
}

Status historyFrontier::spillIfInMemory() { return disk_ ? Ok() : spill(); }

Status historyFrontier::Close() {
  if (!disk_) return Ok();
  endReading();
  return disk_->Close();
}

Status completeFrontierWalk(historyFrontier& frontier, const NodeFunc& node,
                            const std::function<Status()>& afterStep) {
  for (;;) {
    auto finished = frontier.step(frontierWalkBatch, node);
    if (!finished) return Fail(finished.error());
    if (afterStep) QUILLOMAR_TRY(afterStep());
    if (*finished) return Ok();
  }
}

// ---- WalkCommitHistory ----

namespace walk_detail {

Result<bool> runWalk(const Context& ctx, traversal::queryDirectory& dir, std::optional<historyFrontier>& trusted,
                     std::optional<historyFrontier>& main, std::string_view tip, int limit,
                     const HistoryStopPredicate& stop, std::string_view trustedTip, const CommitReader& read,
                     const HistoryVisitor& visit) {
  if (!trustedTip.empty()) {
    DirectoryFunc trustedDir = [&dir]() -> Result<std::string> {
      auto base = dir.get();
      if (!base) return base;
      std::string sub = *base + "/trusted";
      QUILLOMAR_TRY(makePrivateDirectory(sub));
      return sub;
    };
    auto f = newHistoryFrontier(ctx, std::move(trustedDir), "trusted-history", trustedTip);
    if (!f) return Fail(f.error());
    trusted.emplace(std::move(*f));
    const NodeFunc parents = [&read](const std::string& id) -> Result<std::vector<std::string>> {
      auto c = readCommitByText(read, id);
      if (!c) return Fail(c.error());
      return std::move(c->Parents);
    };
    for (;;) {
      auto finished = trusted->step(trustedHistoryBatch, parents);
      if (!finished) return Fail(finished.error());
      if (*finished) break;
    }
  }

  auto f = newHistoryFrontier(ctx, [&dir] { return dir.get(); }, "commit-history-query", tip);
  if (!f) return Fail(f.error());
  main.emplace(std::move(*f));

  const NodeFunc node = [&](const std::string& id) -> Result<std::vector<std::string>> {
    if (trusted) {
      auto known = trusted->containsProcessed(id);
      if (!known) return Fail(known.error());
      if (*known) return std::vector<std::string>{};
    }
    if (stop) {
      auto skip = stop(id);
      if (!skip) return Fail(skip.error());
      if (*skip) return std::vector<std::string>{};
    }
    auto c = readCommitByText(read, id);
    if (!c) return Fail(c.error());
    auto goOn = visit(id, *c);
    if (!goOn) return Fail(goOn.error());
    if (!*goOn) return Fail(errVisitorStopped());
    return std::move(c->Parents);
  };

  for (int steps = 0;; ++steps) {
    if (limit > 0 && steps >= limit) return true;
    auto finished = main->step(1, node);
    if (!finished) {
      if (Is(finished.error(), errVisitorStopped())) return true;
      return Fail(finished.error());
    }
    if (*finished) return false;
  }
}

}  // namespace walk_detail

Result<bool> WalkCommitHistory(const Context& ctx, std::string_view tip, int limit, const HistoryStopPredicate& stop,
                               std::string_view trusted, const CommitReader& read, const HistoryVisitor& visit) {
  if (limit < 0 || !read || !visit) return Fail(Error("invalid commit history query"));
  if (auto err = ctx.Err()) return Fail(*err);
  if (tip.empty()) return false;

  traversal::queryDirectory dir(traversal::HistoryQueryDirPrefix);
  std::optional<historyFrontier> trustedFrontier;
  std::optional<historyFrontier> mainFrontier;
  auto result =
      walk_detail::runWalk(ctx, dir, trustedFrontier, mainFrontier, tip, limit, stop, trusted, read, visit);

  std::vector<Error> cleanup;
  if (mainFrontier) {
    if (auto st = mainFrontier->Close(); !st) cleanup.push_back(st.error());
  }
  if (trustedFrontier) {
    if (auto st = trustedFrontier->Close(); !st) cleanup.push_back(st.error());
  }
  if (auto st = dir.Remove(); !st) cleanup.push_back(st.error());
  std::optional<Error> own;
  if (!result) own = result.error();
  if (auto err = joinCleanup(own, cleanup)) return Fail(*err);
  return *result;
}

Result<bool> VisitCommitHistory(const Context& ctx, const commitgraph::SyncWorkspace& ws, const objects::ObjectId& tip,
                                int limit, const CommitVisitor& visit) {
  if (!visit) return Fail(Error("invalid commit history query"));
  const CommitReader read = WorkspaceCommitReader(ctx, ws);
  const HistoryVisitor filesOnly = [&visit](const std::string& id, const commit::SharedCommit& c) -> Result<bool> {
    if (c.Domain != "files") return Fail(Error("history entry is not a Doveza commit"));
    // Read by id through the workspace: the text is a stored id's.
    return visit(objects::ObjectIdOfCheckedText(id), c);
  };
  return WalkCommitHistory(ctx, tip.Hex(), limit, nullptr, "", read, filesOnly);
}

}  // namespace quillomar::history
