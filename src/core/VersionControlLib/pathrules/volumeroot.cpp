#include "core/VersionControlLib/pathrules/volumeroot.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/base/format.h"
#include "platform/fs.h"

namespace quillomar::pathrules {

namespace volumeroot_detail {

struct AcceptedRoots {
  std::shared_mutex mu;
  std::unordered_set<std::string> paths;
};

AcceptedRoots& Accepted() {
  static AcceptedRoots roots;
  return roots;
}

// Whether a resolved directory is "/" or the root of a mounted file system. The kernel says so directly through
// statx; where it cannot, a directory whose device differs from its parent's is the top of a mount.
bool IsMountRoot(const std::string& dir) {
  if (dir == "/") return true;
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
  if (!S_ISDIR(sx.stx_mode)) return false;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat self {}, parent {};
  if (::stat(dir.c_str(), &self) != 0 || ::stat(platform::DirName(dir).c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace volumeroot_detail

std::string VolumeRootError::Message() const {
  return Format("%q is a whole drive; choose a folder inside the drive, not the drive itself", Path);
}

Error NewVolumeRootError(std::string_view path) {
  auto detail = std::make_shared<VolumeRootError>();
  detail->Path = std::string(path);
  std::string message = detail->Message();
  return Error(std::move(message)).WithDetail(std::move(detail));
}

Status validateFolderRoot(std::string_view path) {
  auto& accepted = volumeroot_detail::Accepted();
  const std::string key(path);
  {
    std::shared_lock lock(accepted.mu);
    if (accepted.paths.contains(key)) return Ok();
  }
  auto target = ResolvedPath(path);
  if (!target) return Ok();
  if (volumeroot_detail::IsMountRoot(*target)) return Fail(NewVolumeRootError(path));
  std::unique_lock lock(accepted.mu);
  accepted.paths.insert(key);
  return Ok();
}

Result<std::string> ResolvedPath(std::string_view path) {
  const std::string p(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return Fail(PathErrno("realpath", path, errno));
  return platform::CleanPath(resolved.get());
}

std::string OnDiskPath(std::string_view path) {
  auto resolved = ResolvedPath(path);
  return resolved ? *resolved : std::string(path);
}

ShortNameAlias shortNameAliasAlong(std::string_view root, std::string_view relativePath) {
  if (relativePath.find('~') == std::string_view::npos) return {};
  std::vector<std::string_view> done;
  std::string dir(root);
  size_t start = 0;
  while (start <= relativePath.size()) {
    size_t slash = relativePath.find('/', start);
    if (slash == std::string_view::npos) slash = relativePath.size();
    const std::string_view name = relativePath.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    auto st = refuseShortNameAlias(dir, name);
    if (!st) {
      const auto* alias = As<shortNameAliasError>(st.error());
      if (alias == nullptr) return {};
      std::string out;
      for (std::string_view d : done) out.append(d).push_back('/');
      out += alias->longName;
      return {std::move(out), Fail(st.error())};
    }
    done.push_back(name);
    dir = platform::JoinPath(dir, name);
  }
  return {};
}

}  // namespace quillomar::pathrules
