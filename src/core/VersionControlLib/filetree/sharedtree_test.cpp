#include "core/VersionControlLib/filetree/sharedtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"

namespace quillomar::filetree {
namespace sharedtree_test {

using filetree_testing::ID;
using filetree_testing::MemoryObjects;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

File WorkingFile(std::string path, std::string_view content, bool dir = false) {
  File f;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.FileType = dir ? "Doveza" : std::string(pathrules::FileType(path));
  f.IsBinary = !dir && pathrules::IsBinaryFile(path);
  f.IsDirectory = dir;
  if (!dir) {
    f.ContentHash = Sha256Hex(content);
    f.SizeBytes = static_cast<int64_t>(content.size());
  }
  f.Path = std::move(path);
  return f;
}

// The identity as the rule states it, spelled out by hand: the JSON text is written here as a literal.
std::string IdentityOf(std::string_view json) {
  std::string name = "quillomar-file-version";
  name.push_back('\0');
  name.append(json);
  return NewV5(NamespaceOID(), name).String();
}

TEST(SharedFileVersionID, CrossCheckedIdentities) {
  const sharedFileSnapshot s = buildSharedFileTree(
      {WorkingFile("Docs/Report.txt", "hello"), WorkingFile("Docs", "", true)}, {}, {});
  ASSERT_EQ(s.versions.size(), 2u);
  const sharedFileVersion& dir = s.versions[0];
  const sharedFileVersion& file = s.versions[1];
  ASSERT_EQ(dir.NormalizedPath, "docs");
  ASSERT_EQ(file.NormalizedPath, "docs/report.txt");

  const std::string fileJSON =
      "{\"id\":\"\",\"path\":\"Docs/Report.txt\",\"normalizedPath\":\"docs/report.txt\",\"fileType\":\"Text\","
      "\"sizeBytes\":5,\"contentHash\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
      "\"isBinary\":false,\"entryType\":\"file\"}";
  const std::string dirJSON =
      "{\"id\":\"\",\"path\":\"Docs\",\"normalizedPath\":\"docs\",\"fileType\":\"Doveza\",\"sizeBytes\":0,"
      "\"isBinary\":false,\"entryType\":\"directory\"}";
  EXPECT_EQ(sharedFileVersionJSON(file).value_or(""), fileJSON);
  EXPECT_EQ(sharedFileVersionJSON(dir).value_or(""), dirJSON);
  EXPECT_EQ(file.ID, IdentityOf(fileJSON));
  EXPECT_EQ(dir.ID, IdentityOf(dirJSON));
  // Pinned: computed once with an independent UUID implementation over the texts above.
  EXPECT_EQ(file.ID, "b838fd17-ddd1-5e3d-af0b-2801f01fe612");
  EXPECT_EQ(dir.ID, "44c06cc5-2e27-52b4-bdbf-2c2b1d890bd8");
}

TEST(SharedFileVersionID, JSONFollowsFieldOrderOmissionsAndEscaping) {
  sharedFileVersion v;
  v.Path = "a<b>&\"\\\x01\x7f\xe2\x80\xa8\xff.txt";
  v.NormalizedPath = "k";
  v.FileType = "Text";
  v.SizeBytes = -3;
  v.ModifiedAt = "2025-01-01 00:00:00";
  v.ManifestHash = "m";
  v.IsBinary = true;
  v.Metadata = FileMetadata{"s", " { \"b\" : [ 1 , \"<\\u0041\u2029>\" ] , \"a\" : 1.50 } ", {"o1", "o2"}};
  EXPECT_EQ(sharedFileVersionJSON(v).value_or("failed"),
            "{\"id\":\"\",\"path\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\u0001\x7f\\u2028\\ufffd.txt\","
            "\"normalizedPath\":\"k\",\"fileType\":\"Text\",\"sizeBytes\":-3,"
            "\"modifiedAt\":\"2025-01-01 00:00:00\",\"manifestHash\":\"m\",\"isBinary\":true,"
            "\"metadata\":{\"schema\":\"s\",\"data\":{\"b\":[1,\"\\u003c\\u0041\\u2029\\u003e\"],\"a\":1.50},"
            "\"objects\":[\"o1\",\"o2\"]}}");

  // Every field but the identity takes part; the identity itself does not.
  const std::string base = sharedFileVersionID(v);
  sharedFileVersion same = v;
  same.ID = "anything";
  EXPECT_EQ(sharedFileVersionID(same), base);
  sharedFileVersion respelled = v;
  respelled.Path = "A<b>&\"\\\x01\x7f\xe2\x80\xa8\xff.txt";
  EXPECT_NE(sharedFileVersionID(respelled), base);

  // Metadata that is not JSON: the identity comes from the normalized path.
  sharedFileVersion broken = v;
  broken.Metadata->Data = "{nope";
  EXPECT_FALSE(sharedFileVersionJSON(broken));
  EXPECT_EQ(sharedFileVersionID(broken), IdentityOf("k"));
}

TEST(BuildSharedFileTree, CopiesSortsAndIdentifies) {
  File withMeta = WorkingFile("b/Z.md", "z");
  withMeta.Metadata = FileMetadata{"s", "{}", {}};
  File emptyMeta = WorkingFile("a.bin", "a");
  emptyMeta.Metadata = FileMetadata{};
  std::vector<changeEventDraft> drafts(1);
  drafts[0].ChangeType = "added";
  const sharedFileSnapshot s = buildSharedFileTree({withMeta, WorkingFile("b", "", true), emptyMeta},
                                                   {{"b/z.md", ID("manifest")}}, drafts);
  ASSERT_EQ(s.versions.size(), 3u);
  EXPECT_EQ(s.versions[0].Path, "a.bin");
  EXPECT_EQ(s.versions[1].Path, "b");
  EXPECT_EQ(s.versions[2].Path, "b/Z.md");
  EXPECT_FALSE(s.versions[0].Metadata.has_value()) << "empty metadata becomes absent";
  EXPECT_TRUE(s.versions[0].IsBinary);
  EXPECT_EQ(s.versions[1].EntryType, "directory");
  EXPECT_EQ(s.versions[2].EntryType, "file");
  EXPECT_EQ(s.versions[2].ManifestHash, ID("manifest"));
  EXPECT_EQ(s.versions[2].Metadata, withMeta.Metadata);
  for (const auto& v : s.versions) {
    EXPECT_EQ(v.ID, sharedFileVersionID(v));
    EXPECT_TRUE(v.ModifiedAt.empty());
  }
  ASSERT_EQ(s.drafts.size(), 1u);
  EXPECT_FALSE(s.incremental.has_value());
}

TEST(DirectoryTreeEntryFor, RefusesWhatATreeCannotHold) {
  sharedFileVersion dir;
  dir.Path = "Docs";
  dir.NormalizedPath = "docs";
  dir.EntryType = "directory";
  struct Case {
    std::string name;
    std::function<void(sharedFileVersion&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key differs", [](sharedFileVersion& v) { v.NormalizedPath = "Docs"; },
       "file \"Docs\" has normalized path \"Docs\""},
      {"directory with empty metadata", [](sharedFileVersion& v) { v.Metadata = FileMetadata{}; },
       "directory \"Docs\" carries file content"},
      {"directory with size", [](sharedFileVersion& v) { v.SizeBytes = 1; }, "directory \"Docs\" carries file content"},
      {"empty type", [](sharedFileVersion& v) { v.EntryType = ""; }, "entry \"Docs\" has unknown type \"\""},
      {"other type", [](sharedFileVersion& v) { v.EntryType = "dir"; }, "entry \"Docs\" has unknown type \"dir\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sharedFileVersion v = dir;
    c.change(v);
    auto e = directoryTreeEntryFor(v);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.want);
    MemoryObjects objects;
    auto root = putFileTreeObjects({v}, objects.Store());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Message(), c.want);
    EXPECT_TRUE(objects.written.empty()) << "nothing is stored before every version converts";
  }
}

// Versions of a small Doveza, built as a Save builds them.
std::vector<sharedFileVersion> Versions(const std::vector<File>& files, bool manifests = true) {
  ManifestMap m;
  if (manifests) {
    for (const File& f : files) {
      if (!f.IsDirectory) m[f.NormalizedPath] = ID("manifest " + f.Path);
    }
  }
  return buildSharedFileTree(files, m, {}).versions;
}

std::vector<sharedFileVersion> Sorted(std::vector<sharedFileVersion> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.NormalizedPath < b.NormalizedPath; });
  return v;
}

