#include "usecase/tempdirlease/lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/json/json.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process/process.h"
#include "platform/usertemp.h"
#include "usecase/processjob/processjob.h"

namespace quillomar::tempdirlease {
namespace lease_impl {

constexpr int64_t kMaxLeaseBytes = 64 * 1024;
constexpr auto kLeaseGrace = std::chrono::seconds(60);
constexpr int kMaxRemoveDepth = 256;

Time Now() { return TestHooks().now != nullptr ? TestHooks().now() : Time::Now(); }

Result<std::string> Root() {
  if (!TestHooks().root.empty()) return TestHooks().root;
  return platform::UserTempRoot();
}

struct LeaseFile {
  enum class State { kMissing, kUnusable, kRead } state = State::kMissing;
  std::string text;
};

// Reads the lease without following a link or blocking on a FIFO. A link, a FIFO or anything but a regular file of
// at most 64 KiB is unusable: it counts as a lease that does not decode.
Result<LeaseFile> ReadLease(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, kLeaseFileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LeaseFile{};
    if (errno == ELOOP) return LeaseFile{LeaseFile::State::kUnusable, {}};
    return Fail(PathErrno("open", path, errno));
  }
  platform::File file(fd, path);
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  if (!info->IsRegular() || info->size > kMaxLeaseBytes) return LeaseFile{LeaseFile::State::kUnusable, {}};
  auto text = storagefile::readOpenedFileBounded(file, kMaxLeaseBytes, info->size);
  if (!text) return Fail(text.error());
  return LeaseFile{LeaseFile::State::kRead, std::move(*text)};
}

// Removes the entry `name` of the open directory `parentFd` and everything below it, never following a link.
Status RemoveTreeAt(int parentFd, const std::string& name, const std::string& shown, int depth) {
  if (depth > kMaxRemoveDepth) return Fail(Errorf("%s: directory tree too deep", shown));
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrno("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathErrno("open", shown, err));
  }
  Status out = Ok();
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(child, isDir);
  }
  for (const auto& entry : entries) {
    const std::string childShown = shown + "/" + entry.first;
    if (entry.second) {
      if (auto st = RemoveTreeAt(fd, entry.first, childShown, depth + 1); !st) {
        out = st;
        break;
      }
    } else if (::unlinkat(fd, entry.first.c_str(), 0) != 0 && errno != ENOENT) {
      out = Fail(PathErrno("unlinkat", childShown, errno));
      break;
    }
  }
  ::closedir(d);
  if (!out) return out;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathErrno("unlinkat", shown, errno));
  }
  return Ok();
}

// Removes a directory entry of the root only when it is a real directory of this user.
Status RemoveOwnedDirectory(int rootFd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathErrno("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a directory", shown));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("%s belongs to another user", shown));
  return RemoveTreeAt(rootFd, name, shown, 0);
}

}  // namespace lease_impl

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

std::string EncodeLease(const Lease& lease) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("pid", lease.pid);
  if (lease.identity != 0) w.Field("identity", lease.identity);
  w.Field("createdAt", FormatRFC3339Nano(lease.createdAt.UTC()));
  w.EndObject();
  (void)w.Finish();
  return out;
}

Result<Lease> DecodeLease(std::string_view text) {
  json::ParseOptions options;
  options.limits.maxBytes = lease_impl::kMaxLeaseBytes;
  options.limits.maxDepth = 16;
  auto value = json::Parse(text, options);
  if (!value) return Fail(value.error());
  if (!value->IsObject()) return Fail(Error("lease is not a JSON object"));
  Lease lease;
  std::string createdAt;
  json::DecodeOptions decode;
  decode.allowUnknownFields = true;
  QUILLOMAR_TRY(json::ObjectReader(*value, decode)
                    .Field("pid", &lease.pid)
                    .Field("identity", &lease.identity)
                    .Field("createdAt", &createdAt)
                    .Finish());
  if (!createdAt.empty()) {
    auto t = ParseRFC3339(createdAt);
    if (!t) return Fail(t.error());
    lease.createdAt = *t;
  }
  return lease;
}

