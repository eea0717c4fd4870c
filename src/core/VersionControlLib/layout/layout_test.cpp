#include "core/VersionControlLib/layout/layout.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/timefmt.h"

namespace quillomar::layout {
namespace layout_test {

constexpr std::string_view kID = "0b7f1d4e-8a51-4c6e-9a43-5f2e1c7d9b10";

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillomar-layout-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    folder_ = dir_ + "/doc";
    home_ = dir_ + "/home";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A Doveza with the shared directories and the given folder.json text.
  void MakeFolder(std::string_view manifest) const {
    std::filesystem::create_directories(folder_ + "/.quillomar/objects");
    std::filesystem::create_directories(folder_ + "/.quillomar/refs");
    std::ofstream(folder_ + "/.quillomar/folder.json", std::ios::binary) << manifest;
  }
  static std::string Manifest(std::string_view id, int version = 1, std::string_view mode = "controlled") {
    return "{\"formatVersion\":" + std::to_string(version) + ",\"folderId\":\"" + std::string(id) +
           "\",\"mode\":\"" + std::string(mode) + "\",\"name\":\"doc\"}";
  }

  std::string dir_, folder_, home_;
};

TEST_F(LayoutTest, ResolvesPathsAndCreatesOnlyRefTransactions) {
  MakeFolder(Manifest(kID));
  auto l = ResolveStorageLayout("  " + folder_ + "  ", home_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->FolderRoot, folder_);
  EXPECT_EQ(l->ObjectsRoot, folder_ + "/.quillomar/objects");
  EXPECT_EQ(l->RefsRoot, folder_ + "/.quillomar/refs");
  EXPECT_EQ(l->LocalRoot, home_ + "/folders/" + std::string(kID));
  EXPECT_EQ(l->VersionIndexDB, l->LocalRoot + "/version-index.db");
  EXPECT_EQ(l->JupyterRuntime, l->LocalRoot + "/jupyter/runtime");
  EXPECT_EQ(l->Manifest.Name, "doc");
  EXPECT_TRUE(std::filesystem::is_directory(l->RefTransactionsRoot));
  EXPECT_FALSE(std::filesystem::exists(l->LocalRoot));
}

TEST_F(LayoutTest, ManifestIsReadLeniently) {
  // Unknown keys are ignored, keys match without regard to case, the last repeated key wins; an upper-case
  // identity passes and names the local root as stored.
  const std::string upper = "0B7F1D4E-8A51-4C6E-9A43-5F2E1C7D9B10";
  MakeFolder("{\"FORMATVERSION\":1,\"folderId\":\"x\",\"folderid\":\"" + upper +
             "\",\"mode\":\"controlled\",\"extra\":[1,2]}");
  auto l = ResolveStorageLayout(folder_, home_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->LocalRoot, home_ + "/folders/" + upper);
}

TEST_F(LayoutTest, RefusesWhatIsNotAResolvableDoveza) {
  struct Case {
    std::string name;
    std::string manifest;  // empty: no Doveza at all
    std::string want;
  };
  const Case cases[] = {
      {"version", Manifest(kID, 2), "unsupported folder format version 2"},
      {"missing version", "{\"folderId\":\"" + std::string(kID) + "\",\"mode\":\"controlled\"}",
       "unsupported folder format version 0"},
      {"braced id", Manifest("{" + std::string(kID) + "}"), "folder manifest has an invalid folderId"},
      {"mode", Manifest(kID, 1, "free"), "unsupported history mode \"free\"; only controlled Folders are supported"},
      {"wrong type", "{\"formatVersion\":\"1\"}", "parse folder manifest: "},
      {"trailing", Manifest(kID) + " {}", "parse folder manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    MakeFolder(c.manifest);
    auto l = ResolveStorageLayout(folder_, home_);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message().rfind(c.want, 0), 0u) << l.error().Message();
  }
}

TEST_F(LayoutTest, MissingDirectoriesAreNotFound) {
  EXPECT_EQ(ResolveStorageLayout(" ", home_).error().Message(), "invalid folder path");

  std::filesystem::create_directories(folder_);
  auto noShared = ResolveStorageLayout(folder_, home_);
  ASSERT_FALSE(noShared);
  EXPECT_TRUE(IsNotFound(noShared.error())) << noShared.error().Message();

  MakeFolder(Manifest(kID));
  std::filesystem::remove_all(folder_ + "/.quillomar/objects");
  auto noObjects = ResolveStorageLayout(folder_, home_);
  ASSERT_FALSE(noObjects);
  EXPECT_TRUE(IsNotFound(noObjects.error())) << noObjects.error().Message();
}

TEST_F(LayoutTest, LocalHomeFromEnvironment) {
  MakeFolder(Manifest(kID));
  const char* saved = std::getenv("QUILLOMAR_ZEL_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("QUILLOMAR_ZEL_HOME", ("  " + home_ + "//x/..  ").c_str(), 1);
  auto home = DefaultLocalHome();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, home_);
  auto l = ResolveStorageLayout(folder_, "   ");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->LocalRoot, home_ + "/folders/" + std::string(kID));

