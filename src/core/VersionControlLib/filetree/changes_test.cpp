#include "core/VersionControlLib/filetree/changes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "testing/tempdir.h"

namespace quillomar::filetree {
namespace changes_test {

using filetree_testing::ID;
using filetree_testing::MemoryObjects;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A side of a comparison: path as spelled, content seed ("" for no content hash), size, directory flag.
struct Item {
  std::string path;
  std::string seed;
  int64_t size = 0;
  bool dir = false;
};

FileVersionMap Old(const std::vector<Item>& items) {
  FileVersionMap m;
  for (const Item& it : items) {
    FileVersion v;
    v.Path = it.path;
    v.NormalizedPath = pathrules::NormalizeRelativePath(it.path);
    v.ContentHash = it.seed.empty() ? "" : ID(it.seed);
    v.SizeBytes = it.size;
    v.IsDirectory = it.dir;
    v.ModifiedAt = "2020-01-01 00:00:00";
    m[v.NormalizedPath] = v;
  }
  return m;
}

FileMap New(const std::vector<Item>& items) {
  FileMap m;
  for (const Item& it : items) {
    File f;
    f.Path = it.path;
    f.NormalizedPath = pathrules::NormalizeRelativePath(it.path);
    f.ContentHash = it.seed.empty() ? "" : ID(it.seed);
    f.SizeBytes = it.size;
    f.IsDirectory = it.dir;
    m[f.NormalizedPath] = f;
  }
  return m;
}

// An event in short: type, Path, OldPath, SizeDelta.
std::string Short(const changeEventDraft& e) {
  return e.ChangeType + " " + e.Path + " <- " + e.OldPath + " " + std::to_string(e.SizeDelta);
}

TEST(ChangeEventsTest, BuildTable) {
  struct Case {
    std::string name;
    std::vector<Item> old, now;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal lists", {{"a.txt", "a", 1}, {"d", "", 0, true}}, {{"a.txt", "a", 1}, {"d", "", 0, true}}, {}},
      {"added, modified, deleted",
       {{"m.txt", "m1", 5}, {"z.txt", "z", 7}},
       {{"m.txt", "m2", 8}, {"a.txt", "a", 3}},
       {"deleted z.txt <- z.txt -7", "added a.txt <-  3", "modified m.txt <- m.txt 3"}},
      {"file turned into directory", {{"x", "", 0}}, {{"x", "", 0, true}}, {"modified x <- x 0"}},
      {"size alone", {{"x", "c", 1}}, {{"x", "c", 2}}, {"modified x <- x 1"}},
      {"moved unchanged", {{"a/old.txt", "c", 10}}, {{"b/new.txt", "c", 10}}, {"renamed b/new.txt <- a/old.txt 0"}},
      {"rename pairs on content alone",
       {{"a.txt", "c", 10}},
       {{"z.bin", "c", 99}},
       {"renamed z.bin <- a.txt 89"}},
      {"two deleted, one added: the first deleted key pairs",
       {{"b.txt", "c", 1}, {"a.txt", "c", 1}},
       {{"n.txt", "c", 1}},
       {"deleted b.txt <- b.txt -1", "renamed n.txt <- a.txt 0"}},
      {"one deleted, two added: the first added key pairs",
       {{"o.txt", "c", 1}},
       {{"y.txt", "c", 1}, {"x.txt", "c", 1}},
       {"renamed x.txt <- o.txt 0", "added y.txt <-  1"}},
      {"two and two pair in order",
       {{"d2", "c", 1}, {"d1", "c", 1}},
       {{"n2", "c", 1}, {"n1", "c", 1}},
       {"renamed n1 <- d1 0", "renamed n2 <- d2 0"}},
      {"directories never pair", {{"d", "", 0, true}}, {{"e", "", 0, true}}, {"deleted d <- d 0", "added e <-  0"}},
      {"respelled, same content: nothing", {{"Docs/A.md", "a", 1}}, {{"docs/a.MD", "a", 1}}, {}},
      {"respelled and changed", {{"Docs/A.md", "a", 1}}, {{"docs/a.MD", "b", 2}}, {"modified docs/a.MD <- Docs/A.md 1"}},
      {"deleted come first whatever their paths",
       {{"zz/1", "1", 1}, {"zz/2", "2", 1}},
       {{"aa", "3", 1}},
       {"deleted zz/1 <- zz/1 -1", "deleted zz/2 <- zz/2 -1", "added aa <-  1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = buildChangeEvents(Old(c.old), New(c.now));
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(Short(e));
    EXPECT_EQ(got, c.want);

    // Looking only at the keys where the lists differ gives the same events; a key that differs without making
    // an event (a new spelling) is passed over.
    const auto old = Old(c.old);
    const auto now = New(c.now);
    std::vector<std::string> at;
    const auto keys = changedFilePaths(old, now);
    for (const auto& e : committedChangeEventsAt("/quillomar-at/doc", ID("base"), old, now, keys)) {
      at.push_back(Short(e) + " " + e.OldContentHash + " " + e.NewContentHash);
    }
    std::vector<std::string> whole;
    for (const auto& e : committedChangeEvents("/quillomar-at/doc", ID("base"), old, now)) {
      whole.push_back(Short(e) + " " + e.OldContentHash + " " + e.NewContentHash);
    }
    EXPECT_EQ(at, whole);
  }
}

TEST(ChangeEventsTest, FieldsOfEachKind) {
  const auto events = buildChangeEvents(Old({{"Gone.txt", "g", 4}, {"M.txt", "m1", 2}, {"Old.txt", "r", 3}}),
                                        New({{"Add.txt", "a", 5}, {"m.TXT", "m2", 6}, {"New.txt", "r", 3}}));
  ASSERT_EQ(events.size(), 4u);
  const changeEventDraft& del = events[0];
  EXPECT_EQ(del.ChangeType, "deleted");
  EXPECT_EQ(del.Path, "Gone.txt");
  EXPECT_EQ(del.OldPath, "Gone.txt");
  EXPECT_EQ(del.NewNormalizedPath, "");
  EXPECT_EQ(del.OldNormalizedPath, "gone.txt");
  EXPECT_EQ(del.OldContentHash, ID("g"));
  EXPECT_EQ(del.NewContentHash, "");
  EXPECT_EQ(del.SizeDelta, -4);
  const changeEventDraft& add = events[1];
  EXPECT_EQ(add.ChangeType, "added");
  EXPECT_EQ(add.OldPath, "");
  EXPECT_EQ(add.NewNormalizedPath, "add.txt");
  EXPECT_EQ(add.OldNormalizedPath, "");
  EXPECT_EQ(add.OldContentHash, "");
  EXPECT_EQ(add.NewContentHash, ID("a"));
  const changeEventDraft& mod = events[2];
  EXPECT_EQ(mod.ChangeType, "modified");
  EXPECT_EQ(mod.Path, "m.TXT");
  EXPECT_EQ(mod.OldPath, "M.txt");
  EXPECT_EQ(mod.NewNormalizedPath, "m.txt");
  EXPECT_EQ(mod.OldNormalizedPath, "m.txt");
  EXPECT_EQ(mod.OldContentHash, ID("m1"));
  EXPECT_EQ(mod.NewContentHash, ID("m2"));
  EXPECT_EQ(mod.SizeDelta, 4);
  const changeEventDraft& ren = events[3];
  EXPECT_EQ(ren.ChangeType, "renamed");
  EXPECT_EQ(ren.Path, "New.txt");
  EXPECT_EQ(ren.OldPath, "Old.txt");
  EXPECT_EQ(ren.NewNormalizedPath, "new.txt");
  EXPECT_EQ(ren.OldNormalizedPath, "old.txt");
  std::set<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.ID.size(), 36u);
    EXPECT_EQ(e.ID[14], '4') << "version-4 identity";
    EXPECT_TRUE(e.OldFileVersionID.empty() && e.NewFileVersionID.empty());
    ids.insert(e.ID);
  }
  EXPECT_EQ(ids.size(), events.size());
}

const std::string kHashA = ID("a");
const std::string kHashB = ID("b");

fileChange Change(std::string type, std::string path, std::string oldPath, std::string oldHash, std::string newHash,
                  int64_t delta) {
  return fileChange{std::move(type), std::move(path), std::move(oldPath), std::move(oldHash), std::move(newHash), delta};
}

TEST(FileChangesTest, EncodingIsCanonicalAndRoundTrips) {
  const std::vector<fileChange> list = {
      Change("deleted", "z.txt", "z.txt", kHashA, "", -3),
      Change("added", "a&b \u00e9.txt", "", "", kHashB, 0),
      Change("renamed", "n.txt", "o.txt", kHashA, kHashA, 0),
  };
  auto payload = encodeFileChanges(list);
  ASSERT_TRUE(payload.has_value()) << payload.error().Message();
  EXPECT_EQ(*payload, "{\"changes\":[{\"changeType\":\"deleted\",\"oldContentHash\":\"" + kHashA +
                          "\",\"oldPath\":\"z.txt\",\"path\":\"z.txt\",\"sizeDelta\":-3},"
                          "{\"changeType\":\"added\",\"newContentHash\":\"" +
                          kHashB +
                          "\",\"path\":\"a\\u0026b \u00e9.txt\",\"sizeDelta\":0},"
                          "{\"changeType\":\"renamed\",\"newContentHash\":\"" +
                          kHashA + "\",\"oldContentHash\":\"" + kHashA +
                          "\",\"oldPath\":\"o.txt\",\"path\":\"n.txt\",\"sizeDelta\":0}],\"formatVersion\":1}");
  auto back = decodeFileChanges(*payload);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, list);
  auto again = encodeFileChanges(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *payload) << "an accepted object re-encodes to itself";
  // White space may follow the value as JSON, but the bytes are then no longer the one canonical encoding.
  EXPECT_EQ(decodeFileChanges(*payload + " \n").error().Message(), "file changes are not canonical");
}

TEST(FileChangesTest, ValidationTable) {
  struct Case {
    std::string name;
    std::vector<fileChange> list;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "file changes must list 1 to 100000 changes"},
      {"added", {Change("added", "a", "", "", kHashA, 1)}, ""},
      {"added without content (directory)", {Change("added", "d", "", "", "", 0)}, ""},
      {"modified", {Change("modified", "a", "a", kHashA, kHashB, 0)}, ""},
      {"bad path", {Change("added", "a/../b", "", "", "", 0)}, "invalid file change path \"a/../b\""},
      {"shared directory", {Change("added", ".quillomar/x", "", "", "", 0)},
       "invalid file change path \".quillomar/x\""},
      {"bad old path", {Change("renamed", "a", "b\\c", "", "", 0)}, "invalid file change path \"b\\\\c\""},
      {"upper-case hash", {Change("added", "a", "", "", Upper(kHashA), 0)},
       "invalid file change content hash for \"a\""},
      {"short hash", {Change("deleted", "a", "a", "abc", "", 0)}, "invalid file change content hash for \"a\""},
      {"added with old path", {Change("added", "a", "b", "", "", 0)}, "invalid added change \"a\""},
      {"added with old hash", {Change("added", "a", "", kHashA, "", 0)}, "invalid added change \"a\""},
      {"deleted with new hash", {Change("deleted", "a", "a", kHashA, kHashB, 0)}, "invalid deleted change \"a\""},
      {"deleted without old path", {Change("deleted", "a", "", kHashA, "", 0)}, "invalid deleted change \"a\""},
      {"modified without old path", {Change("modified", "a", "", "", "", 0)}, "invalid modified change \"a\""},
      {"renamed without old path", {Change("renamed", "a", "", "", "", 0)}, "invalid renamed change \"a\""},
      {"unknown kind", {Change("copied", "a", "b", "", "", 0)}, "invalid file change type \"copied\""},
      {"first failure wins",
       {Change("added", "ok", "", "", "", 0), Change("copied", "a", "", "", "", 0),
        Change("added", "", "", "", "", 0)},
       "invalid file change type \"copied\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateFileChanges(c.list);
    auto payload = encodeFileChanges(c.list);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(payload.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
      ASSERT_FALSE(payload.has_value());
      EXPECT_EQ(payload.error().Message(), c.want);
    }
  }
  std::vector<fileChange> tooMany(100001, Change("added", "a", "", "", "", 0));
  EXPECT_EQ(validateFileChanges(tooMany).error().Message(), "file changes must list 1 to 100000 changes");
  tooMany.pop_back();
  EXPECT_TRUE(validateFileChanges(tooMany).has_value());
}

TEST(FileChangesTest, StrictDecodingTable) {
  const std::string entry = "{\"changeType\":\"added\",\"path\":\"a\",\"sizeDelta\":1}";
  const auto wrap = [](const std::string& entries) {
    return "{\"changes\":[" + entries + "],\"formatVersion\":1}";
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string want;  // the message, or its beginning when it ends in "*"
  };
  std::string deep = "{\"changes\":[";
  for (int i = 0; i < 20; ++i) deep += "[";
  const std::vector<Case> cases = {
      {"space after a colon", "{\"changes\": [" + entry + "],\"formatVersion\":1}", "file changes are not canonical"},
      {"sizeDelta before path", wrap("{\"changeType\":\"added\",\"sizeDelta\":1,\"path\":\"a\"}"),
       "file changes are not canonical"},
      {"formatVersion first", "{\"formatVersion\":1,\"changes\":[" + entry + "]}", "file changes are not canonical"},
      {"repeated key", wrap("{\"changeType\":\"added\",\"path\":\"b\",\"path\":\"a\",\"sizeDelta\":1}"),
       "file changes are not canonical"},
      {"empty optional written out", wrap("{\"changeType\":\"added\",\"oldPath\":\"\",\"path\":\"a\",\"sizeDelta\":1}"),
       "file changes are not canonical"},
      {"null optional written out",
       wrap("{\"changeType\":\"added\",\"oldPath\":null,\"path\":\"a\",\"sizeDelta\":1}"),
       "file changes are not canonical"},
      {"escape written another way", wrap("{\"changeType\":\"added\",\"path\":\"\\u0061\",\"sizeDelta\":1}"),
       "file changes are not canonical"},
      {"sizeDelta left out", wrap("{\"changeType\":\"added\",\"path\":\"a\"}"), "file changes are not canonical"},
      {"undeclared entry key", wrap("{\"changeType\":\"added\",\"id\":\"x\",\"path\":\"a\",\"sizeDelta\":1}"),
       "decode file changes: *"},
      {"undeclared top key", "{\"changes\":[" + entry + "],\"extra\":1,\"formatVersion\":1}",
       "decode file changes: *"},
      {"fraction", wrap("{\"changeType\":\"added\",\"path\":\"a\",\"sizeDelta\":1.0}"), "decode file changes: *"},
      {"exponent", wrap("{\"changeType\":\"added\",\"path\":\"a\",\"sizeDelta\":1e2}"), "decode file changes: *"},
      {"overflow", wrap("{\"changeType\":\"added\",\"path\":\"a\",\"sizeDelta\":9223372036854775808}"),
       "decode file changes: *"},
      {"fractional format", "{\"changes\":[" + entry + "],\"formatVersion\":1.5}", "decode file changes: *"},
      {"string size", wrap("{\"changeType\":\"added\",\"path\":\"a\",\"sizeDelta\":\"1\"}"), "decode file changes: *"},
      {"deep nesting", deep, "decode file changes: *"},
      {"not JSON", "{\"changes\":", "decode file changes: *"},
      {"trailing JSON", wrap(entry) + "{}", "file changes have trailing JSON"},
      {"format 2", "{\"changes\":[" + entry + "],\"formatVersion\":2}", "invalid file changes format"},
      {"format missing", "{\"changes\":[" + entry + "]}", "invalid file changes format"},
      {"no changes", "{\"changes\":[],\"formatVersion\":1}", "file changes must list 1 to 100000 changes"},
      {"invalid entry", wrap("{\"changeType\":\"added\",\"oldPath\":\"b\",\"path\":\"a\",\"sizeDelta\":1}"),
       "invalid added change \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeFileChanges(c.payload);
    ASSERT_FALSE(got.has_value());
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(0, c.want.size() - 1))) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(decodeFileChanges(wrap(entry)).has_value());
}

// A valid path of exactly n bytes (components of at most 99 bytes).
std::string PathOf(size_t n) {
  std::string p(n, 'a');
  for (size_t i = 99; i < n; i += 100) p[i] = '/';
  if (p.back() == '/') p.back() = 'b';
  return p;
}

TEST(FileChangesTest, MetadataLimitIsInclusive) {
  constexpr size_t limit = 16777216;
  std::vector<fileChange> list;
  size_t size = 31;  // {"changes":[],"formatVersion":1} less the comma the first entry does not need
  constexpr size_t overhead = 47;  // {"changeType":"added","path":"","sizeDelta":0} and a comma
  while (limit - size > overhead + 4096) {
    list.push_back(Change("added", PathOf(4000), "", "", "", 0));
    size += overhead + 4000;
  }
  list.push_back(Change("added", PathOf(limit - size - overhead), "", "", "", 0));
  auto payload = encodeFileChanges(list);
  ASSERT_TRUE(payload.has_value()) << payload.error().Message();
  ASSERT_EQ(payload->size(), limit);
  EXPECT_TRUE(decodeFileChanges(*payload).has_value());
  EXPECT_EQ(decodeFileChanges(*payload + " ").error().Message(), "file changes exceed the metadata limit");
  list.back().Path += "c";
  EXPECT_EQ(encodeFileChanges(list).error().Message(), "file changes exceed the metadata limit");
}

// A map of created objects as the Save code keeps it.
struct Created {
  std::string Type;
  platform::FileTime ModTime{};
};

TEST(FileChangesTest, StoreAndReadBack) {
  quillomar::testing::TempDir dir("quillomar-filetree");
  layout::FolderManifest m;
  m.FolderID = "00000000-0000-4000-8000-000000000001";
  const auto l = layout::layoutFromManifest(dir.Path("doc"), dir.Path("home"), m);
  std::filesystem::create_directories(l.ObjectsRoot);
  const objects::ObjectStore store = objects::NewFolderObjectStore(l);
  const ObjectReadFunc read = [&](const objects::ObjectId& id) { return store.Get(Context::Background(), id); };

  std::map<std::string, Created> created;
  auto none = putFileChangesTracked(Context::Background(), store, {}, &created);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no events store no object";
  EXPECT_TRUE(created.empty());
  auto empty = readFileChanges(read, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto events = buildChangeEvents(Old({{"a.txt", "a", 1}, {"b.txt", "b", 2}}),
                                        New({{"c.txt", "a", 1}, {"b.txt", "b2", 5}, {"d", "", 0, true}}));
  ASSERT_EQ(events.size(), 3u);
  auto put = putFileChangesTracked(Context::Background(), store, events, &created);
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  ASSERT_TRUE(put->has_value());
  const std::string id = (*put)->Hex();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created.at(id).Type, "changes");
  auto again = putFileChangesTracked(Context::Background(), store, events, &created);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *put);
  std::map<std::string, Created> second;
  ASSERT_TRUE(putFileChangesTracked(Context::Background(), store, events, &second).has_value());
  EXPECT_TRUE(second.empty()) << "an object already present is not entered as created";
  ASSERT_TRUE(putFileChangesTracked(Context::Background(), store, events,
                                    static_cast<std::map<std::string, Created>*>(nullptr)));

