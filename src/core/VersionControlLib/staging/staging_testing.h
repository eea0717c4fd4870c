// Test helpers for local staging: a temporary Doveza with its local home, and small file-system probes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/staging/staging.h"
#include "testing/tempdir.h"

namespace quillomar::staging::staging_testing {

inline constexpr std::string_view kFolderID = "3c1f9e2a-7b4d-4e8f-9a01-2b3c4d5e6f70";

// A resolvable Doveza "<tmp>/doc" with the local home "<tmp>/home".
class StagingEnv {
 public:
  StagingEnv() : dir_("quillomar-staging") {
    std::filesystem::create_directories(folder() + "/.quillomar/objects");
    std::filesystem::create_directories(folder() + "/.quillomar/refs");
    std::ofstream(folder() + "/.quillomar/folder.json", std::ios::binary)
        << "{\"formatVersion\":1,\"folderId\":\"" << kFolderID << "\",\"mode\":\"controlled\",\"name\":\"doc\"}";
  }

  std::string folder() const { return dir_.Path("doc"); }
  std::string home() const { return dir_.Path("home"); }
  std::string localRoot() const { return home() + "/folders/" + std::string(kFolderID); }
  std::string Path(std::string_view rel) const { return dir_.Path(rel); }

  LocalObjectStaging Open(std::string_view ns = "working-items") const {
    auto s = OpenLocalObjectStaging(folder(), home(), ns);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : LocalObjectStaging{};
  }

 private:
  testing::TempDir dir_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t PermOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777u;
}

// Sets access and modification time of the entry itself (a link is not followed).
inline void SetTimes(const std::string& path, int64_t unixSeconds) {
  const struct timespec t[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline int64_t MTimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records full flushes of everything (files and directories) while alive.
class FullFlushRecorder {
 public:
  FullFlushRecorder() {
    names().clear();
    storagefile::SetFullFlushObserver([](std::string_view name) { names().emplace_back(name); });
  }
  ~FullFlushRecorder() { storagefile::SetFullFlushObserver(nullptr); }
  static std::vector<std::string>& names() {
    static std::vector<std::string> n;
    return n;
  }
  bool Flushed(const std::string& path) const {
    return std::find(names().begin(), names().end(), path) != names().end();
  }
};

}  // namespace quillomar::staging::staging_testing
