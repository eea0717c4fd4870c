#include "core/VersionControlLib/checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint_testing.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/collections.h"

namespace quillomar::checkpoint {
namespace checkpoint_test {

using namespace checkpoint_testing;

const Context bg = Context::Background();

// ---- Merging participants' state ----

TEST(MergeStateTest, RootsAndRecordChangesCombineOnlyOneWay) {
  const stateindex::CollectionChange change{"notes", "a", "", hashOf('a')};
  struct caseRow {
    const char* name;
    std::optional<stateindex::IndexRoot> leftRoot, rightRoot;
    bool leftChange, rightChange;
    const char* want;  // empty: success
  };
  const caseRow cases[] = {
      {"same roots", rootOf('1'), rootOf('1'), false, false, ""},
      {"different roots", rootOf('1'), rootOf('2'), false, false,
       "checkpoint participants prepared conflicting state roots"},
      {"root and empty state", rootOf('1'), stateindex::IndexRoot(), false, false,
       "checkpoint participants prepared conflicting state roots"},
      {"receiver root, other change", rootOf('1'), std::nullopt, false, true,
       "checkpoint cannot combine a replacement root with record changes"},
      {"receiver change, other root", std::nullopt, rootOf('1'), true, false,
       "checkpoint cannot combine a replacement root with record changes"},
      {"changes on both sides", std::nullopt, std::nullopt, true, true, ""},
      {"nothing", std::nullopt, std::nullopt, false, false, ""},
  };
  for (const caseRow& c : cases) {
    PreparedCheckpointDependencies left, right;
    left.StateRoot = c.leftRoot;
    right.StateRoot = c.rightRoot;
    if (c.leftChange) left.RecordChanges.push_back(change);
    if (c.rightChange) right.RecordChanges.push_back(change);
    Status st = left.MergeState(right);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  PreparedCheckpointDependencies a, b;
  a.RecordChanges = {change};
  b.RecordChanges = {{"notes", "b", "", hashOf('b')}};
  ASSERT_TRUE(a.MergeState(b));
  ASSERT_EQ(a.RecordChanges.size(), 2u);
  EXPECT_EQ(a.RecordChanges[1].Key, "b");
  PreparedCheckpointDependencies none, rooted;
  rooted.StateRoot = rootOf('3');
  ASSERT_TRUE(none.MergeState(rooted));
  EXPECT_EQ(none.StateRoot, rootOf('3'));
}

// ---- File metadata ----

filetree::File workingFile(std::string path, std::string hash) {
  filetree::File f;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.Path = std::move(path);
  f.ContentHash = std::move(hash);
  return f;
}

filetree::File workingDirectory(std::string path) {
  filetree::File f;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.Path = std::move(path);
  f.IsDirectory = true;
  return f;
}

TEST(ResolveCheckpointMetadataTest, RefusesWhatTheResolverDoesNotAccountFor) {
  const filetree::FileMetadata good{"quillomar.note", "{\"a\":1}", {}};
  using Map = std::map<std::string, filetree::FileMetadata>;
  struct caseRow {
    const char* name;
    FileMetadataResolver resolver;
    const char* want;
  };
  const caseRow cases[] = {
      {"no resolver", nullptr, "Doveza checkpoint requires a file metadata resolver"},
      {"resolver fails",
       [](const std::vector<PreparedCommitFile>&) -> Result<Map> { return Fail(Errorf("parser is away")); },
       "resolve checkpoint metadata: parser is away"},
      {"missing file",
       [&](const std::vector<PreparedCommitFile>&) -> Result<Map> { return Map{{"docs/a.md", good}}; },
       "file metadata is unavailable for Docs/B.md"},
      {"extra key",
       [&](const std::vector<PreparedCommitFile>&) -> Result<Map> {
         return Map{{"docs/a.md", good}, {"docs/b.md", good}, {"docs/c.md", good}};
       },
       "file metadata contains files outside the prospective checkpoint"},
      {"invalid metadata",
       [&](const std::vector<PreparedCommitFile>&) -> Result<Map> {
         return Map{{"docs/a.md", good}, {"docs/b.md", filetree::FileMetadata{"", "{}", {}}}};
       },
       "file metadata is invalid for Docs/B.md: invalid file metadata schema"},
  };
  for (const caseRow& c : cases) {
    std::vector<filetree::File> files = {workingDirectory("Docs"), workingFile("Docs/a.md", hashOf('a')),
                                         workingFile("Docs/B.md", hashOf('b'))};
    auto got = resolveCheckpointMetadata(files, c.resolver);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_FALSE(files[1].Metadata) << c.name;
  }
}

TEST(ResolveCheckpointMetadataTest, AttachesCopiesAndDropsEmptyMetadata) {
  std::vector<filetree::File> files = {workingDirectory("Docs"), workingFile("Docs/a.md", hashOf('a')),
                                       workingFile("Docs/b.md", hashOf('b'))};
  files[2].Metadata = filetree::FileMetadata{"old", "{}", {}};
  std::vector<PreparedCommitFile> seen;
  auto got = resolveCheckpointMetadata(files, [&](const std::vector<PreparedCommitFile>& handed) {
    seen = handed;
    return Result<std::map<std::string, filetree::FileMetadata>>(std::map<std::string, filetree::FileMetadata>{
        {"docs/a.md", filetree::FileMetadata{"quillomar.note", "{\"a\":1}", {}}}, {"docs/b.md", {}}});
  });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[2].Metadata);
  EXPECT_EQ(seen[2].Metadata->Schema, "old");
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].IsDirectory);
  ASSERT_TRUE((*got)[1].Metadata);
  EXPECT_EQ((*got)[1].Metadata->Schema, "quillomar.note");
  EXPECT_FALSE((*got)[2].Metadata);
  ASSERT_TRUE(files[1].Metadata);
  EXPECT_EQ(files[1].Metadata->Data, "{\"a\":1}");
  EXPECT_FALSE(files[2].Metadata);