  auto got = readFileChanges(read, id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*got)[i], fileChangeFor(events[i]));
  auto object = store.Get(Context::Background(), **put);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->type, "changes");

  const std::string missing = ID("missing");
  auto lost = readFileChanges(read, missing);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Message().starts_with("read file changes " + missing + ": ")) << lost.error().Message();
  objects::releaseObjectPacks(store.packs);
}

TEST(FileChangesTest, DamagedObjectsAreRefused) {
  MemoryObjects objects;
  const std::string payload = *encodeFileChanges({Change("added", "a", "", "", "", 0)});
  const std::string good = objects::objectDigest("changes", payload);
  objects.Put(good, "changes", payload);
  EXPECT_TRUE(readFileChanges(objects.Read(), good).has_value());
  const std::string asTree = objects::objectDigest("tree", payload);
  objects.Put(asTree, "tree", payload);
  EXPECT_EQ(readFileChanges(objects.Read(), asTree).error().Message(), "file changes " + asTree + " are damaged");
  const std::string wrong = ID("elsewhere");
  objects.Put(wrong, "changes", payload);
  EXPECT_EQ(readFileChanges(objects.Read(), wrong).error().Message(), "file changes " + wrong + " are damaged");
}

// ---- Committed identities ----

// The identity parts of an event, in the order the recorded identities take them.
std::vector<std::string_view> IdentityParts(const std::string& base, const changeEventDraft& e) {
  return {"change", base, e.ChangeType, e.OldNormalizedPath, e.NewNormalizedPath, e.OldContentHash, e.NewContentHash};
}

