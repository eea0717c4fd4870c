#include "core/VersionControlLib/layout/layout.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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
  SetLocalHomeDirName(".quillomar-zel-v2-staging");
  auto staging = DefaultLocalHome();
  SetLocalHomeDirName("");
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->ends_with("/.quillomar-zel-v2-staging")) << *staging;
  EXPECT_EQ(LocalHomeDirName(), ".quillomar-zel-v2");
  if (saved) {
    ::setenv("QUILLOMAR_ZEL_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("QUILLOMAR_ZEL_HOME");
  }
}

}  // namespace layout_test
}  // namespace quillomar::layout