void ExpectSameVersions(const std::vector<sharedFileVersion>& got, const std::vector<sharedFileVersion>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Path);
    EXPECT_EQ(got[i].Path, want[i].Path);
    EXPECT_EQ(got[i].NormalizedPath, want[i].NormalizedPath);
    EXPECT_EQ(got[i].ID, want[i].ID);
    EXPECT_EQ(got[i].ManifestHash, want[i].ManifestHash);
  }
}

TEST(ReadFileTree, RoundTripsAndRequiresSavedCopies) {
  MemoryObjects objects;
  const std::vector<File> files = {WorkingFile("Docs", "", true), WorkingFile("Docs/Report.txt", "hello"),
                                   WorkingFile("Docs/Sub", "", true), WorkingFile("Docs/Sub/x.bin", "x"),
                                   WorkingFile("top.md", "t")};
  const std::vector<sharedFileVersion> versions = Versions(files);
  auto root = putFileTreeObjects(versions, objects.Store());
  ASSERT_TRUE(root) << root.error().Message();

  auto read = readFileTreeObjects(objects.Read(), *root, true);
  ASSERT_TRUE(read) << read.error().Message();
  // Walk order: a directory before its contents.
  std::vector<std::string> order;
  for (const auto& v : *read) order.push_back(v.Path);
  EXPECT_EQ(order, (std::vector<std::string>{"Docs", "Docs/Report.txt", "Docs/Sub", "Docs/Sub/x.bin", "top.md"}));
  ExpectSameVersions(Sorted(*read), versions);

  // One file without a saved copy: a restorable commit cannot be read, any other can.
  const std::vector<sharedFileVersion> unsaved = Versions(files, false);
  auto bare = putFileTreeObjects(unsaved, objects.Store());
  ASSERT_TRUE(bare);
  auto refused = readFileTreeObjects(objects.Read(), *bare, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file \"Docs/Report.txt\" has no saved copy");
  auto allowed = readFileTreeObjects(objects.Read(), *bare, false);
  ASSERT_TRUE(allowed);
  ExpectSameVersions(Sorted(*allowed), unsaved);
}

