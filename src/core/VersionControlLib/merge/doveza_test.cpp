#include "core/VersionControlLib/merge/doveza.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/merge/merge_testing.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/stateindex/collections.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "core/base/timefmt.h"

namespace quillomar::merge {
namespace {

using filetree::PortableFileEntry;

class DovezaMergeTest : public testing::DovezaFixture {
 protected:
  void SetUp() override {
    DovezaFixture::SetUp();
    ws.emplace(references::MutationWorkspace(*repo));
  }

  PortableFileEntry File(const std::string& path, const std::string& content) {
    return Entry(path, content, Store(content));
  }
  // A Files commit over the entries; `label` keeps otherwise equal commits apart.
  std::string Commit(const std::string& label, const std::vector<std::string>& parents,
                     const std::vector<PortableFileEntry>& entries, const std::string& stateRoot = "",
                     const std::vector<commit::CommitMetadataRef>& refs = {}) {
    auto put = ws->PutFileTree(bg, entries, std::nullopt);
    EXPECT_TRUE(put) << put.error().Message();
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    c.Mode = "controlled";
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.TargetHash = put ? put->root.Hex() : "";
    c.Restorable = true;
    c.Parents = parents;
    c.Message = label;
    c.StateRoot = stateRoot;
    c.MetadataRefs = refs;
    auto id = repo->objects.PutJSON(bg, objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : "";
  }
  commit::SharedCommit Read(const objects::ObjectId& id) {
    auto c = ws->Commit(bg, id);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : commit::SharedCommit{};
  }
  // The id of a commit this fixture wrote.
  static objects::ObjectId Id(const std::string& hex) { return objects::ObjectIdOfCheckedText(hex); }
  // A base as the analysis takes it: none for "".
  static std::optional<objects::ObjectId> BaseId(const std::string& hex) {
    if (hex.empty()) return std::nullopt;
    return Id(hex);
  }
  FolderMergeAnalysis Analyze(const std::string& base, const std::string& local, const std::string& origin) {
    return AnalyzeFolderMerge(bg, *ws, BaseId(base), Id(local), Id(origin));
  }
  // The text in upper case: the same id, a spelling no stored object has.
  static std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }
  static FolderMergePlan Plan(std::string base, std::string local, std::string origin) {
    FolderMergePlan p;
    p.BaseCommit = std::move(base);
    p.LocalCommit = std::move(local);
    p.OriginCommit = std::move(origin);
    return p;
  }
  size_t ObjectFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ws->Layout().ObjectsRoot)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }
  std::vector<std::string> Previews() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(ws->Layout().LocalRoot)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(statePreviewPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  }
  // The state root `root` with `data` at app_tags/key (no data removes it).
  std::string WithState(const std::string& root, const std::string& key, const std::string& data) {
    const stateindex::PersistentIndex ix = stateindex::NewPersistentIndex(bg, repo->objects);
    std::string record = data.empty() ? "" : stateindex::testing::TestRecord(ix, key, data);
    stateindex::RecordCollections state(ix, root);
    auto current = state.Get("app_tags", key);
    EXPECT_TRUE(current) << current.error().Message();
    auto changes = state.Prepare({{"app_tags", key, current->ObjectID, record}});
    EXPECT_TRUE(changes) << changes.error().Message();
    auto next = stateindex::testing::ApplyHex(ix, root, *changes);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : "";
  }
  std::string StateData(const std::string& root, const std::string& key) {
    stateindex::RecordCollections state(stateindex::NewPersistentIndex(bg, repo->objects), root);
    auto got = state.Get("app_tags", key);
    EXPECT_TRUE(got) << got.error().Message();
    return got && got->Found ? got->Record.Data : "";
  }

  std::optional<references::SyncWorkspace> ws;
};

