#include "core/VersionControlLib/history/walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/VersionControlLib/history/history_testing.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace walk_test {

using history_testing::FakeHistory;
using history_testing::FakeWorkspace;
using history_testing::ID;
using history_testing::OID;

const Context kCtx = Context::Background();

// Points $TMPDIR at a private directory for the length of a test, so that the walk's temporary directories can be
// watched and shown to be gone afterwards.
class TmpDirScope {
 public:
  TmpDirScope() {
    const char* old = ::getenv("TMPDIR");
    if (old) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpDirScope() {
    if (hadOld_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const std::string& path() const { return dir_.path(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }

 private:
  testing::TempDir dir_{"history-walk"};
  std::string old_;
  bool hadOld_ = false;
};

struct Visited {
  std::vector<std::string> ids;
  HistoryVisitor Visitor(int stopAfter = 0) {
    return [this, stopAfter](const std::string& id, const commit::SharedCommit&) -> Result<bool> {
      ids.push_back(id);
      return stopAfter == 0 || static_cast<int>(ids.size()) < stopAfter;
    };
  }
};

TEST(WalkCommitHistory, SingleRootIsVisitedOnce) {
  FakeHistory h;
  h.Add(ID(1), {});
  Visited v;
  auto r = WalkCommitHistory(kCtx, ID(1), 0, nullptr, "", h.Reader(), v.Visitor());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(v.ids, std::vector<std::string>{ID(1)});
}

TEST(WalkCommitHistory, VisitorStopAtFirstCommitReadsNoParent) {
  FakeHistory h;
  h.Line(1, 5);
  Visited v;
  auto r = WalkCommitHistory(kCtx, ID(5), 0, nullptr, "", h.Reader(), v.Visitor(1));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(v.ids, std::vector<std::string>{ID(5)});
  EXPECT_EQ(h.reads.count(ID(4)), 0u);
}

TEST(WalkCommitHistory, LimitStopsOnlyALongerHistory) {
  struct Case {
    int length;
    bool wantStopped;
  };
  for (const Case& c : {Case{10, true}, Case{3, false}}) {
    FakeHistory h;
    h.Line(1, c.length);
    Visited v;
    auto r = WalkCommitHistory(kCtx, ID(c.length), 3, nullptr, "", h.Reader(), v.Visitor());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.wantStopped) << "length " << c.length;
    EXPECT_EQ(v.ids.size(), 3u) << "length " << c.length;
  }
}

TEST(WalkCommitHistory, MergeIsBreadthFirstFirstParentFirstEachOnce) {
  // 1 <- 2 <- 3 (first parent line), 1 <- 4 (second parent line), 5 merges 3 and 4.
  FakeHistory h;
  h.Add(ID(1), {});
  h.Add(ID(2), {ID(1)});
  h.Add(ID(3), {ID(2)});
  h.Add(ID(4), {ID(1)});
  h.Add(ID(5), {ID(3), ID(4)});
  Visited v;
  auto r = WalkCommitHistory(kCtx, ID(5), 0, nullptr, "", h.Reader(), v.Visitor());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(v.ids, (std::vector<std::string>{ID(5), ID(3), ID(4), ID(2), ID(1)}));
  EXPECT_EQ(h.reads[ID(1)], 1);
}

TEST(WalkCommitHistory, TrustedHistoryAndPrunedCommitsAreLeftOut) {
  // A line 1..6 with a side branch 7 off 2, merged by 8 (parents 6, 7). Trusting 4 leaves out 1..4.
  FakeHistory h;
  h.Line(1, 6);
  h.Add(ID(7), {ID(2)});
  h.Add(ID(8), {ID(6), ID(7)});
  Visited v;
  auto r = WalkCommitHistory(kCtx, ID(8), 0, nullptr, ID(4), h.Reader(), v.Visitor());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(v.ids, (std::vector<std::string>{ID(8), ID(6), ID(7), ID(5)}));

  // A stop predicate skips a commit and everything only reachable through it; skipped commits count as steps.
  Visited pruned;
  const HistoryStopPredicate skip6 = [](const std::string& id) -> Result<bool> { return id == ID(6); };
  r = WalkCommitHistory(kCtx, ID(8), 0, skip6, "", h.Reader(), pruned.Visitor());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pruned.ids, (std::vector<std::string>{ID(8), ID(7), ID(2), ID(1)}));
  Visited limited;
  r = WalkCommitHistory(kCtx, ID(8), 3, skip6, "", h.Reader(), limited.Visitor());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(limited.ids, (std::vector<std::string>{ID(8), ID(7)}));
}

TEST(WalkCommitHistory, ArgumentsAndFailures) {
  TmpDirScope tmp;
  FakeHistory h;
  h.Line(1, 4);
  h.failures[ID(2)] = Error("read exploded");
  Visited v;
  const auto visitor = v.Visitor();
  struct Case {
    const char* name;
    std::string tip;
    int limit;
    std::string trusted;
    bool withReader;
    std::string want;
  };
  const Case cases[] = {
      {"negative limit", ID(4), -1, "", true, "invalid commit history query"},
      {"no reader", ID(4), 0, "", false, "invalid commit history query"},
      {"short tip", ID(4).substr(1), 0, "", true, "invalid object traversal root"},
      {"short trusted", ID(4), 0, "abc", true, "invalid object traversal root"},
      {"read failure", ID(4), 0, "", true, "read exploded"},
      {"trusted read failure", ID(4), 0, ID(3), true, "read exploded"},
  };
  for (const Case& c : cases) {
    auto r = WalkCommitHistory(kCtx, c.tip, c.limit, nullptr, c.trusted, c.withReader ? h.Reader() : nullptr,
                               visitor);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_TRUE(tmp.Entries().empty()) << c.name;
  }

  auto visitorFails = [](const std::string&, const commit::SharedCommit&) -> Result<bool> {
    return Fail(Error("visitor exploded"));
  };
  auto r = WalkCommitHistory(kCtx, ID(4), 0, nullptr, "", h.Reader(), visitorFails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "visitor exploded");

  // An empty tip visits nothing and succeeds.
  v.ids.clear();
  r = WalkCommitHistory(kCtx, "", 0, nullptr, "", h.Reader(), visitor);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(v.ids.empty());

  auto [cancelled, cancel] = WithCancel(kCtx);
  cancel();
  r = WalkCommitHistory(cancelled, ID(4), 0, nullptr, "", h.Reader(), visitor);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
}

// Every stored id is lower case. A parent an old commit spells in upper case names the same digits but no stored
// object: the walk reaches it as a commit of its own and fails reading it, unless it ends or skips it first.
TEST(WalkCommitHistory, UpperCaseSpellingsAreReadAsNoStoredObject) {
  TmpDirScope tmp;
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  FakeHistory h;
  h.Add(lower, {});
  h.Add(ID(2), {upper});
  h.Add(ID(3), {ID(2), lower});
  FakeWorkspace ws(h);
  const CommitReader read = WorkspaceCommitReader(kCtx, ws);
  const HistoryStopPredicate skipUpper = [&](const std::string& id) -> Result<bool> { return id == upper; };
  struct Case {
    const char* name;
    std::string tip;
    int limit;
    bool skip;
    std::vector<std::string> visited;
    std::string want;  // empty: the walk succeeds
  };
  const Case cases[] = {
      {"reached", ID(3), 0, false, {ID(3), ID(2), lower}, "object hash mismatch: " + upper},
      {"limit ends the walk first", ID(3), 3, false, {ID(3), ID(2), lower}, ""},
      {"skipped by the predicate", ID(3), 0, true, {ID(3), ID(2), lower}, ""},
      {"upper-case tip", upper, 0, false, {}, "object hash mismatch: " + upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Visited v;
    auto r = WalkCommitHistory(kCtx, c.tip, c.limit, c.skip ? skipUpper : nullptr, "", read, v.Visitor());
    EXPECT_EQ(v.ids, c.visited);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_TRUE(tmp.Entries().empty());
  }
  // The store was never asked for the upper-case text.
  EXPECT_FALSE(h.reads.contains(upper));

  // A source keyed by text is asked by that text and answers in its own words.
  const Error notHere("no commit under that spelling");
  h.failures[upper] = notHere;
  Visited v;
  auto r = WalkCommitHistory(kCtx, ID(3), 0, nullptr, "", h.Reader(), v.Visitor());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), notHere));
  EXPECT_EQ(h.reads[upper], 1);
}