  auto kept = PreserveFileMetadata(*got);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_TRUE(kept->at("docs/b.md").Empty());
  EXPECT_EQ(kept->at("docs/a.md").Schema, "quillomar.note");
}

// ---- The commit object ----

class FileCommitTest : public checkpointFixture {
 protected:
  commit::SharedCommit read(const std::string& id) {
    commit::SharedCommit c;
    auto parsed = objects::ParseObjectIdToRead(id);
    EXPECT_TRUE(parsed);
    if (!parsed) return c;
    auto st = commit::ReadCommit(bg, repo_.objects, *parsed, c);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }
};

TEST_F(FileCommitTest, FirstCommitFillsTheRecordAndTracksWhatItCreated) {
  scopedEnv env("QUILLOMAR_ZEL_INSTALLATION_ID", "  install-1 \n");
  const std::vector<filetree::sharedFileVersion> entries = {directoryEntry("Docs"),
                                                            fileEntry("Docs/a.md", hashOf('a'), 3)};
  createdObjects created;
  const std::string id = commitOf(entries, "", {}, &created);
  ASSERT_EQ(id.size(), 64u);
  const commit::SharedCommit c = read(id);
  EXPECT_EQ(c.Domain, "files");
  EXPECT_TRUE(c.Parents.empty());
  EXPECT_EQ(c.Operation, "user_commit");
  EXPECT_EQ(c.Kind, "user_commit");
  EXPECT_EQ(c.EventType, "saved_version");
  EXPECT_EQ(c.Mode, "controlled");
  EXPECT_EQ(c.Changes.size(), 64u);
  EXPECT_EQ(c.ContentRoot, c.TargetHash);
  EXPECT_EQ(c.ActorID, "install-1");
  EXPECT_EQ(c.FileCount, 1);
  EXPECT_TRUE(c.StateRoot.empty());

  std::map<std::string, int> types;
  for (const auto& entry : created) types[entry.second.Type]++;
  EXPECT_EQ(types["commit"], 1);
  EXPECT_EQ(types["changes"], 1);
  EXPECT_EQ(types["tree"], 2);  // the root and Docs
  EXPECT_EQ(created.count(*objects::ParseObjectIdToRead(id)), 1u);

  // The same commit again is already stored: nothing of it is this operation's to remove.
  createdObjects again;
  EXPECT_EQ(commitOf(entries, "", {}, &again), id);
  EXPECT_TRUE(again.empty());
}

