// A file-system change watcher over inotify: watch directories, read events (a path and what happened) until the
// watcher is closed. Read blocks until events arrive or Close is called from another thread, which ends every
// reader; the descriptor is closed once no reader uses it any more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillomar::platform {

struct WatchEvent {
  std::string path;  // the watched directory joined with the entry's name (the directory itself for its own events)
  bool created = false;
  bool written = false;  // modified, or closed after writing
  bool removed = false;
  bool renamed = false;
};

class DirWatcher {
 public:
  static Result<std::unique_ptr<DirWatcher>> New();
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches one directory's entries. Failure: "watch <dir>: <cause>".
  Status Add(const std::string& dir);
  // The next batch of events; an empty batch with success means the watcher was closed.
  Result<std::vector<WatchEvent>> Read();
  // Ends every Read; a second Close does nothing.
  Status Close();

 private:
  DirWatcher() = default;
  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<int, std::string>> watches_;
};

}  // namespace quillomar::platform
