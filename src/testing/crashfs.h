// A crash file system for storage tests, installed as the process's file operation seam (platform/ioseam.h).
//
// It keeps, for every file and directory under one root, what has been made durable: a file's bytes as of its last
// successful flush, a directory's entries as of its last successful flush (everything under the root counts as
// durable when the recorder is installed). "Losing power" (Replay) writes only that durable state into a fresh
// directory: an entry that no flush of its directory covered is gone, a file whose bytes were never flushed is
// empty. This is stricter than most real file systems, which also write back on their own; code that is correct
// under it is correct on them. A SIGKILL cannot show any of this: the page cache survives the process.
//
// Each successful flush or rename is a boundary, a moment where the power may go; the test's onBoundary runs there
// (on the thread that made the call; file operations it makes itself are not recorded). FailCall makes one later
// call fail with an errno value (EMFILE, ENOSPC, EIO...) before it touches the disk.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ioseam.h"

namespace quillomar::testing {

class CrashRecorder final : public platform::IoSeam {
 public:
  using InodeKey = std::pair<uint64_t, uint64_t>;  // device, inode

  // Records `root` (which must exist) as durable and installs the recorder.
  explicit CrashRecorder(std::string root) : root_(std::move(root)) {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) std::abort();
    rootKey_ = {st.st_dev, st.st_ino};
    SnapshotTree(root_);
    platform::SetIoSeam(this);
  }
  ~CrashRecorder() override { platform::SetIoSeam(nullptr); }
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  // Runs at every boundary with its number (from 1).
  std::function<void(size_t boundary)> onBoundary;

  // The call `after` calls from now (0: the next one) fails with `err`; once.
  void FailCall(size_t after, int err) {
    std::lock_guard lock(mu_);
    failAt_ = calls_ + after;
    failErr_ = err;
  }
  // Calls seen so far (the recorder's own and those of onBoundary not counted).
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Boundaries() {
    std::lock_guard lock(mu_);
    return boundaries_;
  }
  // Whether the failure asked for by FailCall has happened.
  bool Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  // Writes the durable state of the root into `dest`, which must not exist yet.
  void Replay(const std::string& dest) {
    std::map<InodeKey, std::string> content;
    std::map<InodeKey, std::map<std::string, Entry>> entries;
    {
      std::lock_guard lock(mu_);
      content = content_;
      entries = entries_;
    }
    const bool outer = !inside_;
    inside_ = true;
    ReplayDir(rootKey_, dest, content, entries);
    if (outer) inside_ = false;
  }

  int Before(const platform::IoCall&) override {
    if (inside_) return 0;
    std::lock_guard lock(mu_);
    const size_t n = calls_++;
    if (failAt_ && *failAt_ == n) {
      failAt_.reset();
      failed_ = true;
      return failErr_;
    }
    return 0;
  }

  void After(const platform::IoCall& call) override {
    if (inside_) return;
    if (call.op == platform::IoOp::kSync) {
      struct stat st {};
      if (::fstat(call.fd, &st) != 0) return;
      const InodeKey key{st.st_dev, st.st_ino};
      const std::string proc = "/proc/self/fd/" + std::to_string(call.fd);
      if (S_ISDIR(st.st_mode)) {
        auto listed = ListDir(proc);
        std::lock_guard lock(mu_);
        entries_[key] = std::move(listed);
      } else {
        auto bytes = ReadAll(proc);
        std::lock_guard lock(mu_);
        content_[key] = std::move(bytes);
      }
    } else if (call.op != platform::IoOp::kRename) {
      return;
    }
    size_t boundary = 0;
    {
      std::lock_guard lock(mu_);
      boundary = ++boundaries_;
    }
    if (onBoundary) {
      inside_ = true;
      onBoundary(boundary);
      inside_ = false;
    }
  }

 private:
  struct Entry {
    InodeKey key;
    bool dir = false;
  };

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::map<std::string, Entry> ListDir(const std::string& path) {
    std::map<std::string, Entry> out;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      out[name] = Entry{{st.st_dev, st.st_ino}, S_ISDIR(st.st_mode)};
    }
    ::closedir(d);
    return out;
  }

  void SnapshotTree(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    auto listed = ListDir(dir);
    entries_[{st.st_dev, st.st_ino}] = listed;
    for (const auto& [name, e] : listed) {
      const std::string p = dir + "/" + name;
      if (e.dir) {
        SnapshotTree(p);
      } else {
        content_[e.key] = ReadAll(p);
      }
    }
  }

  static void ReplayDir(const InodeKey& key, const std::string& dest, const std::map<InodeKey, std::string>& content,
                        const std::map<InodeKey, std::map<std::string, Entry>>& entries) {
    std::filesystem::create_directories(dest);
    auto it = entries.find(key);
    if (it == entries.end()) return;  // never flushed: none of its entries is durable
    for (const auto& [name, e] : it->second) {
      const std::string p = dest + "/" + name;
      if (e.dir) {
        ReplayDir(e.key, p, content, entries);
        continue;
      }
      auto c = content.find(e.key);
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      if (c != content.end()) out.write(c->second.data(), static_cast<std::streamsize>(c->second.size()));
    }
  }

  std::string root_;
  InodeKey rootKey_;
  std::mutex mu_;
  std::map<InodeKey, std::string> content_;
  std::map<InodeKey, std::map<std::string, Entry>> entries_;
  size_t calls_ = 0;
  size_t boundaries_ = 0;
  std::optional<size_t> failAt_;
  int failErr_ = 0;
  bool failed_ = false;
  static inline thread_local bool inside_ = false;
};

}  // namespace quillomar::testing