TEST_F(DovezaMergeTest, HistoryThatIsNotAThreeWayMergeIsRefused) {
  const auto f = File("a.txt", "a");
  const std::string root = Commit("root", {}, {f});
  const std::string base = Commit("base", {root}, {f});
  const std::string local = Commit("local", {base}, {f});
  const std::string origin = Commit("origin", {base}, {f});
  const std::string ahead = Commit("ahead", {local}, {f});
  // Criss-cross: each side merged the other's head, so both heads are best common ancestors.
  const std::string crossLocal = Commit("cross local", {local, origin}, {f});
  const std::string crossOrigin = Commit("cross origin", {origin, local}, {f});

  struct Case {
    const char* name;
    FolderMergePlan plan;
    std::string want;
  };
  const Case cases[] = {
      {"equal heads", Plan(base, local, local), "merge requires distinct branch heads"},
      {"base below the merge base", Plan(root, local, origin), "merge base does not match branch history"},
      {"no planned base", Plan("", local, origin), "merge base does not match branch history"},
      {"base is the local head", Plan(local, local, ahead), "branch history requires fast-forward, not merge"},
      {"base is the origin head", Plan(local, ahead, local), "branch history requires fast-forward, not merge"},
      {"criss-cross", Plan(base, crossLocal, crossOrigin),
       "history has multiple merge bases; explicit base reconciliation is required"},
      {"criss-cross naming one base", Plan(local, crossLocal, crossOrigin),
       "history has multiple merge bases; explicit base reconciliation is required"},
  };
  for (const Case& c : cases) {
    auto in = readFolderMerge(bg, *ws, c.plan);
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().Message(), c.want) << c.name;
    auto analysis = Analyze(c.plan.BaseCommit, c.plan.LocalCommit, c.plan.OriginCommit);
    ASSERT_TRUE(analysis.err) << c.name;
    EXPECT_EQ(analysis.err->Message(), c.want) << c.name;
    EXPECT_TRUE(analysis.plan.LocalCommit.empty()) << c.name;
  }
  auto ok = readFolderMerge(bg, *ws, Plan(base, local, origin));
  EXPECT_TRUE(ok) << ok.error().Message();
}

// A plan read back from JSON may name its commits with any text: each text gets the answer the history search and
// the commit reads gave it.
TEST_F(DovezaMergeTest, PlanTextsThatNameNoStoredCommitAreRefused) {
  const auto f = File("a.txt", "a");
  const std::string base = Commit("base", {}, {f});
  const std::string local = Commit("local", {base}, {File("a.txt", "l")});
  const std::string origin = Commit("origin", {base}, {File("a.txt", "o")});
  struct Case {
    const char* name;
    FolderMergePlan plan;
    std::string want;
  };
  const Case cases[] = {
      {"local head in upper case", Plan(base, Upper(local), origin), "object hash mismatch: " + Upper(local)},
      {"origin head in upper case", Plan(base, local, Upper(origin)), "object hash mismatch: " + Upper(origin)},
      {"origin head not an id", Plan(base, local, "origin"), "invalid object hash"},
      {"local head not an id, origin empty", Plan(base, "local", ""), "invalid object hash"},
      {"local head too short", Plan(base, local.substr(1), origin), "invalid object hash"},
      {"empty local head", Plan(base, "", origin), "merge base does not match branch history"},
      {"empty origin head", Plan(base, local, ""), "merge base does not match branch history"},
      {"both heads empty", Plan(base, "", ""), "merge requires distinct branch heads"},
      {"equal heads that are no ids", Plan(base, "x", "x"), "merge requires distinct branch heads"},
      {"base in upper case", Plan(Upper(base), local, origin), "merge base does not match branch history"},
      {"base not an id", Plan("base", local, origin), "merge base does not match branch history"},
  };
  for (const Case& c : cases) {
    auto in = readFolderMerge(bg, *ws, c.plan);
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().Message(), c.want) << c.name;
    auto previewed = PreviewFolderMerge(bg, *ws, {}, {}, c.plan);
    ASSERT_FALSE(previewed) << c.name;
    EXPECT_EQ(previewed.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(readFolderMerge(bg, *ws, Plan(base, local, origin)));
}

// A state root is judged by the state index that reads it: the analysis's throw-away index holds no object under
// another spelling, so an upper-case root of an old commit fails there as a read by that text fails.
TEST_F(DovezaMergeTest, StateRootInUpperCaseIsReadAsItsText) {
  const auto f = File("a.txt", "a");
  const std::string s0 = Upper(WithState("", "k", R"({"v":0})"));
  const std::string base = Commit("base", {}, {f}, s0);
  const std::string local = Commit("local", {base}, {f, File("l.txt", "l")}, s0);
  const std::string origin = Commit("origin", {base}, {f, File("o.txt", "o")}, s0);
  auto analysis = Analyze(base, local, origin);
  ASSERT_TRUE(analysis.err);
  EXPECT_EQ(analysis.err->Message(), "object hash mismatch: " + s0);
  auto previewed = PreviewFolderMerge(bg, *ws, {}, {}, Plan(base, local, origin));
  ASSERT_FALSE(previewed);
  EXPECT_EQ(previewed.error().Message(), "object hash mismatch: " + s0);
  auto prepared = PrepareFolderMerge(bg, *ws, {}, "actor", "m", {}, Plan(base, local, origin));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "object hash mismatch: " + s0);
}

