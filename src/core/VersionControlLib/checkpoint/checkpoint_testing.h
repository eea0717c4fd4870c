// Test helpers for checkpoints: an opened controlled repository in a temporary directory, tree entries and commits
// written through the checkpoint's own commit writer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::checkpoint::checkpoint_testing {

inline filetree::sharedFileVersion fileEntry(std::string_view path, std::string_view contentHash, int64_t size) {
  filetree::sharedFileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = std::string(pathrules::FileType(path));
  v.SizeBytes = size;
  v.ContentHash = std::string(contentHash);
  v.IsBinary = pathrules::IsBinaryFile(path);
  v.EntryType = std::string(filetree::sharedEntryTypeFile);
  v.ID = filetree::sharedFileVersionID(v);
  return v;
}

inline filetree::sharedFileVersion directoryEntry(std::string_view path) {
  filetree::sharedFileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.FileType = std::string(filetree::sharedDirectoryFileType);
  v.EntryType = std::string(filetree::sharedEntryTypeDirectory);
  v.ID = filetree::sharedFileVersionID(v);
  return v;
}

inline std::string hashOf(char digit) { return std::string(64, digit); }
// The same as a state root.
inline stateindex::IndexRoot rootOf(char digit) { return objects::ObjectIdOfCheckedText(hashOf(digit)); }

// Writes a working file below `root` and gives the record a scan would make of it.
inline filetree::File writeWorkingFile(const std::string& root, const std::string& path, const std::string& content) {
  const std::filesystem::path full = std::filesystem::path(root) / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  filetree::File f;
  f.Path = path;
  f.NormalizedPath = pathrules::NormalizeRelativePath(path);
  f.FileType = std::string(pathrules::FileType(path));
  f.SizeBytes = static_cast<int64_t>(content.size());
  f.ContentHash = Sha256Hex(content);
  return f;
}

// The value of a shared ref of the files domain; empty when the ref is missing.
inline std::string sharedFilesRef(const layout::StorageLayout& l, std::string_view name) {
  auto v = refs::readRefValue(refs::refFilePath(l, "files", name));
  EXPECT_TRUE(v) << v.error().Message();
  return v && v->present ? v->value : std::string();
}

// The input of a Save's commit on top of `parent`.
inline FileCommitInput saveInput(std::string parent, int64_t fileCount) {
  FileCommitInput in;
  in.ParentCommitID = std::move(parent);
  in.Mode = std::string(ModeControlled);
  in.Kind = std::string(CommitKindUser);
  in.EventType = std::string(EventSavedVersion);
  in.Message = "a save";
  in.CreatedAt = "2026-03-01T10:00:00Z";
  in.CreatedBy = "local user";
  in.FileCount = fileCount;
  in.Restorable = true;
  return in;
}

// Sets an environment variable for the life of the value.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

class checkpointFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("doc"));
    auto opened =
        repository::OpenRepositoryWithMode(Context::Background(), dir_.Path("doc"), dir_.Path("home"), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo_ = std::move(*opened);
  }
  void TearDown() override { ASSERT_TRUE(repo_.Close()); }

  const Context bg = Context::Background();

  // Writes a working file of the Doveza and gives its scanned record.
  filetree::File write(const std::string& path, const std::string& content) {
    return writeWorkingFile(repo_.folderPath, path, content);
  }
  std::string sharedRef(std::string_view name) { return sharedFilesRef(repo_.layout, name); }
  // The loose object files of the store.
  size_t objectFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo_.layout.ObjectsRoot)) {
      n += e.is_regular_file() && e.path().filename().string().size() == 64 ? 1 : 0;
    }
    return n;
  }

  // A commit of the given entries on `parent`, with the change events against the parent's entries `before`.
  std::string commitOf(const std::vector<filetree::sharedFileVersion>& entries, const std::string& parent,
                       const std::vector<filetree::sharedFileVersion>& before, createdObjects* created) {
    int64_t files = 0;
    filetree::SharedFileVersionMap old, now;
    for (const auto& e : before) old[e.NormalizedPath] = e;
    for (const auto& e : entries) {
      files += e.isDirectory() ? 0 : 1;
      now[e.NormalizedPath] = e;
    }
    const auto events = filetree::changeEventsBetweenTrees(old, now);
    auto id = createFileCommitObjectTracked(Context::Background(), repo_, entries, events, std::nullopt, created,
                                            saveInput(parent, files));
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : std::string();
  }

  testing::TempDir dir_{"checkpoint"};
  Repository repo_;
};

}  // namespace quillomar::checkpoint::checkpoint_testing