TEST(ReadFileTree, AnyStoredTypeButDirIsAFile) {
  directoryTreeEntry odd = filetree_testing::FileEntry("odd", "o", 3);
  odd.Type = "file";
  odd.normalized = "odd";
  directoryTreeEntryAt at{"Dir", "dir", odd};
  at.Entry.Type = "symlink";
  auto v = sharedFileFromTreeEntry(false, at);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->EntryType, "file");
  EXPECT_EQ(v->Path, "Dir/odd");
  EXPECT_EQ(v->NormalizedPath, "dir/odd");
  EXPECT_EQ(v->SizeBytes, 3);
}

TEST(ReadFileTreeFromParent, MatchesAFullReadAndRespellsBelowARenamedDirectory) {
  MemoryObjects objects;
  const std::vector<File> parentFiles = {
      WorkingFile("Photos", "", true),        WorkingFile("Photos/a.jpg", "a"),
      WorkingFile("Photos/Trip", "", true),   WorkingFile("Photos/Trip/b.jpg", "b"),
      WorkingFile("notes.txt", "n"),          WorkingFile("gone.txt", "g"),
      WorkingFile("keep.txt", "k"),
  };
  const std::vector<File> childFiles = {
      WorkingFile("photos", "", true),        WorkingFile("photos/a.jpg", "a"),
      WorkingFile("photos/Trip", "", true),   WorkingFile("photos/Trip/b.jpg", "b"),
      WorkingFile("notes.txt", "n2"),         WorkingFile("new.txt", "new"),
      WorkingFile("keep.txt", "k"),
  };
  const auto parent = Versions(parentFiles);
  const auto child = Versions(childFiles);
  auto parentRoot = putFileTreeObjects(parent, objects.Store());
  auto childRoot = putFileTreeObjects(child, objects.Store());
  ASSERT_TRUE(parentRoot && childRoot);

  auto derived = readFileTreeFromParent(objects.Read(), *parentRoot, *childRoot, parent, true);
  ASSERT_TRUE(derived) << derived.error().Message();
  ExpectSameVersions(*derived, child);
  // Respelled only in case: the keys stay, the paths below show the new spelling.
  for (const auto& v : *derived) {
    if (v.NormalizedPath.starts_with("photos")) EXPECT_TRUE(v.Path.starts_with("photos")) << v.Path;
  }

  // A parent list that lacks saved copies where the child tree did not change them is refused for a restorable
  // child.
  auto unsaved = Versions(parentFiles, false);
  auto refused = readFileTreeFromParent(objects.Read(), *parentRoot, *childRoot, unsaved, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file \"keep.txt\" has no saved copy");
}