TEST_F(DovezaMergeTest, CommitGraphDecidesTheMergeBaseWhenPresent) {
  const auto f = File("a.txt", "a");
  const std::string root = Commit("root", {}, {f});
  const std::string base = Commit("base", {root}, {f});
  const std::string local = Commit("local", {base}, {f});
  const std::string origin = Commit("origin", {base}, {f});
  const std::string crossLocal = Commit("cross local", {local, origin}, {f});
  const std::string crossOrigin = Commit("cross origin", {origin, local}, {f});
  // The graph rows give the cross local head one parent only: answers that follow them show that the graph was read
  // rather than the commit objects.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {root, {}}, {base, {root}}, {local, {base}}, {origin, {base}}, {crossLocal, {local}}, {crossOrigin, {origin, local}}};
  for (const auto& row : rows) {
    sqlitepool::DB db = repo->db;
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(commitgraph::insertCommitGraphTx(bg, *tx, row.first, row.second));
    ASSERT_TRUE(tx->Commit());
  }
  auto graphBase = readFolderMerge(bg, *ws, Plan(local, crossLocal, crossOrigin));
  EXPECT_TRUE(graphBase) << graphBase.error().Message();
  auto plain = readFolderMerge(bg, *ws, Plan(base, local, origin));
  EXPECT_TRUE(plain) << plain.error().Message();
  auto below = readFolderMerge(bg, *ws, Plan(root, local, origin));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Message(), "merge base does not match branch history");
}

TEST_F(DovezaMergeTest, PlannedBaseWithoutItsOlderHistoryIsAccepted) {
  const auto f = File("a.txt", "a");
  // The base's parent was never fetched: the walk must stop at the planned base.
  const std::string missing(64, 'a');
  const std::string base = Commit("base", {missing}, {f});
  const std::string local = Commit("local", {base}, {File("a.txt", "l")});
  const std::string origin = Commit("origin", {base}, {File("a.txt", "o")});
  auto analysis = Analyze(base, local, origin);
  ASSERT_FALSE(analysis.err) << analysis.err->Message();
  EXPECT_EQ(analysis.plan.BaseCommit, base);
  ASSERT_EQ(analysis.plan.Conflicts.size(), 1u);
}

TEST_F(DovezaMergeTest, AnalysisOffersCombineOnlyWhereBothSidesHoldAFile) {
  const std::string base = Commit("base", {}, {File("a.txt", "1\n2\n3\n"), File("gone.txt", "g")});
  const std::string local = Commit("local", {base}, {File("a.txt", "L\n2\n3\n"), File("dir/x.txt", "x")});
  const std::string origin = Commit("origin", {base},
                                    {File("a.txt", "1\n2\nO\n"), File("gone.txt", "changed"), File("dir", "file")});
  auto analysis = Analyze(base, local, origin);
  ASSERT_FALSE(analysis.err) << analysis.err->Message();
  std::map<std::string, std::vector<std::string>> choices;
  for (const auto& c : analysis.plan.Conflicts) choices[c.Path] = c.Choices;
  const std::vector<std::string> both = {"use_origin", "use_local", "keep_both", "combine"};
  EXPECT_EQ(choices["a.txt"], both);
  ASSERT_TRUE(choices.count("gone.txt"));
  EXPECT_EQ(std::count(choices["gone.txt"].begin(), choices["gone.txt"].end(), "combine"), 0);
  for (const auto& c : analysis.plan.Conflicts) {
    if (c.Path.rfind("dir", 0) == 0) {
      EXPECT_EQ(std::count(c.Choices.begin(), c.Choices.end(), "combine"), 0) << c.Path;
    }
  }
  const std::string text = *json::Marshal(analysis.plan);
  EXPECT_NE(text.find("\"conflicts\":["), std::string::npos) << text;
  EXPECT_EQ(text.find("stateConflicts"), std::string::npos) << text;
  FolderMergePlan decoded;
  ASSERT_TRUE(json::Unmarshal(text, decoded));
  EXPECT_EQ(decoded.Conflicts, analysis.plan.Conflicts);
  EXPECT_TRUE(Previews().empty());
}

