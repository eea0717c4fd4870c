#include "platform/usertemp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"

namespace quillomar::platform {

Result<std::string> UserTempRoot() {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && *env != '\0') ? std::string(env) : std::string("/tmp");
  const uid_t uid = ::geteuid();
  std::string root = JoinPath(base, "quillomar-" + std::to_string(uid));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("per-user temporary directory %q: %w", root, ErrnoError(errno));
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Failf("per-user temporary directory %q: %w", root, ErrnoError(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("per-user temporary directory %q: not a directory", root);
  if (st.st_uid != uid) return Failf("per-user temporary directory %q: owned by another user", root);
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    return Failf("per-user temporary directory %q: %w", root, ErrnoError(errno));
  }
  return root;
}

}  // namespace quillomar::platform