  ::setenv("QUILLOMAR_ZEL_HOME", "   ", 1);
  auto def = DefaultLocalHome();
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->ends_with("/.quillomar-zel-v2")) << *def;
  UseLocalHomeDirName(".quillomar-zel-v2-staging");
  auto staging = DefaultLocalHome();
  UseLocalHomeDirName("");
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->ends_with("/.quillomar-zel-v2-staging")) << *staging;
  EXPECT_EQ(LocalHomeDirName(), ".quillomar-zel-v2");
  if (saved) {
    ::setenv("QUILLOMAR_ZEL_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("QUILLOMAR_ZEL_HOME");
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LayoutTest, InitializeWritesTheManifestFileForm) {
  auto init = initializeStorageLayout(folder_, home_, "controlled", "", "  a<b & c>  ");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_TRUE(init->created);
  const FolderManifest& m = init->layout.Manifest;
  EXPECT_TRUE(validateFolderID(m.FolderID));
  EXPECT_EQ(m.CreatedAt, m.UpdatedAt);
  // UTC, nine fractional digits, "Z": 2026-03-01T09:05:07.250000000Z
  ASSERT_EQ(m.CreatedAt.size(), 30u) << m.CreatedAt;
  EXPECT_EQ(m.CreatedAt[19], '.');
  EXPECT_EQ(m.CreatedAt.back(), 'Z');
  EXPECT_EQ(ReadAll(folder_ + "/.quillomar/folder.json"),
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"folderId\": \"" + m.FolderID + "\",\n"
            "  \"mode\": \"controlled\",\n"
            "  \"name\": \"a\\u003cb \\u0026 c\\u003e\",\n"
            "  \"folderType\": \"Unclassified\",\n"
            "  \"description\": \"\",\n"
            "  \"createdAt\": \"" + m.CreatedAt + "\",\n"
            "  \"updatedAt\": \"" + m.CreatedAt + "\"\n"
            "}\n");
  EXPECT_EQ(std::filesystem::status(folder_ + "/.quillomar/folder.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  for (const std::string& dir : {init->layout.LocalRoot, init->layout.Logs, init->layout.DocumentCache,
                                 init->layout.RefTransactionsRoot}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/.quillomar/refs/files"));
  EXPECT_FALSE(std::filesystem::exists(init->layout.VersionIndexDB));

  // Without a name the directory's base name is taken.
  auto other = InitializeStorageLayout(dir_ + "/Second Doc", home_, "controlled");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->layout.Manifest.Name, "Second Doc");
}

TEST_F(LayoutTest, InitializeAdoptsAnExistingManifest) {
  auto first = InitializeStorageLayoutAs(folder_, home_, "controlled", std::string(" ") + std::string(kID));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->layout.Manifest.FolderID, kID);
  const std::string before = ReadAll(folder_ + "/.quillomar/folder.json");

  auto again = InitializeStorageLayout(folder_, home_, "controlled");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->layout.LocalRoot, first->layout.LocalRoot);
  EXPECT_EQ(ReadAll(folder_ + "/.quillomar/folder.json"), before);

  auto other = InitializeStorageLayoutAs(folder_, home_, "controlled", "1b7f1d4e-8a51-4c6e-9a43-5f2e1c7d9b10");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "folder is initialized with a different identity");
}