TEST_F(DovezaMergeTest, PreviewStoresNothingAndPrepareGivesTheSameRenames) {
  const std::string base = Commit("base", {}, {File("a.txt", "1\n2\n3\n"), File("Notes.txt", "n")});
  const std::string local = Commit("local", {base},
                                   {File("a.txt", "L\n2\n3\n"), File("Notes.txt", "local n"), File("d/k.txt", "k")});
  const std::string origin = Commit("origin", {base}, {File("a.txt", "1\n2\nO\n"), File("Notes.txt", "origin n")});
  auto analysis = Analyze(base, local, origin);
  ASSERT_FALSE(analysis.err) << analysis.err->Message();
  const MergeDecisions decisions = {{"a.txt", "combine"}, {"Notes.txt", "keep_both"}};

  // An undecided path fails in preview, not in analysis.
  auto undecided = PreviewFolderMerge(bg, *ws, {{"a.txt", "combine"}}, {}, analysis.plan);
  ASSERT_FALSE(undecided);
  EXPECT_EQ(undecided.error().Message(), "resolution required for Notes.txt");

  const size_t before = ObjectFiles();
  auto previewed = PreviewFolderMerge(bg, *ws, decisions, {}, analysis.plan);
  ASSERT_TRUE(previewed) << previewed.error().Message();
  EXPECT_EQ(ObjectFiles(), before);
  EXPECT_TRUE(Previews().empty());
  EXPECT_FALSE(previewed->empty());

  auto prepared = PrepareFolderMerge(bg, *ws, decisions, "actor-1", "Merge Doveza changes", {}, analysis.plan);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Renames, *previewed);
  EXPECT_TRUE(prepared->CommitMap.empty());
  EXPECT_TRUE(prepared->SafetySnapshot.empty());
  // The result carries the merge commit's id as the hex every stored id has.
  const std::string result = *json::Marshal(*prepared);
  EXPECT_EQ(result.rfind("{\"commitHash\":\"" + prepared->CommitHash.Hex() + "\",\"renames\":{", 0), 0u) << result;

  const commit::SharedCommit c = Read(prepared->CommitHash);
  EXPECT_EQ(c.Parents, (std::vector<std::string>{local, origin}));
  EXPECT_EQ(c.Operation, "system_commit");
  EXPECT_EQ(c.Kind, "system_commit");
  EXPECT_EQ(c.EventType, "saved_version");
  EXPECT_EQ(c.Mode, "controlled");
  EXPECT_TRUE(c.Restorable);
  EXPECT_EQ(c.ContentRoot, c.TargetHash);
  EXPECT_FALSE(c.Changes.empty());
  EXPECT_EQ(c.ActorID, "actor-1");
  EXPECT_EQ(c.CreatedBy, "actor-1");
  EXPECT_EQ(c.Message, "Merge Doveza changes");
  ASSERT_EQ(c.CreatedAt.size(), std::string("2025-01-01T00:00:00.000000000Z").size()) << c.CreatedAt;
  EXPECT_EQ(c.CreatedAt.back(), 'Z');
  // a.txt, Notes.txt, its kept copy and d/k.txt; the folder "d" does not count.
  EXPECT_EQ(c.FileCount, 4);
  EXPECT_TRUE(commit::ValidatePortableRefCommit("files", "HEAD", c));

  auto merged = ws->fileTree(bg, prepared->CommitHash);
  ASSERT_TRUE(merged) << merged.error().Message();
  ASSERT_TRUE(merged->count("a.txt"));
  auto text = readCombinableText(bg, *ws, merged->at("a.txt"));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "L\n2\nO\n");
}

TEST_F(DovezaMergeTest, StoryClockGivesTheStoryActor) {
  const std::string base = Commit("base", {}, {File("a.txt", "a")});
  const std::string local = Commit("local", {base}, {File("a.txt", "a"), File("l.txt", "l")});
  const std::string origin = Commit("origin", {base}, {File("a.txt", "a"), File("o.txt", "o")});
  const std::string root = ws->Layout().FolderRoot;
  folderclock::SetFolderClock(root, *ParseRFC3339("2025-06-01T12:00:00+02:00"));
  auto prepared = PrepareFolderMerge(bg, *ws, {}, "actor-1", "m", {}, Plan(base, local, origin));
  folderclock::ReleaseFolderClock(root);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const commit::SharedCommit c = Read(prepared->CommitHash);
  EXPECT_EQ(c.ActorID, folderclock::StoryActorID());
  EXPECT_EQ(c.CreatedBy, "actor-1");
  EXPECT_EQ(c.CreatedAt, "2025-06-01T10:00:00.000000000Z");
  EXPECT_TRUE(prepared->Renames.empty());
}