// Everything of an event but its identity.
std::string Fields(const changeEventDraft& e) {
  return Short(e) + " " + e.NewNormalizedPath + "|" + e.OldNormalizedPath + "|" + e.OldContentHash + "|" +
         e.NewContentHash;
}

TEST(CommittedChangeEventsTest, StoryClockGivesDeterministicIdentities) {
  const std::string folder = "/quillomar-story/doc";
  const Time story = *ParseRFC3339("2025-01-01T00:00:00Z");
  folderclock::SetFolderClock(folder, story);
  const auto old = Old({{"gone.txt", "g", 4}, {"m.txt", "m1", 2}, {"old.txt", "r", 3}, {"d", "", 0, true}});
  const auto now = New({{"add.txt", "a", 5}, {"m.txt", "m2", 6}, {"new.txt", "r", 3}, {"d", "", 0, true}});
  const std::string base = ID("base commit");

  const auto events = committedChangeEvents(folder, base, old, now);
  const auto plain = buildChangeEvents(old, now);
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(plain.size(), events.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(Short(events[i]));
    EXPECT_EQ(Fields(events[i]), Fields(plain[i])) << "only the identities differ from the plain events";
    EXPECT_EQ(events[i].ID, folderclock::storyID(story, IdentityParts(base, events[i])));
    ids.insert(events[i].ID);
  }
  EXPECT_EQ(ids.size(), events.size());

  const auto again = committedChangeEvents(folder + "/sub", base, old, now);
  const auto otherBase = committedChangeEvents(folder, ID("another base"), old, now);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(again[i].ID, events[i].ID) << "equal parts at equal story time give equal identities";
    EXPECT_NE(otherBase[i].ID, events[i].ID) << "the base commit is one of the parts";
  }
  folderclock::ReleaseFolderClock(folder);

  // Without a clock: fresh version-7 identities, each later one greater.
  std::string last;
  for (int round = 0; round < 2; ++round) {
    for (const auto& e : committedChangeEvents(folder, base, old, now)) {
      auto u = ParseUuid(e.ID);
      ASSERT_TRUE(u.has_value()) << e.ID;
      EXPECT_EQ(u->Version(), 7);
      EXPECT_GT(e.ID, last);
      EXPECT_NE(e.ID, folderclock::storyID(story, IdentityParts(base, e)));
      last = e.ID;
    }
  }
}