TEST_F(LayoutTest, InitializeRefusals) {
  struct Case {
    std::string name;
    std::string legacyEntry;  // created in ".quillomar" before initialising, when set
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"legacy repo.db", "repo.db", "controlled",
       "legacy .quillomar format is unsupported; remove it before initializing this folder"},
      {"legacy config.json", "config.json", "controlled",
       "legacy .quillomar format is unsupported; remove it before initializing this folder"},
      {"mode", "", "adapted", "unsupported history mode \"adapted\"; only controlled Folders are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(folder_ + "/.quillomar");
    if (!c.legacyEntry.empty()) std::ofstream(folder_ + "/.quillomar/" + c.legacyEntry) << "old";
    auto init = InitializeStorageLayout(folder_, home_, c.mode);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Message(), c.want);
    // Nothing was written: the shared root holds only what was there, and no local home exists.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder_ + "/.quillomar")) ++entries;
    EXPECT_EQ(entries, c.legacyEntry.empty() ? 0u : 1u);
    EXPECT_FALSE(std::filesystem::exists(home_));
  }
  EXPECT_EQ(InitializeStorageLayout("  ", home_, "controlled").error().Message(), "invalid folder path");
}

TEST_F(LayoutTest, WholeDrivesAreNotDovezas) {
  for (const std::string& path : {std::string("/"), std::string("/proc")}) {
    SCOPED_TRACE(path);
    const std::string want =
        "\"" + path + "\" is a whole drive; choose a folder inside the drive, not the drive itself";
    auto resolved = ResolveStorageLayout(path, home_);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().Message(), want);
    auto init = InitializeStorageLayout(path, home_, "controlled");
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Message(), want);
  }
}