TEST_F(DovezaMergeTest, MetadataReferencesMergeOrAreGiven) {
  const auto f = File("a.txt", "a");
  const std::string rev1(64, '1'), rev2(64, '2'), rev3(64, '3');
  const commit::CommitMetadataRef a1{"app_tags", "a", rev1}, a2{"app_tags", "a", rev2}, b3{"app_notes", "b", rev3};
  const std::string base = Commit("base", {}, {f});
  const std::string local = Commit("local", {base}, {f}, "", {a1});
  const std::string agreeing = Commit("origin agrees", {base}, {f}, "", {b3, a1});
  const std::string differing = Commit("origin differs", {base}, {f}, "", {a2});

  auto merged = PrepareFolderMerge(bg, *ws, {}, "actor", "m", {}, Plan(base, local, agreeing));
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(Read(merged->CommitHash).MetadataRefs, (std::vector<commit::CommitMetadataRef>{b3, a1}));

  auto refused = PrepareFolderMerge(bg, *ws, {}, "actor", "m", {}, Plan(base, local, differing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "commit metadata requires a resolution for app_tags / a");
  auto refusedPreview = PreviewFolderMerge(bg, *ws, {}, {}, Plan(base, local, differing));
  ASSERT_FALSE(refusedPreview);
  EXPECT_EQ(refusedPreview.error().Message(), refused.error().Message());

  FolderMergeOptions none;
  none.MetadataRefs.emplace();
  auto given = PrepareFolderMerge(bg, *ws, {}, "actor", "m", none, Plan(base, local, differing));
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_TRUE(Read(given->CommitHash).MetadataRefs.empty());
}

TEST_F(DovezaMergeTest, StateConflictsAreListedAndDecided) {
  const auto f = File("a.txt", "a");
  const std::string s0 = WithState("", "k", R"({"v":0})");
  const std::string base = Commit("base", {}, {f}, s0);
  const std::string local = Commit("local", {base}, {f}, WithState(s0, "k", R"({"v":1})"));
  const std::string origin = Commit("origin", {base}, {f}, WithState(s0, "k", R"({"v":2})"));

  const size_t before = ObjectFiles();
  auto analysis = Analyze(base, local, origin);
  ASSERT_FALSE(analysis.err) << analysis.err->Message();
  EXPECT_EQ(ObjectFiles(), before);
  ASSERT_EQ(analysis.plan.StateConflicts.size(), 1u);
  const StateConflict& sc = analysis.plan.StateConflicts[0];
  EXPECT_EQ(sc.ID, stateConflictID("app_tags", "k"));
  EXPECT_NE(json::Marshal(analysis.plan)->find("\"stateConflicts\":["), std::string::npos);

  for (const std::string decision : {"", "keep_both"}) {
    MergeDecisions d;
    if (!decision.empty()) d[sc.ID] = decision;
    auto previewed = PreviewFolderMerge(bg, *ws, d, {}, analysis.plan);
    ASSERT_FALSE(previewed) << decision;
    EXPECT_EQ(previewed.error().Message(), "resolution required for state record app_tags / k") << decision;
  }
  EXPECT_TRUE(Previews().empty());

  int policyCalls = 0;
  FolderMergeOptions opts;
  opts.StatePolicy = [&](const stateindex::PersistentIndex&,
                         const SnapshotStateStep& step) -> Result<stateindex::IndexRoot> {
    ++policyCalls;
    EXPECT_EQ(step.LocalCommitID, Id(local));
    EXPECT_EQ(stateindex::IndexRootHex(step.BaseRoot), s0);
    return step.MergedRoot;
  };
  // A plan read back from JSON serves as well as the one the analysis gave.
  FolderMergePlan decoded;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(analysis.plan), decoded));
  EXPECT_EQ(decoded.BaseCommit, base);
  EXPECT_EQ(decoded.Conflicts, analysis.plan.Conflicts);
  ASSERT_EQ(decoded.StateConflicts.size(), 1u);
  EXPECT_EQ(decoded.StateConflicts[0].ID, sc.ID);
  auto previewed = PreviewFolderMerge(bg, *ws, {{sc.ID, "use_local"}}, opts, decoded);
  ASSERT_TRUE(previewed) << previewed.error().Message();
  auto prepared = PrepareFolderMerge(bg, *ws, {{sc.ID, "use_local"}}, "actor", "m", opts, analysis.plan);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(policyCalls, 2);
  EXPECT_EQ(StateData(Read(prepared->CommitHash).StateRoot, "k"), R"({"v":1})");

  auto origins = PrepareFolderMerge(bg, *ws, {{sc.ID, "use_origin"}}, "actor", "m", {}, analysis.plan);
  ASSERT_TRUE(origins) << origins.error().Message();
  EXPECT_EQ(StateData(Read(origins->CommitHash).StateRoot, "k"), R"({"v":2})");
}

}  // namespace
}  // namespace quillomar::merge
