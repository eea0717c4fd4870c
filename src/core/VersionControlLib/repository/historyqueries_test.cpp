#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/filerows.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace historyqueries_test {

const Context& bg = Context::Background();

// The failure's message, or "<ok>" when the call succeeded.
template <class R>
std::string Msg(const R& r) {
  return r ? "<ok>" : r.error().Message();
}

// A commit row; created_at orders the history, restorable decides whether Saves see it.
struct commitRow {
  std::string id;
  std::string parent;
  std::string createdAt;
  std::string kind = "user_commit";
  bool restorable = true;
  std::string rowsCommit;  // file_rows_commit_id
  std::string rowsBase;    // file_rows_base_id
  std::string message;
};

// A file_versions row; its id is "<commit>:<path>" unless given.
struct fileRow {
  std::string commit;
  std::string path;
  std::string content;
  std::string manifest;
  bool directory = false;
  bool deleted = false;
  std::string metadata;
  std::string id;
};

struct changeRow {
  std::string commit;
  std::string type;
  std::string path;
  std::string oldPath;
  std::string oldVersion;
  std::string newVersion;
  std::string oldHash;
  std::string newHash;
};

class HistoryQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OpenRepositoryWithMode(bg, dir_.Path("doc"), dir_.Path("home"), "controlled");
    ASSERT_TRUE(r) << r.error().Message();
    repo_ = std::move(*r);
  }
  void TearDown() override {
    (void)repo_.Close();
    sqlitepool::CloseUnder(dir_.Path(""));
  }

  void Exec(std::string_view sql, const std::vector<sqlitepool::Arg>& args) {
    auto done = repo_.db.ExecArgs(bg, sql, args);
    ASSERT_TRUE(done) << done.error().Message() << "\n" << sql;
  }
  // Tests name their commits; the rows hold an id for each name (the SHA-256 of the name, or the name itself when
  // it is already 64 hexadecimal digits), as every commits row of a real projection does.
  std::string H(std::string_view name) {
    std::string hex = name.size() == 64 ? std::string(name) : Sha256Hex(name);
    names_.emplace(hex, std::string(name));
    return hex;
  }
  objects::ObjectId Id(std::string_view name) { return *objects::ParseObjectId(H(name)); }
  // The name a commit id was made from.
  std::string N(const objects::ObjectId& id) const {
    auto it = names_.find(id.Hex());
    return it == names_.end() ? id.Hex() : it->second;
  }
  std::string N(const std::optional<objects::ObjectId>& id) const { return id ? N(*id) : ""; }
  std::string OptH(const std::string& name) { return name.empty() ? "" : H(name); }

  void Commit(std::string id, std::string parent, std::string createdAt, std::string kind = "user_commit",
              bool restorable = true, std::string rowsCommit = "", std::string rowsBase = "",
              std::string message = "") {
    const commitRow c{H(id),      OptH(parent),     std::move(createdAt), std::move(kind),
                      restorable, OptH(rowsCommit), OptH(rowsBase),       std::move(message)};
    Exec("INSERT INTO commits (id, parent_id, mode, kind, message, created_at, restorable, file_rows_commit_id, "
         "file_rows_base_id) VALUES (?, ?, 'controlled', ?, ?, ?, ?, ?, ?)",
         {c.id, c.parent.empty() ? sqlitepool::Arg() : sqlitepool::Arg(c.parent), c.kind,
          c.message.empty() ? sqlitepool::Arg() : sqlitepool::Arg(c.message), c.createdAt, c.restorable,
          c.rowsCommit.empty() ? sqlitepool::Arg() : sqlitepool::Arg(c.rowsCommit),
          c.rowsBase.empty() ? sqlitepool::Arg() : sqlitepool::Arg(c.rowsBase)});
  }
  std::string Row(std::string commit, std::string path, std::string content = "", std::string manifest = "",
                  bool directory = false, bool deleted = false, std::string metadata = "") {
    const fileRow f{std::move(commit), std::move(path), std::move(content), std::move(manifest),
                    directory,         deleted,         std::move(metadata), ""};
    std::string id = f.id.empty() ? f.commit + ":" + f.path : f.id;
    std::string key = f.path;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Exec("INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, content_hash, "
         "manifest_hash, is_deleted, is_binary, entry_type, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
         {id, H(f.commit), f.path, key, f.directory ? "Doveza" : "Text", static_cast<int64_t>(f.content.size()),
          f.content.empty() ? sqlitepool::Arg() : sqlitepool::Arg(f.content),
          f.manifest.empty() ? sqlitepool::Arg() : sqlitepool::Arg(f.manifest), f.deleted,
          f.directory ? "directory" : "file", f.metadata});
    return id;
  }
  void Change(const changeRow& e) {
    static int n = 0;
    auto opt = [](const std::string& s) { return s.empty() ? sqlitepool::Arg() : sqlitepool::Arg(s); };
    Exec("INSERT INTO change_events (id, commit_id, path, old_path, change_type, old_file_version_id, "
         "new_file_version_id, old_content_hash, new_content_hash, size_delta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
         {"e" + std::to_string(++n), H(e.commit), e.path, opt(e.oldPath), e.type, opt(e.oldVersion), opt(e.newVersion),
          opt(e.oldHash), opt(e.newHash)});
  }
  void Ref(std::string_view name, std::string_view commit) {
    Exec("INSERT OR REPLACE INTO refs (name, commit_id, updated_at) VALUES (?, ?, '2025-01-01T00:00:00.000000000Z')",
         {name, H(commit)});
  }
  // Three commits a (oldest) <- b <- c, one second apart.
  void Chain() {
    Commit("a", "", "2025-01-01T00:00:01.000000000Z");
    Commit("b", "a", "2025-01-01T00:00:02.000000000Z");
    Commit("c", "b", "2025-01-01T00:00:03.000000000Z");
  }

  std::vector<std::string> Ids(const std::vector<HistoryEntry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(N(e.ID));
    return out;
  }
  static std::vector<std::string> Paths(const std::vector<filetree::FileVersion>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Path);
    return out;
  }

  testing::TempDir dir_;
  Repository repo_;
  std::map<std::string, std::string> names_;  // commit id -> the name it was made from
};