TEST_F(LayoutTest, UpdateChangesOnlyDescriptiveFields) {
  MakeFolder("{\"formatVersion\":1,\"folderId\":\"" + std::string(kID) +
             "\",\"mode\":\"controlled\",\"name\":\"doc\",\"folderType\":\"Unclassified\",\"extra\":true}");
  auto l = ResolveStorageLayout(folder_, home_);
  ASSERT_TRUE(l) << l.error().Message();
  const std::string path = folder_ + "/.quillomar/folder.json";
  const std::string before = ReadAll(path);

  for (auto change : std::initializer_list<std::function<void(FolderManifest&)>>{
           [](FolderManifest& m) { m.Mode = "adapted"; },
           [](FolderManifest& m) { m.FolderID = "1b7f1d4e-8a51-4c6e-9a43-5f2e1c7d9b10"; },
           [](FolderManifest& m) { m.FormatVersion = 2; }}) {
    auto st = UpdateFolderManifest(*l, [&](FolderManifest& m) {
      change(m);
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "folder identity, format, and mode are immutable");
    EXPECT_EQ(ReadAll(path), before);
  }
  auto failing = UpdateFolderManifest(*l, [](FolderManifest&) -> Status { return Failf("edit refused"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "edit refused");

  auto updated = UpdateFolderManifest(*l, [](FolderManifest& m) {
    m.Name = "Renamed";
    m.Description = "what it holds";
    return Ok();
  });
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(l->Manifest.Name, "doc");
  auto reread = readFolderManifest(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Name, "Renamed");
  EXPECT_EQ(reread->Description, "what it holds");
  EXPECT_EQ(reread->UpdatedAt, updated->UpdatedAt);
  EXPECT_EQ(ReadAll(path).find("extra"), std::string::npos);
}

TEST_F(LayoutTest, ControlledClone) {
  const std::string dest = dir_ + "/clone";
  std::filesystem::create_directories(dest);
  std::ofstream(dest + "/.hidden") << "x";
  struct Case {
    std::string name;
    std::string destination;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"bad id", dest, "not-a-uuid", "invalid remote folder id"},
      {"empty destination", " ", std::string(kID), "invalid clone destination"},
      {"hidden file", dest, std::string(kID), "clone destination must be empty"},
      {"missing destination", dir_ + "/nowhere", std::string(kID), "read clone destination: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = InitializeControlledClone(c.destination, home_, c.id, "Team copy");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message().rfind(c.want, 0), 0u) << l.error().Message();
  }
  std::filesystem::remove(dest + "/.hidden");
  auto l = InitializeControlledClone(dest, home_, std::string(kID), " Team copy ");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Manifest.FolderID, kID);
  EXPECT_EQ(l->Manifest.Name, "Team copy");
}

TEST_F(LayoutTest, SettlesPendingRefTransactionsOnResolve) {
  MakeFolder(Manifest(kID));
  std::vector<std::string> settled;
  SetRefTransactionSettler([&](const StorageLayout& l) -> Status {
    settled.push_back(l.RefTransactionsRoot);
    return settled.size() == 1 ? Ok() : Status(Failf("another Doveza change is already in progress"));
  });
  auto first = ResolveStorageLayout(folder_, home_);
  auto second = ResolveStorageLayout(folder_, home_);
  SetRefTransactionSettler(nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Doveza change is already in progress");
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0], folder_ + "/.quillomar/ref-transactions");
}

TEST_F(LayoutTest, AppOwnedLocalRootsKnowsEveryHomeName) {
  const char* savedEnv = std::getenv("QUILLOMAR_ZEL_HOME");
  const std::string keepEnv = savedEnv ? savedEnv : "";
  const std::string keepHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir_.c_str(), 1);
  ::unsetenv("QUILLOMAR_ZEL_HOME");
  auto roots = AppOwnedLocalRoots();
  ::setenv("QUILLOMAR_ZEL_HOME", home_.c_str(), 1);
  auto withOther = AppOwnedLocalRoots();
  auto named = LocalHomeNamed(".quillomar-zel-v2-dev");
  ::setenv("HOME", keepHome.c_str(), 1);
  if (savedEnv) {
    ::setenv("QUILLOMAR_ZEL_HOME", keepEnv.c_str(), 1);
  } else {
    ::unsetenv("QUILLOMAR_ZEL_HOME");
  }
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_EQ(*roots, (std::vector<std::string>{dir_ + "/.quillomar", dir_ + "/.quillomar-zel", dir_ + "/.quillomar-zel-v2",
                                              dir_ + "/.quillomar-zel-v2-dev", dir_ + "/.quillomar-zel-v2-staging"}));
  ASSERT_TRUE(withOther);
  EXPECT_EQ(withOther->size(), 6u);
  EXPECT_EQ(withOther->at(0), dir_ + "/.quillomar");
  EXPECT_EQ(withOther->at(5), home_);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, dir_ + "/.quillomar-zel-v2-dev");
}

TEST(DBTime, ManifestAndDatabaseTimeForms) {
  EXPECT_EQ(SortableDBTime("2026-03-01T11:05:07.25+02:00"), "2026-03-01T09:05:07.250000000Z");
  EXPECT_EQ(SortableDBTime("not a time"), "not a time");
  EXPECT_TRUE(ParseDBTime("not a time").IsZero());
}

}  // namespace layout_test
}  // namespace quillomar::layout