TEST(WalkCommitHistory, LongHistorySpillsToAJournalAndRemovesItsDirectory) {
  TmpDirScope tmp;
  constexpr int kLength = 70000;
  FakeHistory h;
  h.Line(1, kLength);
  // A trusted commit deep enough for the trusted frontier to move to disk as well.
  const std::string trusted = ID(66000);
  h.Add(ID(kLength + 1), {ID(kLength)});
  int visited = 0;
  bool sawJournal = false;
  const HistoryVisitor count = [&](const std::string&, const commit::SharedCommit&) -> Result<bool> {
    if (++visited == 3000) {
      // The trusted frontier (66000 commits) is on disk by now; the main one follows later.
      for (const auto& name : tmp.Entries()) {
        if (name.starts_with("quillomar-history-query-")) {
          sawJournal = std::filesystem::exists(tmp.path() + "/" + name + "/trusted");
        }
      }
    }
    return true;
  };
  auto r = WalkCommitHistory(kCtx, ID(kLength + 1), 0, nullptr, trusted, h.Reader(), count);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(visited, kLength + 1 - 66000);
  EXPECT_TRUE(sawJournal);
  EXPECT_TRUE(tmp.Entries().empty());

  // The main frontier itself past 65536 commits.
  visited = 0;
  r = WalkCommitHistory(kCtx, ID(kLength), 0, nullptr, "", h.Reader(), count);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(visited, kLength);
  EXPECT_EQ(h.reads[ID(1)], 2);  // once by the trusted walk above, once here
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(HistoryFrontier, FailedStepChangesNothingAndSpillKeepsProcessedMarks) {
  testing::TempDir dir("history-frontier");
  auto f = newHistoryFrontier(kCtx, [&dir]() -> Result<std::string> { return dir.path(); }, "left", ID(1));
  ASSERT_TRUE(f);
  const NodeFunc bad = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{ID(2), "not-an-id"};
  };
  auto r = f->step(1, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid object traversal reference");
  EXPECT_EQ(f->nodes().strings(), std::vector<std::string>{ID(1)});
  EXPECT_EQ(f->completed(), 0u);
  EXPECT_EQ(f->step(0, bad).error().Message(), "invalid object traversal batch");

  // 1 -> 2, 3; 2 -> 4; 3 -> 4.
  const NodeFunc parents = [](const std::string& id) -> Result<std::vector<std::string>> {
    if (id == ID(1)) return std::vector<std::string>{ID(2), ID(3)};
    if (id == ID(2) || id == ID(3)) return std::vector<std::string>{ID(4)};
    return std::vector<std::string>{};
  };
  r = f->step(2, parents);  // only 1 is pending
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f->nodes().strings(), (std::vector<std::string>{ID(1), ID(2), ID(3)}));
  ASSERT_TRUE(f->step(1, parents));
  ASSERT_TRUE(f->spill());
  ASSERT_TRUE(f->onDisk());
  for (auto [id, want] : {std::pair{1, true}, {2, true}, {3, false}, {4, false}}) {
    auto has = f->containsProcessed(ID(id));
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, want) << id;
  }
  ASSERT_TRUE(completeFrontierWalk(*f, parents, nullptr));
  // Finished on disk: the tests share one read of the journal, which the journal's own operations still get past.
  for (auto [id, want] : {std::pair{4, true}, {1, true}, {5, false}}) {
    auto has = f->containsProcessed(ID(id));
    ASSERT_TRUE(has) << has.error().Message();
    EXPECT_EQ(*has, want) << id;
  }
  EXPECT_EQ(f->containsProcessed("not-an-id").error().Message(), "invalid traversal membership request");
  auto again = f->step(1, parents);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(*f->containsProcessed(ID(3)));
  // Another connection reads the journal meanwhile, as the merge-base search's final comparison does.
  auto other = sqlitepool::OpenDirect(kCtx, "file:" + sqlitepool::URIPath(f->journal()->path()) + "?mode=ro");
  ASSERT_TRUE(other) << other.error().Message();
  int64_t done = 0;
  ASSERT_TRUE(other->QueryRowContext(kCtx, "SELECT COUNT(*) FROM traversal_nodes WHERE done=1").Scan(done));
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(other->Close());
  EXPECT_TRUE(f->Close());
}