TEST_F(HistoryQueriesTest, HistoryPagesWalkKeysetOrderAndRefuseBadCursors) {
  auto empty = ListHistoryPage(bg, repo_, "", 2);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->next, "");
  EXPECT_EQ(Msg(ListHistoryPage(bg, repo_, "", 0)), "history page size must be positive");

  for (const char* cursor : {"x", "|5", "2025|0", "2025|-3", "2025|abc", "2025|", "2025|5x",
                             "2025|99999999999999999999"}) {
    auto bad = ListHistoryPage(bg, repo_, cursor, 2);
    ASSERT_FALSE(bad) << cursor;
    EXPECT_EQ(bad.error().Message(), "invalid history cursor") << cursor;
  }

  Chain();
  // Same time as c, inserted later: the larger rowid comes first.
  Commit("d", "c", "2025-01-01T00:00:03.000000000Z");
  auto all = ListHistoryPage(bg, repo_, "", 4);
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(all->entries), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(all->next, "");

  auto first = ListHistoryPage(bg, repo_, "", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(first->entries), std::vector<std::string>{"d"});
  EXPECT_EQ(first->next, "2025-01-01T00:00:03.000000000Z|4");
  auto second = ListHistoryPage(bg, repo_, first->next, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(second->entries), (std::vector<std::string>{"c", "b"}));
  auto third = ListHistoryPage(bg, repo_, second->next, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(Ids(third->entries), std::vector<std::string>{"a"});
  EXPECT_EQ(third->next, "");

  auto listed = ListHistory(bg, repo_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4u);
}

TEST_F(HistoryQueriesTest, PagesThroughAHeadHideCommitsProjectedAfterIt) {
  Chain();
  // Projected after b, but older than every commit.
  Commit("late", "", "2024-06-01T00:00:00.000000000Z");
  auto page = ListHistoryPageThrough(bg, repo_, Id("b"), "", 10);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Ids(page->entries), (std::vector<std::string>{"b", "a"}));
  auto none = ListHistoryPageThrough(bg, repo_, std::nullopt, "", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(Msg(ListHistoryPageThrough(bg, repo_, Id("zz"), "", 10)), "history head " + H("zz") + " is not recorded");
}

