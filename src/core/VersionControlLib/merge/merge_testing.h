// A controlled Doveza for the tests of this directory: file content stored as a Save stores it, tree entries for
// it, and Files commits over such entries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::merge::testing {

class DovezaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder);
    auto opened = repository::OpenRepositoryWithMode(bg, folder, home, "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo = std::move(*opened);
  }
  void TearDown() override {
    if (repo) (void)repo->Close();
  }

  template <class... Args>
  void exec(std::string_view sql, Args... args) {
    sqlitepool::DB db = repo->db;
    auto r = db.ExecContext(bg, sql, args...);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Stores content as a Save does; the manifest id.
  std::string Store(const std::string& content) {
    objects::MemoryReader reader(content);
    auto id = repo->StoreFileObject(bg, &reader, static_cast<int64_t>(content.size()), Sha256Hex(content));
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  static filetree::PortableFileEntry Entry(std::string path, const std::string& content, std::string manifest,
                                           bool dir = false) {
    filetree::PortableFileEntry e;
    e.NormalizedPath = pathrules::NormalizeRelativePath(path);
    e.Path = std::move(path);
    e.EntryType = dir ? "directory" : "file";
    if (!dir) {
      e.ContentHash = Sha256Hex(content);
      e.ManifestHash = std::move(manifest);
      e.SizeBytes = static_cast<int64_t>(content.size());
    }
    return e;
  }
  // A tree entry of stored content.
  filetree::sharedFileVersion Version(std::string path, const std::string& content, bool binary = false) {
    filetree::sharedFileVersion v;
    v.NormalizedPath = pathrules::NormalizeRelativePath(path);
    v.Path = std::move(path);
    v.FileType = "text";
    v.EntryType = "file";
    v.ContentHash = Sha256Hex(content);
    v.ManifestHash = Store(content);
    v.SizeBytes = static_cast<int64_t>(content.size());
    v.IsBinary = binary;
    return v;
  }
  std::string Commit(const std::vector<filetree::PortableFileEntry>& entries, const std::string& domain = "files",
                     const std::string& mode = "controlled", bool restorable = true) {
    const auto ws = references::MutationWorkspace(*repo);
    auto put = ws.PutFileTree(bg, entries, std::nullopt);
    EXPECT_TRUE(put) << put.error().Message();
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = domain;
    c.Operation = "save";
    c.Mode = mode;
    c.CreatedAt = "2025-01-01T00:00:00Z";
    c.TargetHash = put->root.Hex();
    c.Restorable = restorable;
    auto id = repo->objects.PutJSON(bg, objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : "";
  }
  std::vector<std::string> Listing(const std::string& rel) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir.Path(rel))) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path(rel))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const Context bg = Context::Background();
  quillomar::testing::TempDir dir{"merge"};
  std::string folder = dir.Path("doc");
  std::string home = dir.Path("home");
  std::optional<repository::Repository> repo;
};

}  // namespace quillomar::merge::testing
