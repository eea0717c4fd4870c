// A seam under the file operations of the storage code: opens, writes, flushes, renames, removals and directory
// creation, all through one record, so that a test can watch what was made durable and fail any call. Off unless a
// test installs one; the cost when off is one atomic load per call.
#pragma once

#include <string_view>

namespace quillomar::platform {

enum class IoOp { kOpen, kWrite, kSync, kRename, kRemove, kMkdir };

// One call: the path (for a write or a flush, the open file's name), the second path of a rename, and the descriptor
// of a write or a flush.
struct IoCall {
  IoOp op;
  std::string_view path;
  std::string_view target;
  int fd = -1;
};

class IoSeam {
 public:
  virtual ~IoSeam() = default;
  // Asked before the call: an errno value fails the call with it, as if the system had (nothing is done); 0 lets it
  // run.
  virtual int Before(const IoCall& call) = 0;
  // Told after a call that succeeded.
  virtual void After(const IoCall& call) = 0;
};

// Installs a seam for the whole process (nullptr removes it). The caller keeps it alive while installed and
// installs or removes it while no file operation runs.
void SetIoSeam(IoSeam* seam);
IoSeam* ActiveIoSeam();

}  // namespace quillomar::platform