TEST_F(HistoryQueriesTest, EntryCountsFileChangesByTypeAndDirectoriesOnlyInTotal) {
  Commit("a", "", "2025-01-01T00:00:01.000000000Z", "user_commit", true, "", "", "first");
  Change({"a", "added", "x.txt", "", "", "", "", "h1"});
  Change({"a", "added", "dir", "", "", "", "", ""});
  Change({"a", "modified", "y.txt", "", "", "", "h2", "h3"});
  Change({"a", "deleted", "z.txt", "", "", "", "h4", ""});
  Change({"a", "renamed", "n.txt", "o.txt", "", "", "h5", "h5"});
  auto e = LookupHistoryEntry(bg, repo_, Id("a"));
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_TRUE(*e);
  EXPECT_EQ((*e)->Message, "first");
  EXPECT_EQ((*e)->ParentID, std::nullopt);
  EXPECT_TRUE((*e)->Restorable);
  EXPECT_EQ((*e)->ChangedFileCount, 5);
  EXPECT_EQ((*e)->AddedFileCount, 1);
  EXPECT_EQ((*e)->ModifiedFileCount, 1);
  EXPECT_EQ((*e)->DeletedFileCount, 1);
  EXPECT_EQ((*e)->RenamedFileCount, 1);
  auto missing = LookupHistoryEntry(bg, repo_, Id("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto latest = LatestChangedCommitID(bg, repo_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(N(*latest), "a");
}

TEST_F(HistoryQueriesTest, FileRowsResolveAliasesAndDeltasThroughTheView) {
  Commit("base", "", "2025-01-01T00:00:01.000000000Z");
  Row("base", "a.txt", "h1");
  Row("base", "b.txt", "h2");
  Row("base", "docs", "", "", true);
  // The delta changes a.txt and removes b.txt against the base; the alias reuses the delta's rows.
  Commit("delta", "base", "2025-01-01T00:00:02.000000000Z", "user_commit", true, "", "base");
  Row("delta", "a.txt", "h9");
  Row("delta", "b.txt", "h2", "", false, true);
  Commit("alias", "delta", "2025-01-01T00:00:03.000000000Z", "user_commit", true, "delta");

  for (const char* commit : {"delta", "alias"}) {
    auto rows = fileVersionsForCommit(bg, repo_, Id(commit));
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 2u) << commit;
    EXPECT_EQ(rows->at("a.txt").ContentHash, "h9");
    EXPECT_TRUE(rows->at("docs").IsDirectory);
  }
  auto files = FilesAtCommit(bg, repo_, Id("alias"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "a.txt");
  EXPECT_EQ((*files)[0].Kind, "file");

  auto objects = FileObjectsAtCommit(bg, repo_, Id("base"));
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->size(), 2u);

  auto version = FileVersionAtCommit(bg, repo_, Id("delta"), "A.TXT");
  ASSERT_TRUE(version) << version.error().Message();
  ASSERT_TRUE(*version);
  EXPECT_EQ((*version)->ID, "delta:a.txt");
  auto gone = FileVersionAtCommit(bg, repo_, Id("delta"), "b.txt");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  auto page = FilesPageAtCommit(bg, repo_, Id("base"), 1, 5);
  ASSERT_TRUE(page);
  EXPECT_EQ(Paths(*page), (std::vector<std::string>{"b.txt", "docs"}));

  const std::vector<std::pair<std::string, std::string>> failures = {
      {Msg(FilesAtCommit(bg, repo_, Id("nope"))),
       "file commit " + H("nope") + " is not available in the repository projection"},
      {Msg(FileObjectsAtCommit(bg, repo_, Id("nope"))),
       "file commit " + H("nope") + " is not available in the repository projection"},
      {Msg(FileVersionAtCommit(bg, repo_, Id("base"), " ")), "commit and file path are required"},
      {Msg(FileVersionAtCommit(bg, repo_, Id("nope"), "a")),
       "file commit " + H("nope") + " is not available in the repository projection"},
      {Msg(FilesPageAtCommit(bg, repo_, Id("base"), -1, 5)), "invalid file page"},
      {Msg(FilesPageAtCommit(bg, repo_, Id("base"), 0, 0)), "invalid file page"},
      {Msg(FilesPageAtCommit(bg, repo_, Id("nope"), 0, 5)), "file commit is unavailable in the repository projection"},
  };
  for (const auto& [got, message] : failures) EXPECT_EQ(got, message);
  // Only the file rows read carries the recognisable error; callers import the commit and read again.
  EXPECT_TRUE(Is(fileVersionsForCommit(bg, repo_, Id("nope")).error(), errNotInRepositoryProjection()));
  EXPECT_EQ(Msg(fileVersionsForCommit(bg, repo_, Id("nope"))),
            "file commit " + H("nope") + " is not available in the repository projection");
  // Text held by a caller names a row only as the 64 lower-case digits the rows are keyed with.
  std::string upper = H("delta");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& text : {std::string("nope"), upper, std::string(" ") + H("delta")}) {
    auto id = projectedCommitID(text);
    ASSERT_FALSE(id) << text;
    EXPECT_TRUE(Is(id.error(), errNotInRepositoryProjection())) << text;
    EXPECT_EQ(id.error().Message(), "file commit " + text + " is not available in the repository projection");
  }
  auto parsed = projectedCommitID(H("delta"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Id("delta"));
  EXPECT_FALSE(Is(FileVersionAtCommit(bg, repo_, Id("nope"), "a").error(), errNotInRepositoryProjection()));
}

TEST_F(HistoryQueriesTest, FilesUnderADirectoryStayInsideItsKeyRange) {
  Commit("c", "", "2025-01-01T00:00:01.000000000Z");
  for (const char* p : {"a.txt", "a/x", "a/y/z", "ab/y", "b"}) Row("c", p, "h");
  Row("c", "a/y", "", "", true);

  auto under = FilesUnderAtCommit(bg, repo_, Id("c"), "/a/", "", 0);
  ASSERT_TRUE(under) << under.error().Message();
  EXPECT_EQ(Paths(*under), (std::vector<std::string>{"a/x", "a/y/z"}));
  auto after = FilesUnderAtCommit(bg, repo_, Id("c"), "a", "a/x", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(Paths(*after), std::vector<std::string>{"a/y/z"});
  // A cursor before the range is ignored.
  auto early = FilesUnderAtCommit(bg, repo_, Id("c"), "a", "0", 1);
  ASSERT_TRUE(early);
  EXPECT_EQ(Paths(*early), std::vector<std::string>{"a/x"});
  auto all = FilesUnderAtCommit(bg, repo_, Id("c"), ".", "", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);

  EXPECT_EQ(Msg(NamedFilesInAtCommit(bg, repo_, Id("x"), "a", "", "", 0)),
            "file commit " + H("x") + " is not available in the repository projection");
}

TEST_F(HistoryQueriesTest, NamedFilesCountCharactersAndOrderBytes) {
  Commit("c", "", "2025-01-01T00:00:01.000000000Z");
  for (const char* p : {"docs/b.json", "docs/a.json", "docs/sub/b.json", "docs/c.JSON", "docs/.json",
                        "docs/Z.json", "docs/\xC3\xA9.json", "docs.json"}) {
    Row("c", p, "h");
  }
  // A directory whose name is six bytes but three characters: the direct-children test counts characters, or the
  // slash of "s/" would be skipped.
  for (const char* p : {"\xC3\xA9\xC3\xA9\xC3\xA9/a.json", "\xC3\xA9\xC3\xA9\xC3\xA9/s/b.json"}) Row("c", p, "h");

  auto named = NamedFilesInAtCommit(bg, repo_, Id("c"), "docs", ".json", "", 0);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(Paths(*named),
            (std::vector<std::string>{"docs/Z.json", "docs/a.json", "docs/b.json", "docs/\xC3\xA9.json"}));
  auto paged = NamedFilesInAtCommit(bg, repo_, Id("c"), "docs", ".json", "a", 2);
  ASSERT_TRUE(paged);
  EXPECT_EQ(Paths(*paged), (std::vector<std::string>{"docs/b.json", "docs/\xC3\xA9.json"}));
  auto accented = NamedFilesInAtCommit(bg, repo_, Id("c"), "\xC3\xA9\xC3\xA9\xC3\xA9", ".json", "", 0);
  ASSERT_TRUE(accented);
  EXPECT_EQ(Paths(*accented), std::vector<std::string>{"\xC3\xA9\xC3\xA9\xC3\xA9/a.json"});
}

TEST_F(HistoryQueriesTest, ChangesTakeTypeAndTimeFromTheirVersionRows) {
  Commit("a", "", "2025-01-01T00:00:01.000000000Z");
  const std::string oldRow = Row("a", "old.md", "h1");
  Commit("b", "a", "2025-01-01T00:00:02.000000000Z");
  const std::string newRow = Row("b", "new.md", "h1");
  Change({"b", "renamed", "new.md", "old.md", oldRow, newRow, "h1", "h1"});
  Change({"b", "deleted", "gone.md", "", oldRow, "", "h1", ""});
  Change({"b", "added", "lost.md", "", "", "", "", "h2"});
  auto changes = ListChanges(bg, repo_, Id("b"));
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].ChangeType, "added");
  EXPECT_EQ((*changes)[0].FileType, "File");
  EXPECT_EQ((*changes)[1].ChangeType, "deleted");
  EXPECT_EQ((*changes)[1].FileType, "Text");
  EXPECT_EQ((*changes)[2].OldPath, "old.md");

  auto paths = ChangedFilePaths(bg, repo_, {Id("b"), Id("a"), Id("b")}, 10);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->at(Id("b")), (std::vector<std::string>{"lost.md", "gone.md", "new.md", "old.md"}));
  auto capped = ChangedFilePaths(bg, repo_, {Id("b")}, 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->at(Id("b")), std::vector<std::string>{"lost.md"});
  EXPECT_EQ(Msg(ChangedFilePaths(bg, repo_, {Id("b")}, 0)), "changed path limit must be positive");
}