Status Write(std::string_view dir) {
  Lease lease;
  lease.pid = ::getpid();
  if (auto id = processjob::Capture(::getpid())) lease.identity = id->start;
  lease.createdAt = lease_impl::Now().UTC();
  return storagefile::writeAtomic(platform::JoinPath(dir, kLeaseFileName), EncodeLease(lease), 0600);
}

Result<std::string> MkdirTemp(std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) return Failf("pattern contains path separator: %q", pattern);
  auto root = lease_impl::Root();
  if (!root) return Fail(root.error());
  std::string path = platform::JoinPath(*root, std::string(pattern) + "XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) return Fail(PathErrno("mkdtemp", path, errno));
  if (auto st = Write(path); !st) {
    auto rootFd = platform::OpenDirectory(*root);
    if (rootFd) {
      (void)lease_impl::RemoveOwnedDirectory(rootFd->Fd(), path.substr(path.rfind('/') + 1), path);
    }
    return Fail(st.error());
  }
  return path;
}

Result<bool> Orphaned(std::string_view dirView, std::chrono::nanoseconds ageLimit) {
  const std::string dir(dirView);
  auto leaseFile = lease_impl::ReadLease(dir);
  if (!leaseFile) return Fail(leaseFile.error());
  using State = lease_impl::LeaseFile::State;
  if (leaseFile->state == State::kUnusable) return true;
  if (leaseFile->state == State::kMissing) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return Fail(PathErrno("lstat", dir, errno));
    }
    const Time modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return lease_impl::Now().Sub(modified) >= lease_impl::kLeaseGrace;
  }
  auto lease = DecodeLease(leaseFile->text);
  if (!lease || lease->pid <= 0 || lease->createdAt.IsZero()) return true;
  if (ageLimit.count() > 0 && lease_impl::Now().Sub(lease->createdAt) > ageLimit) return true;
  if (lease->pid > INT32_MAX) return true;
  const pid_t pid = static_cast<pid_t>(lease->pid);
  if (lease->identity != 0) return processjob::Check(pid, lease->identity) == processjob::State::kGone;
  return platform::process::ReadProcess(pid).state == platform::process::ProcessState::kGone;
}

Status Sweep(std::chrono::nanoseconds ageLimit, const std::vector<std::string>& prefixes) {
  auto root = lease_impl::Root();
  if (!root) return Failf("inspect temporary directory: %w", root.error());
  auto rootDir = platform::OpenDirectory(*root);
  if (!rootDir) return Failf("inspect temporary directory: %w", rootDir.error());
  std::vector<Error> errors;
  platform::DirReader reader(*rootDir);
  for (;;) {
    std::vector<platform::DirEntry> batch;
    auto n = reader.Next(256, batch);
    if (!n) return Failf("inspect temporary directory: %w", n.error());
    if (*n == 0) break;
    for (const auto& entry : batch) {
      if (entry.kind != platform::FileKind::kDirectory) continue;
      bool matches = false;
      for (const auto& p : prefixes) matches = matches || entry.name.compare(0, p.size(), p) == 0;
      if (!matches) continue;
      const std::string path = platform::JoinPath(*root, entry.name);
      auto orphaned = Orphaned(path, ageLimit);
      if (!orphaned) {
        errors.push_back(Errorf("inspect temporary directory %s: %w", entry.name, orphaned.error()));
        continue;
      }
      if (!*orphaned) continue;
      if (auto st = lease_impl::RemoveOwnedDirectory(rootDir->Fd(), entry.name, path); !st) {
        errors.push_back(Errorf("remove stale temporary directory %s: %w", entry.name, st.error()));
      }
    }
  }
  if (errors.empty()) return Ok();
  return Fail(Join(std::move(errors)));
}

}  // namespace quillomar::tempdirlease