// ---- Verifying a commit's changes object against its trees ----

// A Doveza with an object store, and commits built from file lists.
class CommitFixture {
 public:
  const objects::ObjectStore& store() const { return env_.store(); }

  // Stores the trees of a file list and returns the root tree's id.
  std::string Trees(const std::vector<Item>& items) {
    std::vector<directoryTreeItem> list;
    for (const Item& it : items) {
      directoryTreeItem d;
      d.Path = it.path;
      if (it.dir) {
        d.Entry.Type = std::string(directoryTreeEntryTypeDir);
      } else {
        d.Entry.Type = std::string(directoryTreeEntryTypeFile);
        d.Entry.ContentHash = ID(it.seed);
        d.Entry.SizeBytes = it.size;
      }
      list.push_back(std::move(d));
    }
    // Many directories share one tree (the empty one, say): each is stored once.
    auto root = buildDirectoryTrees(list, [this](std::string_view payload) -> Result<objects::ObjectId> {
      const objects::ObjectId id = objects::objectIdOf(objects::ObjectTypeTree, payload);
      if (stored_.contains(id.Hex())) return id;
      auto put = store().Put(Context::Background(), objects::ObjectTypeTree, payload);
      if (!put) return Fail(put.error());
      stored_.insert(put->Hex());
      return put;
    });
    EXPECT_TRUE(root.has_value()) << root.error().Message();
    return root ? root->Hex() : std::string();
  }