TEST_F(HistoryQueriesTest, CommitRangeFollowsFirstParentsOldestFirst) {
  Chain();
  Commit("orphan", "missing", "2025-01-01T00:00:04.000000000Z");
  Commit("loop1", "loop2", "2025-01-01T00:00:05.000000000Z");
  Commit("loop2", "loop1", "2025-01-01T00:00:06.000000000Z");
  auto ids = [this](const std::vector<CommitDelta>& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(N(x.Commit.ID));
    return out;
  };
  auto whole = CommitRange(bg, repo_, "", " " + H("c") + " ");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{"a", "b", "c"}));
  auto part = CommitRange(bg, repo_, H("a"), H("c"));
  ASSERT_TRUE(part);
  EXPECT_EQ(ids(*part), (std::vector<std::string>{"b", "c"}));
  auto none = CommitRange(bg, repo_, H("c"), H("c"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> failures = {
      {{H("a"), ""}, "target commit id is required"},
      {{H("a"), "zz"}, "target commit not found: zz"},
      {{"zz", H("c")}, "base commit not found: zz"},
      {{"zz", H("nope")}, "target commit not found: " + H("nope")},
      {{H("nope"), H("c")}, "base commit not found: " + H("nope")},
      {{H("c"), H("a")}, "base commit " + H("c") + " is not an ancestor of target " + H("a")},
      {{"", H("orphan")}, "commit ancestry is incomplete at " + H("missing")},
      {{"", H("loop2")}, "cyclic commit ancestry at " + H("loop2")},
  };
  for (const auto& [args, message] : failures) {
    auto got = CommitRange(bg, repo_, args.first, args.second);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST_F(HistoryQueriesTest, CommitSummariesBatchFiveHundredIdsPerQuery) {
  std::map<objects::ObjectId, std::string> saved;
  std::vector<objects::ObjectId> ids;
  for (int i = 0; i < 1001; ++i) {
    ids.push_back(Id("c" + std::to_string(i)));
    if (i % 2 == 0) saved[ids.back()] = "{\"n\":" + std::to_string(i) + "}";
  }
  ASSERT_TRUE(SaveCommitSummaries(bg, repo_, "p1", saved));
  ASSERT_TRUE(SaveCommitSummaries(bg, repo_, "p2", {{Id("c0"), "{}"}}));
  SetCommitSummaryQueryCounting(true);
  auto got = CommitSummaries(bg, repo_, "p1", ids);
  const int64_t queries = CommitSummaryQueries();
  SetCommitSummaryQueryCounting(false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(queries, 3);
  EXPECT_EQ(*got, saved);
  auto none = CommitSummaries(bg, repo_, "p1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryQueriesTest, RecoverableVersionsListEachContentOnceAndMarkHead) {
  Commit("a", "", "2025-01-01T00:00:01.000000000Z");
  Change({"a", "added", "r.txt", "", "", Row("a", "r.txt", "h1", "m1"), "", "h1"});
  Commit("b", "a", "2025-01-01T00:00:02.000000000Z");
  Change({"b", "modified", "r.txt", "", "a:r.txt", Row("b", "r.txt", "h2", "m2"), "h1", "h2"});
  Commit("c", "b", "2025-01-01T00:00:03.000000000Z");
  Change({"c", "modified", "r.txt", "", "b:r.txt", Row("c", "r.txt", "h1", "m1"), "h2", "h1"});
  Commit("d", "c", "2025-01-01T00:00:04.000000000Z", "user_commit", false);
  Change({"d", "modified", "r.txt", "", "c:r.txt", Row("d", "r.txt", "h3", "m3"), "h1", "h3"});
  Ref("HEAD", "c");

  auto versions = ListRecoverableFileVersions(bg, repo_, "R.txt");
  ASSERT_TRUE(versions) << versions.error().Message();
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ(N((*versions)[0].CommitID), "c");
  EXPECT_TRUE((*versions)[0].Current);
  EXPECT_EQ(N((*versions)[1].CommitID), "b");
  EXPECT_FALSE((*versions)[1].Current);

  auto saves = ListFileSaves(bg, repo_, "r.txt", 10);
  ASSERT_TRUE(saves);
  ASSERT_EQ(saves->size(), 3u);  // the unrestorable d is left out
  EXPECT_EQ(N((*saves)[0].CommitID), "c");
  auto one = ListFileSaves(bg, repo_, "r.txt", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto zero = ListFileSaves(bg, repo_, "r.txt", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  // A deletion is found through its old row.
  Commit("e", "c", "2025-01-01T00:00:05.000000000Z");
  Change({"e", "deleted", "r.txt", "", "c:r.txt", "", "h1", ""});
  auto deleted = ListFileSaves(bg, repo_, "r.txt", 1);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].ChangeType, "deleted");
}

// The two ways of reading a path's Saves (its rows first, or the newest commits first with deletions from the list
// of all deletions) give the same rows on a history with modifications, renames, deletions, unchanged rows,
// unrestorable commits and equal times.
TEST_F(HistoryQueriesTest, FileSavesPlansAgree) {
  std::string previous;  // the newest version row of "p"
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 100; };
  for (int i = 0; i < 300; ++i) {
    const std::string id = "c" + std::to_string(1000 + i);
    char time[64];
    std::snprintf(time, sizeof time, "2025-01-01T00:%02d:%02d.000000000Z", (i / 2) / 60, (i / 2) % 60);
    Commit(id, "", time, "user_commit", next() >= 10);
    const uint32_t roll = next();
    const std::string hash = "h" + std::to_string(i);
    if (previous.empty() || roll < 40) {
      const std::string row = Row(id, "p", hash);
      Change({id, previous.empty() ? "added" : "modified", "p", "", previous, row, "", hash});
      previous = row;
    } else if (roll < 50) {
      Change({id, "deleted", "p", "", previous, "", "h", ""});
      previous.clear();
    } else if (roll < 60) {
      const std::string row = Row(id, "q" + std::to_string(i), hash);
      Change({id, "renamed", "q" + std::to_string(i), "p", previous, row, "h", hash});
      previous.clear();
    } else if (roll < 65) {
      Change({id, "unchanged", "p", "", previous, previous, "h", "h"});
    } else {
      Change({id, "added", "other", "", "", Row(id, "other", hash), "", hash});
    }
  }
  auto text = [this](const std::vector<FileSaveEntry>& saves) {
    std::string out;
    for (const auto& e : saves) {
      out += N(e.CommitID) + " " + e.ChangeType + " " + e.OldPath + " " + e.ContentHash + "\n";
    }
    return out;
  };
  for (int limit : {1, 3, 20, 1000}) {
    SetFileSavesPlanForTesting(1);
    auto byPath = ListFileSaves(bg, repo_, "P", limit);
    SetFileSavesPlanForTesting(2);
    auto byTime = ListFileSaves(bg, repo_, "P", limit);
    SetFileSavesPlanForTesting(0);
    ASSERT_TRUE(byPath) << byPath.error().Message();
    ASSERT_TRUE(byTime) << byTime.error().Message();
    EXPECT_EQ(text(*byTime), text(*byPath)) << "limit " << limit;
    if (limit == 1000) {
      EXPECT_GT(byPath->size(), 50u);
      EXPECT_NE(text(*byPath).find(" deleted "), std::string::npos);
    }
  }
}

TEST_F(HistoryQueriesTest, DirectorySavesCountFilesAndKeepSavesWhole) {
  Commit("old", "", "2025-01-01T00:00:01.000000000Z");
  Change({"old", "added", "docs2/a.txt", "", "", Row("old", "docs2/a.txt", "h"), "", "h"});
  Change({"old", "added", "docs.txt", "", "", Row("old", "docs.txt", "h"), "", "h"});
  Change({"old", "added", "a_b/x", "", "", Row("old", "a_b/x", "h"), "", "h"});
  Change({"old", "added", "axb/x", "", "", Row("old", "axb/x", "h"), "", "h"});
  Commit("new", "old", "2025-01-01T00:00:02.000000000Z", "user_commit", true, "", "", "three");
  for (const char* p : {"docs/a.txt", "docs/b.txt", "docs/c/d.txt"}) {
    Change({"new", "added", p, "", "", Row("new", p, "h"), "", "h"});
  }

  auto cut = ListDirectorySaves(bg, repo_, "docs", 2);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_TRUE(cut->saves.empty());
  EXPECT_FALSE(cut->complete);
  auto whole = ListDirectorySaves(bg, repo_, "/docs/", 3);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->saves.size(), 1u);
  EXPECT_TRUE(whole->complete);
  EXPECT_EQ(whole->saves[0].Message, "three");
  EXPECT_EQ(whole->saves[0].Changes.size(), 3u);

  auto underscore = ListDirectorySaves(bg, repo_, "a_b", 10);
  ASSERT_TRUE(underscore);
  ASSERT_EQ(underscore->saves.size(), 1u);
  ASSERT_EQ(underscore->saves[0].Changes.size(), 1u);
  EXPECT_EQ(underscore->saves[0].Changes[0].Path, "a_b/x");

  auto everything = ListDirectorySaves(bg, repo_, ".", 100);
  ASSERT_TRUE(everything);
  ASSERT_EQ(everything->saves.size(), 2u);
  EXPECT_EQ(everything->saves[1].Changes.size(), 4u);
}

TEST_F(HistoryQueriesTest, ObservedStatusCountsOnlySoftCommits) {
  auto none = LatestObservedStatus(bg, repo_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CommitID, std::nullopt);
  Commit("s", "", "2025-01-01T00:00:01.000000000Z", "soft_commit");
  Change({"s", "modified", "x", "", "", "", "h1", "h2"});
  Ref("OBSERVED", "s");
  auto soft = LatestObservedStatus(bg, repo_);
  ASSERT_TRUE(soft) << soft.error().Message();
  EXPECT_EQ(soft->Kind, "soft_commit");
  EXPECT_TRUE(soft->HasObservedChanges);
  EXPECT_EQ(soft->ChangedFileCount, 1);
  Ref("HEAD", "s");
  auto head = HeadCommitID(bg, repo_);
  ASSERT_TRUE(head);
  EXPECT_EQ(N(*head), "s");
}

// The metadata change listing over the repository's own database and object store: two real Files commits whose
// trees differ in one file's metadata, projected into rows as the shared projection writes them.
TEST_F(HistoryQueriesTest, MetadataChangesRunOnTheRepositoryItself) {
  const std::string meta1 = R"({"schema":"notes","data":{"v":1}})";
  const std::string meta2 = R"({"schema":"notes","data":{"v":2}})";
  const std::string content = std::string(64, 'a');
  auto tree = [&](const std::string& metadata) {
    filetree::directoryTreeItem item;
    item.Path = "a.md";
    item.Entry.Type = "file";
    item.Entry.ContentHash = content;
    item.Entry.SizeBytes = 1;
    filetree::FileMetadata m;
    EXPECT_TRUE(m.UnmarshalJSON(metadata));
    item.Entry.Metadata = m;
    filetree::directoryTreeItem keep;
    keep.Path = "b.md";
    keep.Entry.Type = "file";
    keep.Entry.ContentHash = std::string(64, 'b');
    keep.Entry.SizeBytes = 1;
    auto root = filetree::buildDirectoryTrees({item, keep}, [&](std::string_view payload) {
      return repo_.objects.Put(bg, "tree", payload);
    });
    EXPECT_TRUE(root) << root.error().Message();
    return root ? root->Hex() : std::string();
  };
  auto putCommit = [&](const std::string& root, std::vector<std::string> parents, std::string domain) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = std::move(domain);
    c.Operation = "user_commit";
    c.CreatedAt = "2025-03-01T10:00:00.000000000Z";
    c.Parents = std::move(parents);
    c.TargetHash = root;
    c.Restorable = true;
    auto id = repo_.objects.PutJSON(bg, "commit", c);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(objects::ObjectId()).Hex();
  };
  const std::string parent = putCommit(tree(meta1), {}, "files");
  const std::string child = putCommit(tree(meta2), {parent}, "files");
  Commit(parent, "", "2025-03-01T10:00:00.000000000Z");
  Row(parent, "a.md", content, "", false, false, meta1);
  Row(parent, "b.md", std::string(64, 'b'), "", false, false, meta1);
  Commit(child, parent, "2025-03-01T10:00:01.000000000Z");
  Row(child, "a.md", content, "", false, false, meta2);
  Row(child, "b.md", std::string(64, 'b'), "", false, false, meta1);

  std::vector<std::string> visited;
  ASSERT_TRUE(DiffFilesAt(bg, repo_, Id(parent), Id(child),
                          [&](const filetree::PortableFileEntry* old, const filetree::PortableFileEntry* now) {
                            EXPECT_TRUE(old != nullptr && now != nullptr);
                            if (now) visited.push_back(now->Path);
                            return Ok();
                          }));
  EXPECT_EQ(visited, std::vector<std::string>{"a.md"});

  auto changes = FileMetadataChangesAtCommit(bg, repo_, child, parent);
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].FileVersion.Path, "a.md");
  ASSERT_EQ((*changes)[0].Previous.size(), 1u);
  EXPECT_EQ((*changes)[0].Previous[0].Data, R"({"v":1})");

  const std::string definition = putCommit(tree(meta1), {}, "outcomes");
  auto refused = DiffFilesAt(bg, repo_, Id(parent), Id(definition), [](auto, auto) { return Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "commit " + definition + " is not a Doveza commit");
}

TEST_F(HistoryQueriesTest, StateAtGivesTheLoadedStateRootOfAFilesCommit) {
  auto index = stateindex::NewPersistentIndex(bg, repo_.objects);
  auto record = index.PutRecord(stateindex::IndexedRecord{1, "note", "n1", R"({"v":1})", {}});
  ASSERT_TRUE(record) << record.error().Message();
  auto root = stateindex::testing::SetHex(index, "", "note/n1", record->Hex());
  ASSERT_TRUE(root) << root.error().Message();
  auto put = [&](std::string domain, std::string stateRoot) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = std::move(domain);
    c.Operation = "user_commit";
    c.CreatedAt = "2025-03-01T10:00:00.000000000Z";
    c.TargetHash = std::string(64, 'a');
    c.StateRoot = std::move(stateRoot);
    auto id = repo_.objects.PutJSON(bg, "commit", c);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(objects::ObjectId());
  };
  auto state = StateAt(bg, repo_, put("files", *root));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->root, *root);
  auto got = state->index.Get(*state->index.rootToRead(state->root), "note/n1");
  ASSERT_TRUE(got) << got.error().Message();

  auto none = StateAt(bg, repo_, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->root, "");
  EXPECT_EQ(Msg(StateAt(bg, repo_, put("outcomes", ""))), "invalid Doveza parent");
  // A root that is not stored fails to load.
  EXPECT_NE(Msg(StateAt(bg, repo_, put("files", std::string(64, 'd')))), "<ok>");
  // A known root is taken as it is, even empty.
  auto known = stateRootForCommit(bg, repo_.objects, objects::ObjectId(), stateindex::IndexRoot());
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, "");
  // A replacement root is loaded before a commit may carry it; the parent's root is given as that commit stores it.
  const objects::ObjectId rootID = *objects::ParseObjectId(*root);
  auto replaced = stateRootForCommit(bg, repo_.objects, std::nullopt, stateindex::IndexRoot(rootID));
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, *root);
  const objects::ObjectId absent = *objects::ParseObjectId(std::string(64, 'd'));
  EXPECT_FALSE(stateRootForCommit(bg, repo_.objects, std::nullopt, stateindex::IndexRoot(absent)));
  auto inherited = stateRootForCommit(bg, repo_.objects, put("files", *root), std::nullopt);
  ASSERT_TRUE(inherited) << inherited.error().Message();
  EXPECT_EQ(*inherited, *root);
  EXPECT_EQ(Msg(stateRootForCommit(bg, repo_.objects, put("outcomes", ""), std::nullopt)), "invalid Doveza parent");
}

}  // namespace historyqueries_test
}  // namespace quillomar::repository