TEST(ChangeEventsBetweenTrees, ComparesContentNotManifestsOrMetadata) {
  SharedFileVersionMap old;
  SharedFileVersionMap now;
  for (const auto& v : Versions({WorkingFile("a.txt", "a"), WorkingFile("b.txt", "b"), WorkingFile("c.txt", "c")})) {
    old[v.NormalizedPath] = v;
  }
  now = old;
  now["a.txt"].ManifestHash = ID("other manifest");
  now["a.txt"].Metadata = FileMetadata{"s", "{}", {}};
  now.erase("b.txt");
  sharedFileVersion moved = old["b.txt"];
  moved.Path = "B2.txt";
  moved.NormalizedPath = "b2.txt";
  now["b2.txt"] = moved;
  now["c.txt"].ContentHash = ID("c2");
  const auto drafts = changeEventsBetweenTrees(old, now);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].ChangeType, "renamed");
  EXPECT_EQ(drafts[0].Path, "B2.txt");
  EXPECT_EQ(drafts[0].OldPath, "b.txt");
  EXPECT_EQ(drafts[1].ChangeType, "modified");
  EXPECT_EQ(drafts[1].Path, "c.txt");
}

TEST(PortableFileTrees, DiffAndEntriesAtPaths) {
  MemoryObjects objects;
  auto oldRoot = putFileTreeObjects(
      Versions({WorkingFile("Docs", "", true), WorkingFile("Docs/a.txt", "a"), WorkingFile("b.txt", "b")}, false),
      objects.Store());
  auto newRoot = putFileTreeObjects(
      Versions({WorkingFile("Docs", "", true), WorkingFile("Docs/a.txt", "a2"), WorkingFile("c.txt", "c")}),
      objects.Store());
  ASSERT_TRUE(oldRoot && newRoot);

  std::vector<std::string> seen;
  auto st = DiffPortableFileTrees(objects.Read(), nullptr, *oldRoot, *newRoot, true,
                                  [&](const PortableFileEntry* before, const PortableFileEntry* after) -> Status {
                                    seen.push_back((before ? before->Path : "-") + ">" + (after ? after->Path : "-"));
                                    return Ok();
                                  });
  ASSERT_TRUE(st) << st.error().Message();
  // The directory whose contents changed is visited with both sides; the old side needs no saved copy.
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt>-", "->c.txt", "Docs>Docs", "Docs/a.txt>Docs/a.txt"}));

  // The new side must have saved copies when asked to.
  auto refused = DiffPortableFileTrees(objects.Read(), nullptr, *newRoot, *oldRoot, true,
                                       [](const PortableFileEntry*, const PortableFileEntry*) { return Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file \"b.txt\" has no saved copy");

  auto entries = PortableFileTreeEntries(objects.Read(), nullptr, *newRoot,
                                         {"docs/A.TXT", "", ".", "../x", "missing.txt", "Docs"});
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("docs/a.txt").Path, "Docs/a.txt");
  EXPECT_EQ(entries->at("docs/a.txt").ContentHash, Sha256Hex("a2"));
  EXPECT_EQ(entries->at("docs").EntryType, "directory");
}