  commit::SharedCommit Commit(std::string tree, std::vector<std::string> parents, std::string changes) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    c.TargetHash = std::move(tree);
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.Parents = std::move(parents);
    c.Changes = std::move(changes);
    return c;
  }

  std::string Put(const commit::SharedCommit& c) {
    auto id = store().PutJSON(Context::Background(), objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id ? id->Hex() : std::string();
  }

  // Stores a changes object with exactly these entries (no validation beyond what encoding does).
  std::string Changes(const std::vector<fileChange>& list) {
    auto payload = encodeFileChanges(list);
    EXPECT_TRUE(payload.has_value()) << payload.error().Message();
    auto id = store().Put(Context::Background(), objects::ObjectTypeChanges, payload.value_or(""));
    EXPECT_TRUE(id.has_value());
    return id ? id->Hex() : std::string();
  }

 private:
  objects::store_testing::StoreEnv env_;
  std::set<std::string> stored_;
};

std::vector<fileChange> Entries(const std::vector<changeEventDraft>& events) {
  std::vector<fileChange> out;
  for (const auto& e : events) out.push_back(fileChangeFor(e));
  return out;
}

TEST(VerifyFileCommitChangesTest, Table) {
  const std::vector<Item> parentFiles = {{"docs", "", 0, true},         {"docs/a.txt", "a", 1},
                                         {"docs/deep", "", 0, true},    {"docs/deep/x.txt", "x", 7},
                                         {"old.txt", "r", 3},           {"keep", "", 0, true},
                                         {"keep/same.txt", "same", 9},  {"gone.txt", "g", 2},
                                         {"Spelled.txt", "s", 1}};
  const std::vector<Item> childFiles = {{"docs", "", 0, true},         {"docs/a.txt", "a2", 4},
                                        {"docs/deep", "", 0, true},    {"docs/deep/x.txt", "x", 7},
                                        {"new.txt", "r", 3},           {"Keep", "", 0, true},
                                        {"Keep/same.txt", "same", 9},  {"added", "", 0, true},
                                        {"added/b.txt", "b", 5},       {"spelled.TXT", "s", 1}};

  CommitFixture fx;
  const std::string parentTree = fx.Trees(parentFiles);
  const std::string childTree = fx.Trees(childFiles);
  const std::string root = fx.Put(fx.Commit(parentTree, {}, ""));
  const auto events = buildChangeEvents(Old(parentFiles), New(childFiles));
  const std::vector<fileChange> right = Entries(events);
  // deleted gone.txt; added added, added/b.txt; modified docs/a.txt; renamed new.txt <- old.txt
  ASSERT_EQ(right.size(), 5u);
  const auto allAdded = Entries(buildChangeEvents({}, New(childFiles)));
  const std::string differ = "file commit lists changes that differ from its trees";

  const auto with = [](std::vector<fileChange> list, const std::function<void(std::vector<fileChange>&)>& edit) {
    edit(list);
    return list;
  };
  struct Case {
    std::string name;
    std::string tree;                  // the commit's tree
    std::vector<std::string> parents;  // its parents
    std::optional<std::vector<fileChange>> changes;  // its changes object; none: no object
    std::string want;                  // "" to accept
  };
  const std::vector<Case> cases = {
      {"the changes of its trees", childTree, {root}, right, ""},
      {"no parent: everything added", childTree, {}, allAdded, ""},
      {"no parent, no files, no object", fx.Trees({}), {}, std::nullopt, ""},
      {"same tree as the parent, no object", parentTree, {root}, std::nullopt, ""},
      {"same tree as the parent, but an object", parentTree, {root}, right, differ},
      {"changes but no object", childTree, {root}, std::nullopt, differ},
      {"listed against no parent", childTree, {}, right, differ},
      {"one entry short", childTree, {root}, with(right, [](auto& l) { l.pop_back(); }), differ},
      {"one entry more", childTree, {root},
       with(right, [](auto& l) { l.push_back(Change("added", "zzz", "", "", ID("z"), 1)); }), differ},
      {"out of order", childTree, {root}, with(right, [](auto& l) { std::swap(l[1], l[2]); }), differ},
      {"size delta off by one", childTree, {root}, with(right, [](auto& l) { l[3].SizeDelta += 1; }), differ},
      {"path spelled otherwise", childTree, {root}, with(right, [](auto& l) { l[3].Path = "Docs/a.txt"; }), differ},
      {"rename listed as a deletion and an addition", childTree, {root},
       with(right,
            [](auto& l) {
              l.back() = Change("added", "new.txt", "", "", ID("r"), 3);
              l.insert(l.begin() + 1, Change("deleted", "old.txt", "old.txt", ID("r"), "", -3));
            }),
       differ},
      {"ids in upper case", Upper(childTree), {Upper(root)}, right, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changes = c.changes ? fx.Changes(*c.changes) : "";
    if (c.name == "ids in upper case") changes = Upper(changes);
    auto st = checkFileCommitSyncs(Context::Background(), fx.store(), fx.Commit(c.tree, c.parents, changes));
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }

  // What cannot be read is reported as such, not as a mismatch.
  const std::string missing = ID("no such commit");
  auto noParent = checkFileCommitSyncs(Context::Background(), fx.store(), fx.Commit(childTree, {missing}, fx.Changes(right)));
  ASSERT_FALSE(noParent.has_value());
  EXPECT_NE(noParent.error().Message(), differ);
  auto notATree = checkFileCommitSyncs(Context::Background(), fx.store(), fx.Commit(fx.Changes(right), {root}, fx.Changes(right)));
  ASSERT_FALSE(notATree.has_value());
  EXPECT_EQ(notATree.error().Message(), "directory tree " + fx.Changes(right) + " is damaged");
  auto changesAsTree = checkFileCommitSyncs(Context::Background(), fx.store(), fx.Commit(childTree, {root}, childTree));
  ASSERT_FALSE(changesAsTree.has_value());
  EXPECT_EQ(changesAsTree.error().Message(), "file changes " + childTree + " are damaged");
}

}  // namespace changes_test
}  // namespace quillomar::filetree
