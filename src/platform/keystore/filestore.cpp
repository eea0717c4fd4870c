#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "platform/fs.h"
#include "platform/keystore/keystore.h"

namespace quillomar::platform::keystore {
namespace filestore_impl {

// A key file is a few dozen bytes; anything larger is not ours.
constexpr int64_t kMaxEntryBytes = 4096;

std::string EntryName(std::string_view service, std::string_view account) {
  std::string joined(service);
  joined.push_back('\n');
  joined.append(account);
  return Sha256Hex(joined);
}

// Creates the folder when missing and checks it: a real directory of ours, narrowed to 0700.
Status EnsureFolder(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathErrno("lstat", dir, errno));
    QUILLOMAR_TRY(MkdirAll(DirName(dir), 0700));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathErrno("mkdir", dir, errno));
    if (::lstat(dir.c_str(), &st) != 0) return Fail(PathErrno("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("key store folder %q is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Failf("key store folder %q belongs to another user", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(PathErrno("chmod", dir, errno));
  return Ok();
}

}  // namespace filestore_impl

const Error& ErrEntryNotFound() {
  static const Error err = NewSentinel("credential store entry not found", ErrorKind::kNotFound);
  return err;
}

Result<std::string> FileKeyStore::Get(const Context& ctx, std::string_view service, std::string_view account) {
  if (auto err = ctx.Err()) return Fail(*err);
  const std::string path = JoinPath(dir_, filestore_impl::EntryName(service, account));
  struct stat dirSt;
  if (::lstat(dir_.c_str(), &dirSt) != 0) {
    if (errno == ENOENT) return Fail(ErrEntryNotFound());
    return Fail(PathErrno("lstat", dir_, errno));
  }
  if (!S_ISDIR(dirSt.st_mode) || dirSt.st_uid != ::geteuid()) {
    return Failf("key store folder %q is not a directory of this user", dir_);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrEntryNotFound());
    return Fail(PathErrno("open", path, errno));
  }
  File file(fd, path);
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  if (!info->IsRegular() || info->size > filestore_impl::kMaxEntryBytes) {
    return Failf("key store entry %q is not a small regular file", path);
  }
  return storagefile::readOpenedFileBounded(file, filestore_impl::kMaxEntryBytes, info->size);
}

Status FileKeyStore::Set(const Context& ctx, std::string_view service, std::string_view account,
                         std::string_view secret) {
  if (auto err = ctx.Err()) return Fail(*err);
  QUILLOMAR_TRY(filestore_impl::EnsureFolder(dir_));
  return storagefile::writeAtomic(JoinPath(dir_, filestore_impl::EntryName(service, account)), secret, 0600);
}

Result<std::string> DefaultFileStoreDir() {
  if (!TestHooks().fileStoreDir.empty()) return TestHooks().fileStoreDir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return Fail(Error("key store folder: neither XDG_DATA_HOME nor HOME is set"));
    base = JoinPath(home, ".local/share");
  }
  return JoinPath(base, "quillomar-zel-v2-keys");
}

}  // namespace quillomar::platform::keystore