// A tree bomb: `levels` directories deep, each holding two names for the same subtree, so that a few small objects
// list 2^levels paths.
std::string TreeBomb(MemoryObjects& objects, int levels) {
  std::string id = objects.PutTree(encodeDirectoryTree({filetree_testing::FileEntry("f", "leaf", 1)}, false).value());
  for (int i = 0; i < levels; ++i) {
    id = objects.PutTree(encodeDirectoryTree({filetree_testing::DirEntry("a", id), filetree_testing::DirEntry("b", id)},
                                             i + 1 == levels)
                             .value());
  }
  return id;
}

TEST(PortableTreeBudget, TreeBombIsRefusedBeforeItIsExpanded) {
  MemoryObjects objects;
  const std::string bomb = TreeBomb(objects, 40);  // 2^41 paths in 41 objects
  const auto tooLarge = [](const Error& e) {
    EXPECT_TRUE(Is(e, ErrFolderTooLarge())) << e.Message();
    EXPECT_EQ(e.Message(), "the Doveza is too large: its trees list more than 1000000 entries");
  };

  objects.ResetCounts();
  auto budget = NewPortableTreeBudget();
  auto whole = readFileTreeObjects(objects.Read(), filetree_testing::TreeID(bomb), false, budget);
  ASSERT_FALSE(whole);
  tooLarge(whole.error());
  EXPECT_EQ(budget->remaining, 0);
  EXPECT_EQ(objects.read.size(), 41u) << "each distinct object is read once";

  int visits = 0;
  objects.ResetCounts();
  auto diff = DiffPortableFileTrees(objects.Read(), NewPortableTreeBudget(), std::nullopt, filetree_testing::TreeID(bomb), false,
                                    [&](const PortableFileEntry*, const PortableFileEntry*) {
                                      ++visits;
                                      return Ok();
                                    });
  ASSERT_FALSE(diff);
  tooLarge(diff.error());
  EXPECT_EQ(visits, 0) << "nothing of the bomb reaches the visitor";
  EXPECT_EQ(objects.read.size(), 41u);

  // One operation, one budget: readers sharing it stop together.
  MemoryObjects small;
  const std::string tree = TreeBomb(small, 3);  // 2+4+8 directory entries and 8 files: 22 entries
  auto shared = std::make_shared<PortableTreeBudget>(PortableTreeBudget{43});
  ASSERT_TRUE(readFileTreeObjects(small.Read(), filetree_testing::TreeID(tree), false, shared));
  EXPECT_EQ(shared->remaining, 21);
  auto second = readFileTreeObjects(small.Read(), filetree_testing::TreeID(tree), false, shared);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrFolderTooLarge()));
  auto exact = std::make_shared<PortableTreeBudget>(PortableTreeBudget{22});
  auto fits = readFileTreeObjects(small.Read(), filetree_testing::TreeID(tree), false, exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 22u);
  EXPECT_EQ(exact->remaining, 0);
}

