// Reading a source directory into bundle files.
//
// The source is user content that may change while it is read, so no path is ever opened by name from the root:
// each directory is opened from its parent's open descriptor, each entry's status is read from there, and each entry
// is opened from there without following a link (O_NOFOLLOW) and without waiting on a pipe (O_NONBLOCK). The opened
// descriptor's own status must then be the entry whose status was checked. A link or pipe put in place between the
// check and the open therefore fails instead of pulling an outside file into a shared bundle or blocking the reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/VersionControlLib/bundle/bundle.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/utf8.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::bundle {

namespace directory_detail {

std::mutex hookMu;
std::function<void(std::string_view)> openHook;

void BeforeOpen(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    hook = openHook;
  }
  if (hook) hook(path);
}

Error SymlinkError() { return Error("bundle source contains a symlink"); }
Error SpecialFileError() { return Error("bundle source contains a special file"); }
Error ChangedError(std::string_view path) { return Errorf("%w: %s", storagefile::ErrFileChangedWhileOpening(), path); }

// What an entry that is not what its checked status said has become.
Error Unexpected(platform::FileKind kind, std::string_view path) {
  switch (kind) {
    case platform::FileKind::kSymlink:
      return SymlinkError();
    case platform::FileKind::kRegular:
    case platform::FileKind::kDirectory:
      return ChangedError(path);
    default:
      return SpecialFileError();
  }
}

// The failure of an open that refused what it found: classified by what the entry is now.
Error OpenFailure(int dirFd, const std::string& name, const std::string& path, int err) {
  if (err == ELOOP || err == ENOTDIR || err == ENXIO) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Unexpected(platform::FileInfoFromStat(st, name).Kind(), path);
    }
  }
  return PathErrno("open", path, err);
}