TEST(VisitCommitHistory, RefusesDefinitionCommits) {
  FakeHistory h;
  h.Add(ID(1), {}, "notes");
  h.Add(ID(2), {ID(1)});
  FakeWorkspace ws(h);
  std::vector<std::string> ids;
  const CommitVisitor visitor = [&ids](const objects::ObjectId& id, const commit::SharedCommit&) -> Result<bool> {
    ids.push_back(id.Hex());
    return true;
  };
  auto r = VisitCommitHistory(kCtx, ws, OID(2), 200, visitor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "history entry is not a Doveza commit");
  EXPECT_EQ(ids, std::vector<std::string>{ID(2)});
  EXPECT_EQ(VisitCommitHistory(kCtx, ws, OID(2), 0, nullptr).error().Message(), "invalid commit history query");
}

// The workspace reads by id alone: an upper-case parent is read as no stored object, and the visitor only ever sees
// stored ids.
TEST(VisitCommitHistory, UpperCaseParentFailsBeforeAnyVisit) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  FakeHistory h;
  h.Add(lower, {});
  h.Add(ID(2), {upper});
  h.Add(ID(3), {ID(2), lower});
  FakeWorkspace ws(h);
  std::vector<std::string> ids;
  const CommitVisitor visitor = [&ids](const objects::ObjectId& id, const commit::SharedCommit&) -> Result<bool> {
    ids.push_back(id.Hex());
    return true;
  };
  auto r = VisitCommitHistory(kCtx, ws, OID(3), 0, visitor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "object hash mismatch: " + upper);
  EXPECT_EQ(ids, (std::vector<std::string>{ID(3), ID(2), lower}));
  EXPECT_FALSE(h.reads.contains(upper));
}

}  // namespace walk_test
}  // namespace quillomar::history