class StoreFixture : public ::testing::Test {
 protected:
  const objects::ObjectStore& store() { return env_.store(); }
  ObjectReadFunc read() {
    return [this](const objects::ObjectId& id) { return env_.store().Get(bg(), id); };
  }
  std::string PutCommit(std::string tree, std::vector<std::string> parents, std::string changes) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.TargetHash = std::move(tree);
    c.Parents = std::move(parents);
    c.Changes = std::move(changes);
    auto id = store().PutJSON(bg(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : std::string();
  }

  objects::store_testing::StoreEnv env_;
};

struct Created {
  std::string Type;
  platform::FileTime ModTime{};
};

TEST_F(StoreFixture, SaveStoresTreesAndChangesThatPassTheSyncCheck) {
  const std::vector<File> parentFiles = {WorkingFile("Docs", "", true), WorkingFile("Docs/a.txt", "a"),
                                         WorkingFile("Other", "", true), WorkingFile("Other/o.txt", "o")};
  FileMap initial;
  for (const File& f : parentFiles) initial[f.NormalizedPath] = f;
  sharedFileSnapshot first = buildSharedFileTree(parentFiles, {}, buildChangeEvents({}, initial));
  std::map<objects::ObjectId, Created> created;
  auto parentRoot = putFileTreeTracked(bg(), store(), first, &created);
  ASSERT_TRUE(parentRoot) << parentRoot.error().Message();
  EXPECT_EQ(created.size(), 3u);
  for (const auto& entry : created) EXPECT_EQ(entry.second.Type, "tree");
  auto added = putFileChangesTracked(bg(), store(), first.drafts, &created);
  ASSERT_TRUE(added && added->has_value());
  commit::SharedCommit check;
  check.Domain = "files";
  check.TargetHash = parentRoot->Hex();
  check.Changes = (*added)->Hex();
  EXPECT_TRUE(checkFileCommitSyncs(bg(), store(), check)) << "a first commit lists every entry as added";
  const std::string parent = PutCommit(parentRoot->Hex(), {}, (*added)->Hex());

  // No changes: no changes object, and a commit with its parent's tree passes without one.
  auto none = putFileChangesTracked(bg(), store(), {}, &created);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  check.Parents = {parent};
  check.Changes = "";
  EXPECT_TRUE(checkFileCommitSyncs(bg(), store(), check));

  // An incremental Save rewrites only the directories on changed paths.
  std::vector<File> childFiles = parentFiles;
  childFiles[1] = WorkingFile("Docs/a.txt", "a2");
  FileVersionMap base;
  for (const auto& v : first.versions) {
    base[v.NormalizedPath] = FileVersion{v.ID,          v.Path,         v.NormalizedPath, v.FileType,
                                         v.SizeBytes,   v.ModifiedAt,   v.ContentHash,    v.ManifestHash,
                                         v.IsBinary,    v.isDirectory(), v.Metadata};
  }
  FileMap current;
  for (const File& f : childFiles) current[f.NormalizedPath] = f;
  sharedFileSnapshot second = buildSharedFileTree(childFiles, {}, buildChangeEvents(base, current));
  second.incremental = incrementalTreeBase{*parentRoot, changedTreePaths(base, childFiles, {})};
  std::map<std::string, Created> secondCreated;
  auto childRoot = putFileTreeTracked(bg(), store(), second, &secondCreated);
  ASSERT_TRUE(childRoot) << childRoot.error().Message();
  EXPECT_EQ(secondCreated.size(), 2u) << "the root and Docs; Other keeps its id";
  MemoryObjects unused;
  auto full = putFileTreeObjects(second.versions, unused.Store());
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, *childRoot) << "an incremental build gives the full build's root";

  auto changes = putFileChangesTracked(bg(), store(), second.drafts, &secondCreated);
  ASSERT_TRUE(changes && changes->has_value());
  EXPECT_EQ(secondCreated.at((*changes)->Hex()).Type, "changes");
  check.TargetHash = childRoot->Hex();
  check.Changes = (*changes)->Hex();
  EXPECT_TRUE(checkFileCommitSyncs(bg(), store(), check));
  check.Changes = "";
  auto differ = checkFileCommitSyncs(bg(), store(), check);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().Message(), "file commit lists changes that differ from its trees");
  EXPECT_TRUE(VerifyFileCommitChanges(read(), NewPortableTreeBudget(), *parentRoot,
                                      commit::SharedCommit{.TargetHash = childRoot->Hex(),
                                                           .Changes = (*changes)->Hex()}));
}

TEST_F(StoreFixture, SyncCheckRefusesATreeBombAsTooMuchToSync) {
  // The bomb's objects go into the Doveza's store.
  MemoryObjects objects;
  const std::string bomb = TreeBomb(objects, 30);
  for (const std::string& id : objects.written) {
    ASSERT_TRUE(store().Put(bg(), objects::ObjectTypeTree, objects.Payload(id)));
  }
  commit::SharedCommit c;
  c.Domain = "files";
  c.TargetHash = bomb;
  auto st = checkFileCommitSyncs(bg(), store(), c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFolderTooLarge()));
  EXPECT_EQ(st.error().Message(),
            "this Save changes too much to sync at once, save fewer changes at a time: the Doveza is too large: its "
            "trees list more than 1000000 entries");
}

}  // namespace sharedtree_test
}  // namespace quillomar::filetree
