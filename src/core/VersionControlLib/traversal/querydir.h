// The private temporary directory of one query whose working sets may spill into query journals: created only when
// first needed, owner-only (0700) with a unique random name, and removed with everything in it when the query ends,
// on every way out (the destructor removes what an explicit Remove did not).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::traversal {

// Name prefixes of the queries that spill.
inline constexpr std::string_view HistoryQueryDirPrefix = "quillomar-history-query-";
inline constexpr std::string_view MergeBasesDirPrefix = "quillomar-merge-bases-";

class queryDirectory {
 public:
  // `pattern` is the name prefix; the directory is made in the system's temporary directory ($TMPDIR, else /tmp).
  explicit queryDirectory(std::string_view pattern);
  queryDirectory(const queryDirectory&) = delete;
  queryDirectory& operator=(const queryDirectory&) = delete;
  ~queryDirectory();

  // The directory's path, creating it (mkdtemp: prefix + a random part, mode 0700) on the first call; later calls
  // return the same path. Failure: "mkdtemp <template>: <cause>".
  Result<std::string> get();
  // Removes the directory and everything in it; nothing to do when it was never created or is already gone. A
  // failure leaves the path set so that a later call (or the destructor) tries again.
  Status Remove();

  const std::string& pattern() const { return pattern_; }
  // Empty until get created the directory, and again after Remove.
  const std::string& path() const { return path_; }

 private:
  std::string pattern_;
  std::string path_;
};

}  // namespace quillomar::traversal
