// Small in-memory commit histories for the tests of the history walks, ancestry tests and merge bases: commits held
// in a table, a reader that counts its reads, and a sync workspace over that table with an optional commit graph.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/base/error.h"

namespace quillomar::history::history_testing {

// The identity of commit n: 64 hexadecimal digits.
inline std::string ID(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}
inline objects::ObjectId OID(int n) { return objects::ObjectIdOfCheckedText(ID(n)); }

struct FakeHistory {
  std::map<std::string, commit::SharedCommit> commits;
  std::map<std::string, Error> failures;  // reads of these ids fail
  mutable std::map<std::string, int> reads;

  void Add(const std::string& id, std::vector<std::string> parents, std::string domain = "files") {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = std::move(domain);
    c.Parents = std::move(parents);
    c.Operation = "save";
    commits[id] = std::move(c);
  }
  // A line of commits first..last, each the child of the one before (first has `below` as parent, if given).
  void Line(int first, int last, const std::string& below = "") {
    for (int i = first; i <= last; ++i) {
      std::vector<std::string> parents;
      if (i > first) parents.push_back(ID(i - 1));
      else if (!below.empty()) parents.push_back(below);
      Add(ID(i), parents);
    }
  }
  Result<commit::SharedCommit> Read(const std::string& id) const {
    ++reads[id];
    if (auto it = failures.find(id); it != failures.end()) return Fail(it->second);
    auto it = commits.find(id);
    if (it == commits.end()) return Fail(Errorf("object %s: %w", id, ErrNotExist()));
    return it->second;
  }
  // Commits are kept by text, so the reader reads by text, as a resolver of another store does.
  CommitReader Reader() const {
    return CommitReader::OfText([this](std::string_view id) { return Read(std::string(id)); });
  }
  int TotalReads() const {
    int n = 0;
    for (const auto& [id, count] : reads) n += count;
    return n;
  }
};

class FakeWorkspace final : public commitgraph::SyncWorkspace {
 public:
  explicit FakeWorkspace(const FakeHistory& history, std::string versionIndexDB = "") : history_(history) {
    layout_.VersionIndexDB = std::move(versionIndexDB);
  }
  const layout::StorageLayout& Layout() const override { return layout_; }
  Result<commit::SharedCommit> Commit(const Context&, const objects::ObjectId& id) const override {
    return history_.Read(id.Hex());
  }
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context&, std::span<const objects::ObjectId>) const override {
    return Fail(Error("not used"));
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context&, const objects::ObjectId&) const override {
    return Fail(Error("not used"));
  }

 private:
  const FakeHistory& history_;
  layout::StorageLayout layout_;
};

}  // namespace quillomar::history::history_testing

#include "core/VersionControlLib/commitgraph/commitgraph_testing.h"

namespace quillomar::history::history_testing {

// A test repository database whose commit graph lists the given commits of `history` (parents before children, in
// the order given).
inline Result<sqlitepool::DB> GraphDB(const std::string& path, const FakeHistory& history,
                                      const std::vector<std::string>& ids) {
  const Context ctx = Context::Background();
  auto db = commitgraph::commitgraph_testing::OpenTestRepositoryDB(ctx, path);
  if (!db) return db;
  for (const auto& id : ids) {
    QUILLOMAR_TRY(commitgraph::rebuildCommitGraphEntry(ctx, *db, id, history.commits.at(id).Parents));
  }
  return db;
}

// A commit graph in memory with rows for the listed commits of a history (generations computed as the table does),
// counting the lookups it answers.
class MemoryGraph final : public commitgraph::commitGraph {
 public:
  MemoryGraph(const FakeHistory& h, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      const auto& parents = h.commits.at(id).Parents;
      int64_t gen = 0;
      commitgraph::commitGraphEntry row;
      for (const auto& p : parents) {
        row.Parents.push_back(objects::ObjectIdOfCheckedText(p));
        gen = std::max(gen, rows_.at(p).Generation);
      }
      row.Generation = gen + 1;
      rows_[id] = std::move(row);
    }
  }
  std::optional<commitgraph::commitGraphEntry> LookupCommit(const Context&,
                                                            const objects::ObjectId& id) const override {
    ++lookups;
    auto it = rows_.find(id.Hex());
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  mutable int lookups = 0;

 private:
  // Keyed by text: the ids of these histories differ only in their last bytes, which ObjectIdHash does not look at.
  std::unordered_map<std::string, commitgraph::commitGraphEntry> rows_;
};

}  // namespace quillomar::history::history_testing