TEST_F(FileCommitTest, ChildRecordsChangesAndInheritsOrReplacesTheStateRoot) {
  scopedEnv env("QUILLOMAR_ZEL_INSTALLATION_ID", nullptr);
  const auto a = fileEntry("a.md", hashOf('a'), 3);
  const std::string parent = commitOf({a}, "", {}, nullptr);
  const auto b = fileEntry("b.md", hashOf('b'), 4);
  const std::string child = commitOf({a, b}, parent, {a}, nullptr);
  const commit::SharedCommit c = read(child);
  EXPECT_EQ(c.Parents, std::vector<std::string>{parent});
  EXPECT_EQ(c.Changes.size(), 64u);
  EXPECT_TRUE(c.ActorID.empty());

  // A state root from record changes on the first commit starts from the empty state, and a child inherits it.
  PreparedCheckpointDependencies deps;
  auto index = stateindex::NewPersistentIndex(bg, repo_.objects);
  stateindex::IndexedRecord record;
  record.Kind = "test";
  record.ID = "r1";
  record.Data = "{}";
  auto recordID = index.PutRecord(record);
  ASSERT_TRUE(recordID) << recordID.error().Message();
  deps.RecordChanges = {{"notes", "r1", "", recordID->Hex()}};
  ControlledCommitHooks hooks;
  auto refs = applyCheckpointDependencies(bg, repo_, "", hooks, deps);
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_TRUE(hooks.StateRoot);
  ASSERT_TRUE(hooks.StateRoot->has_value());
  ASSERT_TRUE(deps.ObjectRoots);
  EXPECT_EQ(deps.ObjectRoots(), std::vector<objects::ObjectId>{**hooks.StateRoot});

  FileCommitInput in = saveInput("", 1);
  in.StateRoot = hooks.StateRoot;
  auto rooted = createFileCommitObjectTracked(bg, repo_, {a}, filetree::changeEventsBetweenTrees({}, {{a.NormalizedPath, a}}),
                                              std::nullopt, nullptr, in);
  ASSERT_TRUE(rooted) << rooted.error().Message();
  // Without changes the child names no changes object and keeps its parent's state root.
  const std::string inherited = commitOf({a}, rooted->Hex(), {a}, nullptr);
  EXPECT_EQ(read(inherited).StateRoot, (*hooks.StateRoot)->Hex());
  EXPECT_TRUE(read(inherited).Changes.empty());

  // A hooks root together with record changes is refused.
  ControlledCommitHooks both;
  both.StateRoot = *hooks.StateRoot;
  PreparedCheckpointDependencies changes;
  changes.RecordChanges = deps.RecordChanges;
  auto refused = applyCheckpointDependencies(bg, repo_, "", both, changes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "checkpoint cannot combine a replacement root with record changes");

  // Invalid metadata references are refused before anything else.
  PreparedCheckpointDependencies badRefs;
  badRefs.CommitMetadataRefs = {{"nope", "x", "y"}};
  ControlledCommitHooks plain;
  auto bad = applyCheckpointDependencies(bg, repo_, "", plain, badRefs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid or duplicate commit metadata reference");
}

TEST_F(FileCommitTest, StoryClockGivesTheStoryActor) {
  scopedEnv env("QUILLOMAR_ZEL_INSTALLATION_ID", "install-1");
  folderclock::StartFolderClock(repo_.folderPath, Time::FromUnix(1700000000), Time::Now());
  const std::string id = commitOf({fileEntry("a.md", hashOf('a'), 1)}, "", {}, nullptr);
  folderclock::ReleaseFolderClock(repo_.folderPath);
  EXPECT_EQ(read(id).ActorID, folderclock::StoryActorID());
}

TEST_F(FileCommitTest, ParentOfAnotherDomainIsRefused) {
  const std::string blob = [&] {
    auto put = repo_.objects.Put(bg, objects::ObjectTypeBlob, "x");
    return put ? put->Hex() : std::string();
  }();
  auto got = createFileCommitObjectTracked(bg, repo_, {}, {}, std::nullopt, nullptr, saveInput(blob, 0));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("commit"), std::string::npos) << got.error().Message();
}

}  // namespace checkpoint_test
}  // namespace quillomar::checkpoint
