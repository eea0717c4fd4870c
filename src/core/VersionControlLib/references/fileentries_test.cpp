#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace fileentries_test {

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

filetree::PortableFileEntry file(std::string path, std::string_view content, bool manifest = true) {
  filetree::PortableFileEntry e;
  e.NormalizedPath = pathrules::NormalizeRelativePath(path);
  e.Path = std::move(path);
  e.EntryType = "file";
  e.ContentHash = Sha256Hex(content);
  if (manifest) e.ManifestHash = Sha256Hex(std::string("manifest:") + std::string(content));
  e.SizeBytes = static_cast<int64_t>(content.size());
  return e;
}

// The commits here are named by their hex, as the refs and the fast-forward checks hold them; the reads take the id
// (none for "").
std::optional<objects::ObjectId> idOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto id = objects::ParseObjectId(text);
  EXPECT_TRUE(id) << text;
  return id;
}

filetree::PortableFileEntry dir(std::string path) {
  filetree::PortableFileEntry e;
  e.NormalizedPath = pathrules::NormalizeRelativePath(path);
  e.Path = std::move(path);
  e.EntryType = "directory";
  return e;
}

// A Doveza with a sync workspace over it, and Files commits stored from lists of entries.
class FileEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout::StorageLayout l = layout::TestStorageLayout(dir_);
    layout::FolderManifest m;
    m.FormatVersion = 1;
    m.FolderID = "11111111-2222-4333-8444-555555555555";
    m.Mode = "controlled";
    ASSERT_TRUE(layout::writeFolderManifest(l.SharedRoot, m));
    auto ws = OpenSyncWorkspace(l.FolderRoot, dir_.Path("home"));
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_.emplace(std::move(*ws));
  }

  std::string putCommit(commit::SharedCommit c) {
    auto id = ws_->Store().PutJSON(bg(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : "";
  }
  static commit::SharedCommit filesCommit(std::string target, std::vector<std::string> parents = {},
                                          bool restorable = true) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Parents = std::move(parents);
    c.Operation = "user_commit";
    c.CreatedAt = "2026-02-01T08:00:00Z";
    c.TargetHash = std::move(target);
    c.Restorable = restorable;
    c.Mode = "controlled";
    c.Kind = "user_commit";
    c.EventType = "saved_version";
    return c;
  }
  std::string commitOf(const std::vector<filetree::PortableFileEntry>& entries, std::vector<std::string> parents = {},
                       bool restorable = true) {
    auto tree = ws_->PutFileTree(bg(), entries, idOf(parents.empty() ? "" : parents[0]));
    EXPECT_TRUE(tree) << tree.error().Message();
    commit::SharedCommit c = filesCommit(tree ? tree->root.Hex() : "", std::move(parents), restorable);
    if (tree && tree->changes) c.Changes = tree->changes->Hex();
    c.FileCount = static_cast<int64_t>(entries.size());
    return putCommit(c);
  }

  // The diff as lines "base -> other", each side its spelled path or "-".
  std::vector<std::string> diff(const std::string& base, const std::string& other) {
    std::vector<std::string> out;
    auto st = ws_->DiffFileEntries(bg(), idOf(base), idOf(other),
                                   [&](const filetree::PortableFileEntry* b, const filetree::PortableFileEntry* o) {
                                     out.push_back((b ? b->Path : "-") + " -> " + (o ? o->Path : "-"));
                                     return Ok();
                                   });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  std::vector<std::string> visitUnder(const std::string& id, std::string_view directory) {
    std::vector<std::string> out;
    auto st = ws_->VisitFileEntriesUnder(bg(), idOf(id), directory, [&](const filetree::PortableFileEntry& e) {
      out.push_back(e.Path + "|" + e.NormalizedPath + "|" + e.EntryType);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  testing::TempDir dir_{"fileentries"};
  std::optional<SyncWorkspace> ws_;
};

TEST_F(FileEntriesTest, WholeTreeIsKeyedAndSpelledByComparisonKey) {
  const std::string id = commitOf({dir("Docs"), file("Docs/Report.txt", "hello")});
  auto all = ws_->FileEntries(bg(), *idOf(id));
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const filetree::PortableFileEntry& report = all->at("docs/report.txt");
  EXPECT_EQ(report.Path, "docs/report.txt");
  EXPECT_EQ(report.NormalizedPath, "");
  EXPECT_EQ(report.EntryType, "file");
  EXPECT_EQ(report.ContentHash, Sha256Hex("hello"));
  EXPECT_EQ(report.SizeBytes, 5);
  EXPECT_FALSE(report.Metadata);
  EXPECT_EQ(all->at("docs").EntryType, "directory");

  auto bad = ws_->FileEntries(bg(), *idOf(putCommit([] {
    commit::SharedCommit c = filesCommit(std::string(64, 'a'));
    c.Domain = "apps";
    return c;
  }())));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid file commit");
}

TEST_F(FileEntriesTest, EntriesAtPathsMatchAnySpellingAndSkipWhatIsNotThere) {
  const std::string id = commitOf({dir("Docs"), file("Docs/Report.txt", "hello")});
  auto found = ws_->FileEntriesAt(bg(), idOf(id),
                                  {"docs/report.TXT", "Docs/Report.txt", "", ".", "../outside", "missing.txt",
                                   "Docs/Report.txt/x"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  const filetree::PortableFileEntry& report = found->at("docs/report.txt");
  EXPECT_EQ(report.Path, "Docs/Report.txt");
  EXPECT_EQ(report.NormalizedPath, "docs/report.txt");
  EXPECT_EQ(report.ContentHash, Sha256Hex("hello"));

  auto directory = ws_->FileEntriesAt(bg(), idOf(id), {"DOCS"});
  ASSERT_TRUE(directory);
  ASSERT_EQ(directory->size(), 1u);
  EXPECT_EQ(directory->at("docs").Path, "Docs");
  EXPECT_EQ(directory->at("docs").EntryType, "directory");

  auto none = ws_->FileEntriesAt(bg(), std::nullopt, {"Docs/Report.txt"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FileEntriesTest, VisitUnderWalksDepthFirstBelowTheDirectory) {
  const std::string id =
      commitOf({dir("A"), file("A/x.txt", "x"), dir("A/B"), file("A/B/y.txt", "y"), file("z.txt", "z")});
  EXPECT_EQ(visitUnder(id, "."),
            (std::vector<std::string>{"A|a|directory", "A/B|a/b|directory", "A/B/y.txt|a/b/y.txt|file",
                                      "A/x.txt|a/x.txt|file", "z.txt|z.txt|file"}));
  EXPECT_EQ(visitUnder(id, "a"), (std::vector<std::string>{"A/B|a/b|directory", "A/B/y.txt|a/b/y.txt|file",
                                                           "A/x.txt|a/x.txt|file"}));
  EXPECT_TRUE(visitUnder(id, "z.txt").empty());
  EXPECT_TRUE(visitUnder(id, "nowhere").empty());
  EXPECT_TRUE(visitUnder("", ".").empty());

  auto invalid =
      ws_->VisitFileEntriesUnder(bg(), idOf(id), "../up", [](const filetree::PortableFileEntry&) { return Ok(); });
  EXPECT_FALSE(invalid);

  // A visitor's error stops the walk at once.
  int calls = 0;
  auto stopped = ws_->VisitFileEntriesUnder(bg(), idOf(id), "", [&](const filetree::PortableFileEntry&) -> Status {
    ++calls;
    return Failf("stop here");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(FileEntriesTest, DiffReportsChangedEntriesNotTheirUnchangedDirectories) {
  const std::string base = commitOf({dir("Docs"), file("Docs/a.txt", "a"), file("Docs/b.txt", "b")});
  const std::string other = commitOf({dir("Docs"), file("Docs/a.txt", "a2"), file("Docs/b.txt", "b"),
                                      dir("New"), file("New/c.txt", "c")});
  EXPECT_TRUE(diff(base, base).empty());
  EXPECT_EQ(diff(base, other),
            (std::vector<std::string>{"Docs/a.txt -> Docs/a.txt", "- -> New", "- -> New/c.txt"}));
  EXPECT_EQ(diff("", base), (std::vector<std::string>{"- -> Docs", "- -> Docs/a.txt", "- -> Docs/b.txt"}));
  EXPECT_EQ(diff(other, base),
            (std::vector<std::string>{"Docs/a.txt -> Docs/a.txt", "New -> -", "New/c.txt -> -"}));

  // A directory turned into a file is one pair, then what it held goes away.
  const std::string flattened = commitOf({file("Docs", "now a file")});
  EXPECT_EQ(diff(base, flattened),
            (std::vector<std::string>{"Docs -> Docs", "Docs/a.txt -> -", "Docs/b.txt -> -"}));
}

TEST_F(FileEntriesTest, RespelledDirectoryReportsEverythingUnderItsNewSpelling) {
  const std::string base = commitOf({dir("Photos"), file("Photos/a.jpg", "a"), file("Photos/b.txt", "b")});
  const std::string same = commitOf({dir("photos"), file("photos/a.jpg", "a"), file("photos/b.txt", "b")});
  EXPECT_EQ(diff(base, same),
            (std::vector<std::string>{"Photos -> photos", "- -> photos/a.jpg", "- -> photos/b.txt"}));
  // A changed entry under the respelled directory is reported again, as a pair, by the descent.
  const std::string changed = commitOf({dir("photos"), file("photos/a.jpg", "a"), file("photos/b.txt", "b2")});
  EXPECT_EQ(diff(base, changed), (std::vector<std::string>{"Photos -> photos", "- -> photos/a.jpg",
                                                           "- -> photos/b.txt", "Photos/b.txt -> photos/b.txt"}));
}

TEST_F(FileEntriesTest, RestorableSideWithoutSavedCopyFails) {
  const std::string base = commitOf({file("keep.txt", "k")});
  const std::string unsaved = commitOf({file("keep.txt", "k"), file("x.txt", "x", false)}, {}, true);
  auto st = ws_->DiffFileEntries(bg(), idOf(base), idOf(unsaved), [](auto*, auto*) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file \"x.txt\" has no saved copy");

  // On the base side the same file is reported normally.
  EXPECT_EQ(diff(unsaved, base), (std::vector<std::string>{"x.txt -> -"}));
  // Without the restorable flag there is no check.
  const std::string soft = commitOf({file("keep.txt", "k"), file("x.txt", "x", false)}, {}, false);
  EXPECT_EQ(diff(base, soft), (std::vector<std::string>{"- -> x.txt"}));
  auto walked =
      ws_->VisitFileEntriesUnder(bg(), idOf(unsaved), "", [](const filetree::PortableFileEntry&) { return Ok(); });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().Message(), "file \"x.txt\" has no saved copy");
  // Lookups at paths do not check.
  auto at = ws_->FileEntriesAt(bg(), idOf(unsaved), {"x.txt"});
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->size(), 1u);
}

// An old commit may name its tree in upper case. The decoded tree reads it; the tree reader takes only the lower-case
// spelling and refuses it wherever it reads it, and nowhere else: a walk that reads no tree, or two commits with the
// same spelling compared, still succeed.
TEST_F(FileEntriesTest, TreeNamedInUpperCaseFailsOnlyWhereTheReaderReadsIt) {
  auto tree = ws_->PutFileTree(bg(), {dir("Docs"), file("Docs/a.txt", "a")}, std::nullopt);
  ASSERT_TRUE(tree) << tree.error().Message();
  std::string upper = tree->root.Hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string lower = putCommit(filesCommit(tree->root.Hex()));
  const std::string shouted = putCommit(filesCommit(upper));
  const std::string shoutedAgain = putCommit(filesCommit(upper, {}, false));

  auto all = ws_->FileEntries(bg(), *idOf(shouted));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 2u);

  const std::string refused = "invalid directory tree reference";
  const std::string badPath = filetree::splitTreePath("../up").error().Message();
  const auto noVisit = [](const filetree::PortableFileEntry&) { return Ok(); };
  const auto status = [](const Result<SyncWorkspace::FileEntryMap>& r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  const auto noDiff = [](const filetree::PortableFileEntry*, const filetree::PortableFileEntry*) { return Ok(); };
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string message;  // "" for success
  };
  const std::vector<Case> cases = {
      {"entries at a path", [&] { return status(ws_->FileEntriesAt(bg(), idOf(shouted), {"docs/a.txt"})); }, refused},
      {"entries at no readable path",
       [&] { return status(ws_->FileEntriesAt(bg(), idOf(shouted), {"", ".", "../up"})); }, ""},
      {"visit the root", [&] { return ws_->VisitFileEntriesUnder(bg(), idOf(shouted), ".", noVisit); }, refused},
      {"visit a directory", [&] { return ws_->VisitFileEntriesUnder(bg(), idOf(shouted), "Docs", noVisit); }, refused},
      {"visit a path that is not portable",
       [&] { return ws_->VisitFileEntriesUnder(bg(), idOf(shouted), "../up", noVisit); }, badPath},
      {"diff of one spelling", [&] { return ws_->DiffFileEntries(bg(), idOf(shouted), idOf(shoutedAgain), noDiff); },
       ""},
      {"diff against the lower-case spelling",
       [&] { return ws_->DiffFileEntries(bg(), idOf(lower), idOf(shouted), noDiff); }, refused},
      {"diff against no commit", [&] { return ws_->DiffFileEntries(bg(), std::nullopt, idOf(shouted), noDiff); },
       refused},
  };
  for (const Case& c : cases) {
    const Status st = c.run();
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST_F(FileEntriesTest, StateAtNeedsAFilesCommit) {
  const std::string files = commitOf({file("a.txt", "a")});
  auto state = ws_->StateAt(bg(), idOf(files));
  EXPECT_FALSE(state.err) << state.err->Message();
  EXPECT_EQ(state.stateRoot, std::nullopt);
  EXPECT_TRUE(state.index.local);

  commit::SharedCommit def = filesCommit(std::string(64, 'b'));
  def.Domain = "apps";
  def.EntityID = "my-app";
  def.Operation = "create";
  auto parent = ws_->StateAt(bg(), idOf(putCommit(def)));
  ASSERT_TRUE(parent.err);
  EXPECT_EQ(parent.err->Message(), "invalid Doveza parent");

  commit::SharedCommit missingState = filesCommit(std::string(64, 'c'));
  missingState.StateRoot = std::string(64, 'd');
  auto missing = ws_->StateAt(bg(), idOf(putCommit(missingState)));
  EXPECT_TRUE(missing.err);

  // A root the commit carries comes back as the id it loads under; no commit carries none.
  stateindex::IndexedRecord r;
  r.Kind = "test";
  r.ID = "k";
  r.Data = "{}";
  auto record = state.index.PutRecord(r);
  ASSERT_TRUE(record) << record.error().Message();
  auto root = state.index.Set(std::nullopt, "k", *record);
  ASSERT_TRUE(root && *root) << (root ? "no root" : root.error().Message());
  commit::SharedCommit carried = filesCommit(std::string(64, 'c'));
  carried.StateRoot = (*root)->Hex();
  auto withState = ws_->StateAt(bg(), idOf(putCommit(carried)));
  EXPECT_FALSE(withState.err) << withState.err->Message();
  EXPECT_EQ(withState.stateRoot, *root);
  auto none = ws_->StateAt(bg(), std::nullopt);
  EXPECT_FALSE(none.err) << none.err->Message();
  EXPECT_EQ(none.stateRoot, std::nullopt);
  // A given root is checked whatever the commit is.
  auto given = repository::stateRootForCommit(bg(), ws_->Store(), idOf(putCommit(def)), stateindex::IndexRoot());
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(*given, "");
}

TEST_F(FileEntriesTest, BundleFilesNeedABundleCommit) {
  const std::string files = commitOf({file("a.txt", "a")});
  auto refused = ws_->BundleFiles(bg(), *idOf(files));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "commit does not contain a portable bundle");

  // A blob one byte shorter than its tree lists.
  auto blob = ws_->Store().Put(bg(), objects::ObjectTypeBlob, "abc");
  ASSERT_TRUE(blob);
  bundle::BundleTree tree;
  tree.FormatVersion = 2;
  tree.Files.push_back({"tool.py", blob->Hex(), 4, "text/x-python", false});
  auto treeID = ws_->Store().PutJSON(bg(), objects::ObjectTypeTree, tree);
  ASSERT_TRUE(treeID) << treeID.error().Message();
  commit::SharedCommit app = filesCommit(treeID->Hex());
  app.Domain = "apps";
  app.EntityID = "my-app";
  app.Operation = "create";
  auto short1 = ws_->BundleFiles(bg(), *idOf(putCommit(app)));
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().Message(), "bundle blob size does not match its tree");

  tree.Files[0].SizeBytes = 3;
  treeID = ws_->Store().PutJSON(bg(), objects::ObjectTypeTree, tree);
  ASSERT_TRUE(treeID);
  app.TargetHash = treeID->Hex();
  auto good = ws_->BundleFiles(bg(), *idOf(putCommit(app)));
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].Path, "tool.py");
  EXPECT_EQ((*good)[0].Content, "abc");
}

TEST_F(FileEntriesTest, FastForwardCheckRefusesBeforeReadingTheTree) {
  const std::string first = commitOf({file("a.txt", "a")});
  const std::string second = commitOf({file("a.txt", "a2")}, {first});
  const std::string unrelated = commitOf({file("u.txt", "u")});
  // A descendant whose tree is not in the store at all.
  const std::string treeless = putCommit(filesCommit(std::string(64, 'e'), {first}));

  struct Case {
    std::string expected, commit, message;
  };
  const std::vector<Case> cases = {
      {"", second, "incoming file check is not available"},
      {first, second, "incoming file check is not available"},
      {second, second, "incoming file check is not available"},
      {unrelated, second, "file ref update is not a fast-forward"},
      {unrelated, treeless, "file ref update is not a fast-forward"},
      {second, first, "file ref update is not a fast-forward"},
      {"", std::string(64, '9'), "file commit identity does not match HEAD"},
  };
  for (const Case& c : cases) {
    auto st = ws_->ValidateFileFastForward(bg(), idOf(c.expected), *idOf(c.commit));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message) << c.expected << " -> " << c.commit;
  }
  auto tree = ws_->ValidateFileFastForward(bg(), idOf(first), *idOf(treeless));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().Message().rfind("validate fetched file tree: ", 0), 0u) << tree.error().Message();

  SetIncomingFilesValidator([](const Context&, const SyncWorkspace&, const std::optional<objects::ObjectId>&,
                               const objects::ObjectId&) { return Ok(); });
  EXPECT_TRUE(ws_->ValidateFileFastForward(bg(), std::nullopt, *idOf(second)));
  EXPECT_TRUE(ws_->ValidateFileFastForward(bg(), idOf(first), *idOf(second)));
  // The publication belongs to the Save's code; until it is set nothing is written.
  auto ff = ws_->FastForwardFiles(bg(), idOf(first), *idOf(second));
  ASSERT_FALSE(ff);
  EXPECT_EQ(ff.error().Message(), "file fast-forward publication is not available");
  std::vector<std::string> published;
  SetFileFastForwardPublisher([&](const Context&, const SyncWorkspace&, const std::optional<objects::ObjectId>& head,
                                  const objects::ObjectId& id) {
    published.push_back((head ? head->Hex() : std::string()) + ">" + id.Hex());
    return Ok();
  });
  EXPECT_TRUE(ws_->FastForwardFiles(bg(), idOf(first), *idOf(second)));
  EXPECT_FALSE(ws_->FastForwardFiles(bg(), idOf(unrelated), *idOf(second)));
  EXPECT_EQ(published, (std::vector<std::string>{first + ">" + second}));
  SetFileFastForwardPublisher(nullptr);
  SetIncomingFilesValidator(nullptr);
}

TEST_F(FileEntriesTest, RepairFileProjectionOnlyForTheCurrentHead) {
  const std::string first = commitOf({file("a.txt", "a", false)}, {}, false);
  auto refused = ws_->RepairFileProjection(bg(), *idOf(first));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot repair projection for a non-current file HEAD");

  std::filesystem::create_directories(ws_->Layout().RefsRoot + "/files");
  ASSERT_TRUE(storagefile::writeAtomic(ws_->Layout().RefsRoot + "/files/HEAD", first + "\n", 0644));
  const std::string second = commitOf({file("a.txt", "a2")}, {first});
  EXPECT_FALSE(ws_->RepairFileProjection(bg(), *idOf(second)));
  // The current head passes the ref check and reaches the projection, whose own failures come back as they are.
  auto repaired = ws_->RepairFileProjection(bg(), *idOf(first));
  ASSERT_TRUE(repaired) << repaired.error().Message();
  auto opened = ws_->repository(bg());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto head = repository::refCommitID(bg(), opened->repo, "HEAD");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->commitID, idOf(first));
  EXPECT_TRUE(opened->release());
}

}  // namespace fileentries_test
}  // namespace quillomar::references