Result<platform::File> OpenAt(int dirFd, const std::string& name, const std::string& path, int flags) {
  BeforeOpen(path);
  for (;;) {
    const int fd = ::openat(dirFd, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return platform::File(fd, path);
    if (errno == EINTR) continue;
    return Fail(OpenFailure(dirFd, name, path, errno));
  }
}

// Checks that an opened descriptor is the entry `checked` described.
Status SameEntry(const platform::File& file, const platform::FileInfo& checked, std::string_view path) {
  auto opened = file.Stat();
  if (!opened) return Fail(opened.error());
  if (opened->Kind() != checked.Kind()) return Fail(Unexpected(opened->Kind(), path));
  if (opened->id != checked.id) return Fail(ChangedError(path));
  return Ok();
}

// The names of an open directory in byte order.
Result<std::vector<std::string>> SortedNames(platform::File& dir) {
  platform::DirReader reader(dir);
  std::vector<platform::DirEntry> entries;
  for (;;) {
    auto n = reader.Next(1024, entries);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Reads at most limit + 1 bytes of an open file and closes it.
Result<std::string> ReadBounded(platform::File file, int64_t limit, int64_t statSize) {
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string data(std::min(cap, static_cast<size_t>(std::max<int64_t>(statSize, 0)) + 1), '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() == cap) break;
      data.resize(std::min(cap, std::max<size_t>(data.size() * 2, 4096)));
    }
    auto got = file.Read(data.data() + used, data.size() - used);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    used += *got;
  }
  QUILLOMAR_TRY(file.Close());
  data.resize(used);
  return data;
}

// One directory being walked: its descriptor (closed once its last entry is taken), its path relative to the root
// and its remaining entries.
struct Frame {
  platform::File dir;
  std::string rel;
  std::vector<std::string> names;
  size_t next = 0;
};

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace directory_detail

void SetBundleSourceOpenHookForTesting(std::function<void(std::string_view path)> hook) {
  std::lock_guard<std::mutex> lock(directory_detail::hookMu);
  directory_detail::openHook = std::move(hook);
}

Result<std::vector<BundleFile>> ReadBundleDirectory(std::string_view directory, const BundleLimits& limits) {
  using namespace directory_detail;
  QUILLOMAR_TRY(validateBundleLimits(limits));

  const std::string_view trimmed = TrimSpace(directory);
  if (trimmed.empty()) return Failf("bundle source directory is invalid");
  auto absolute = platform::AbsolutePath(trimmed);
  if (!absolute) return Failf("bundle source directory is invalid");
  const std::string root = std::move(*absolute);
  if (root.empty()) return Failf("bundle source directory is invalid");

  auto rootInfo = platform::Lstat(root);
  if (!rootInfo) return Fail(rootInfo.error());
  if (!rootInfo->IsDir()) return Failf("bundle source must be a regular directory");
  BeforeOpen(root);
  int rootFd = -1;
  for (;;) {
    rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rootFd >= 0 || errno != EINTR) break;
  }
  if (rootFd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Failf("bundle source must be a regular directory");
    return Fail(PathErrno("open", root, errno));
  }
  platform::File rootDir(rootFd, root);
  QUILLOMAR_TRY(SameEntry(rootDir, *rootInfo, root));

  std::vector<BundleFile> files;
  int64_t total = 0;
  std::vector<Frame> stack;
  {
    auto names = SortedNames(rootDir);
    if (!names) return Fail(names.error());
    stack.push_back(Frame{std::move(rootDir), "", std::move(*names), 0});
  }
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      stack.pop_back();
      continue;
    }
    Frame& frame = stack.back();
    const std::string name = frame.names[frame.next++];
    const bool last = frame.next == frame.names.size();
    const std::string rel = frame.rel.empty() ? name : frame.rel + "/" + name;
    const std::string path = Join(root, rel);
    const int dirFd = frame.dir.Fd();

    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathErrno("lstat", path, errno));
    const platform::FileInfo info = platform::FileInfoFromStat(st, name);
    if (info.IsSymlink()) return Fail(SymlinkError());
    if (info.IsDir()) {
      auto dir = OpenAt(dirFd, name, path, O_DIRECTORY);
      if (!dir) return Fail(dir.error());
      QUILLOMAR_TRY(SameEntry(*dir, info, path));
      auto names = SortedNames(*dir);
      if (!names) return Fail(names.error());
      // A directory whose entries are all taken needs its descriptor no more: a deep chain of directories then
      // holds only a few descriptors open.
      if (last) QUILLOMAR_TRY(frame.dir.Close());
      stack.push_back(Frame{std::move(*dir), rel, std::move(*names), 0});  // `frame` is invalid from here
      continue;
    }
    if (!info.IsRegular()) return Fail(SpecialFileError());
    if (static_cast<int64_t>(files.size()) >= limits.MaxFiles) {
      return Failf("bundle file count exceeds the allowed limit");
    }
    auto bundlePath = normalizeBundlePath(rel, limits.MaxPathBytes);
    if (!bundlePath) return Fail(bundlePath.error());
    auto checkSize = [&](int64_t size) -> Status {
      if (size > limits.MaxFileBytes) return Failf("bundle file %s exceeds the allowed size", *bundlePath);
      if (size > limits.MaxTotalBytes - total) return Failf("bundle exceeds the allowed size");
      return Ok();
    };
    QUILLOMAR_TRY(checkSize(info.size));

    auto file = OpenAt(dirFd, name, path, 0);
    if (!file) return Fail(file.error());
    QUILLOMAR_TRY(SameEntry(*file, info, path));
    auto content = ReadBounded(std::move(*file), limits.MaxFileBytes, info.size);
    if (!content) return Fail(content.error());
    // The file may have grown since its status was read.
    QUILLOMAR_TRY(checkSize(static_cast<int64_t>(content->size())));
    total += static_cast<int64_t>(content->size());
    const bool executable = bundleFileExecutable(*content);
    files.push_back(BundleFile{std::move(*bundlePath), std::string(), executable, std::move(*content)});
  }
  return files;
}

}  // namespace quillomar::bundle
