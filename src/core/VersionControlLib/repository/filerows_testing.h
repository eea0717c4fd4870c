// Test helpers for the file rows and the Files projection: a real repository in a temporary directory, versions and
// commits built in memory, and readers of what landed in the database.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/repository.h"
#include "testing/tempdir.h"

namespace quillomar::repository::filerows_testing {

// A file version as a tree read gives it (no modification time, no identity yet).
inline filetree::sharedFileVersion fileVersion(std::string_view path, std::string_view contentHash, int64_t size) {
  filetree::sharedFileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = std::string(pathrules::FileType(path));
  v.SizeBytes = size;
  v.ContentHash = std::string(contentHash);
  v.IsBinary = pathrules::IsBinaryFile(path);
  v.EntryType = std::string(filetree::sharedEntryTypeFile);
  return v;
}

inline filetree::sharedFileVersion directoryVersion(std::string_view path) {
  filetree::sharedFileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = "Doveza";
  v.EntryType = std::string(filetree::sharedEntryTypeDirectory);
  return v;
}

// 64 hex digits made of one repeated digit.
inline std::string hashOf(char digit) { return std::string(64, digit); }

// The id of checked hex, and the parent named by such hex (none for empty text).
inline objects::ObjectId idOf(std::string_view hex) { return objects::ObjectIdOfCheckedText(hex); }
inline std::optional<objects::ObjectId> parentOf(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  return idOf(hex);
}

inline commit::SharedCommit filesCommit(std::vector<std::string> parents, std::string createdAt) {
  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = "files";
  c.Parents = std::move(parents);
  c.Operation = "user_commit";
  c.CreatedAt = std::move(createdAt);
  c.Mode = "controlled";
  c.Kind = "user_commit";
  c.EventType = "saved_version";
  c.Restorable = true;
  return c;
}

inline filetree::fileChange change(std::string type, std::string path, std::string oldPath, std::string oldHash,
                                   std::string newHash, int64_t sizeDelta) {
  filetree::fileChange f;
  f.ChangeType = std::move(type);
  f.Path = std::move(path);
  f.OldPath = std::move(oldPath);
  f.OldContentHash = std::move(oldHash);
  f.NewContentHash = std::move(newHash);
  f.SizeDelta = sizeDelta;
  return f;
}

// An opened controlled repository in a temporary directory.
class repositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("doc"));
    auto opened = OpenRepositoryWithMode(Context::Background(), dir_.Path("doc"), dir_.Path("home"), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo_ = std::move(*opened);
  }
  void TearDown() override { ASSERT_TRUE(repo_.Close()); }

  // One text column of every row a query returns.
  std::vector<std::string> column(std::string_view sql, std::string_view arg) {
    std::vector<std::string> out;
    auto rows = repo_.db.QueryContext(Context::Background(), sql, arg);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while (rows->Next()) {
      std::string v;
      EXPECT_TRUE(rows->Scan(v));
      out.push_back(std::move(v));
    }
    EXPECT_TRUE(rows->Close());
    return out;
  }
  int64_t count(std::string_view sql, std::string_view arg) {
    int64_t n = -1;
    auto st = repo_.db.QueryRowContext(Context::Background(), sql, arg).Scan(n);
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }

  testing::TempDir dir_{"filerows"};
  Repository repo_;
};

}  // namespace quillomar::repository::filerows_testing
