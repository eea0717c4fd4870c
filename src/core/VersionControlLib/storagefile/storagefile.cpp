#include "core/VersionControlLib/storagefile/storagefile.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/uuid.h"

namespace quillomar::storagefile {

namespace storagefile_detail {

Status EnsureRealDirectoryWith(std::string_view path, uint32_t perm, const DirectoryFlush& flushDir) {
  auto info = sharedfile::Lstat(path);
  if (info) return checkRealDirectory(path, *info);
  if (!IsNotFound(info.error())) return Fail(info.error());
  if (auto st = mkdirAllSynced(path, perm, flushDir); !st) return st;
  return validateRealDirectory(path);
}

bool IsChangedWhileOpening(const Result<std::string>& r) {
  return !r && Is(r.error(), ErrFileChangedWhileOpening());
}

}  // namespace storagefile_detail

const Error& ErrFileChangedWhileOpening() {
  static const Error err = NewSentinel("file changed while opening");
  return err;
}

Status writeAtomicWith(std::string_view target, std::string_view data, uint32_t perm, const DirectoryFlush& flushDir) {
  const std::string dir = platform::DirName(target);
  if (auto st = storagefile_detail::EnsureRealDirectoryWith(dir, 0755, flushDir); !st) return st;

  auto id = NewV4();
  if (!id) return Fail(id.error());
  const std::string tmp = platform::JoinPath(dir, ".tmp-" + id->String());
  auto file = sharedfile::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, perm);
  if (!file) return Fail(file.error());

  Status written = file->WriteAll(data);
  if (written) written = orderedFsync(*file);
  Status closed = file->Close();
  if (!written || !closed) {
    (void)sharedfile::Remove(tmp);
    return !written ? written : closed;
  }
  if (auto st = sharedfile::Rename(tmp, target); !st) {
    (void)sharedfile::Remove(tmp);
    return st;
  }
  return flushDir(dir);
}

Status writeAtomic(std::string_view target, std::string_view data, uint32_t perm) {
  return writeAtomicWith(target, data, perm, syncDirectory);
}

Result<File> openRegularFileBounded(std::string_view path, int64_t limit, const Opener& opener) {
  if (limit <= 0) return Failf("invalid file size limit");
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (info->IsSymlink()) return Failf("file must not be a symbolic link: %s", path);
  if (!info->IsRegular()) return Failf("file is not regular: %s", path);
  if (info->size < 0 || info->size > limit) return Failf("file exceeds allowed size limit");

  auto file = opener(path);
  if (!file) return Fail(file.error());
  // From here every failure drops the file, which closes it.
  auto opened = file->Stat();
  if (!opened) return Fail(opened.error());
  if (!opened->IsRegular()) return Failf("file is not regular: %s", path);
  if (opened->id != info->id) return Failf("%w: %s", ErrFileChangedWhileOpening(), path);
  if (opened->size < 0 || opened->size > limit) return Failf("file exceeds allowed size limit");
  return file;
}

Result<std::string> readOpenedFileBounded(File& file, int64_t limit, int64_t expectedSize) {
  if (limit <= 0) return Failf("invalid file size limit");
  // Read at most limit + 1 bytes: one more than allowed is enough to know the file grew past the limit.
  const size_t cap = static_cast<size_t>(limit) + 1;
  size_t want = std::min(cap, expectedSize >= 0 ? static_cast<size_t>(expectedSize) + 1 : size_t{4096});
  // The buffer grows without being zero-filled first: only bytes that were read become part of the string.
  std::string data;
  size_t used = 0;
  std::optional<Error> err;
  for (;;) {
    // `want` rather than the operation's n: libstdc++ 12 may hand the operation the grown capacity instead.
    data.resize_and_overwrite(want, [&](char* p, size_t) {
      while (used < want) {
        auto got = file.Read(p + used, want - used);
        if (!got) {
          err = std::move(got).error();
          break;
        }
        if (*got == 0) break;
        used += *got;
      }
      return used;
    });
    if (err) return Fail(std::move(*err));
    if (used < want || want == cap) break;
    want = std::min(cap, want * 2);
  }
  if (used > static_cast<size_t>(limit)) return Failf("file exceeds allowed size");
  return data;
}

Result<std::string> readRegularFileBoundedWithOpener(std::string_view path, int64_t limit, const Opener& opener) {
  auto file = openRegularFileBounded(path, limit, opener);
  if (!file) return Fail(file.error());
  int64_t expected = -1;
  if (auto info = file->Stat(); info) expected = info->size;
  return readOpenedFileBounded(*file, limit, expected);
}

Result<std::string> readMutableRefFileWithOpener(std::string_view path, const Opener& opener) {
  constexpr int kAttempts = 4;
  Result<std::string> r = readRegularFileBoundedWithOpener(path, maximumRefFileBytes, opener);
  for (int attempt = 1; attempt < kAttempts && storagefile_detail::IsChangedWhileOpening(r); ++attempt) {
    r = readRegularFileBoundedWithOpener(path, maximumRefFileBytes, opener);
  }
  return r;
}

Result<std::vector<DirEntry>> readBoundedRefEntries(std::string_view dir) {
  auto info = sharedfile::Lstat(dir);
  if (!info) return Fail(info.error());
  if (info->IsSymlink()) return Failf("ref namespace must not be a symbolic link: %s", dir);
  if (!info->IsDir()) return Failf("ref namespace is not a directory: %s", dir);

  auto opened = platform::OpenDirectory(dir);
  if (!opened) return Fail(opened.error());
  auto openedInfo = opened->Stat();
  if (!openedInfo) return Fail(openedInfo.error());
  if (!openedInfo->IsDir() || openedInfo->id != info->id) {
    return Failf("ref namespace changed while opening: %s", dir);
  }

  constexpr size_t kBatch = 256;
  platform::DirReader reader(*opened);
  std::vector<DirEntry> entries;
  for (;;) {
    auto n = reader.Next(kBatch, entries);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (entries.size() > MaximumPortableRefs) return Failf("ref namespace exceeds portable limit");
  }
  return entries;
}

Status ensureRealDirectory(std::string_view path, uint32_t perm) {
  return storagefile_detail::EnsureRealDirectoryWith(path, perm, syncDirectory);
}

Status ensureRealDirectoryWith(std::string_view path, uint32_t perm, const DirectoryFlush& flushDir) {
  return storagefile_detail::EnsureRealDirectoryWith(path, perm, flushDir);
}

Status validateRealDirectory(std::string_view path) {
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  return checkRealDirectory(path, *info);
}

Status validateRealDirectoryIfExists(std::string_view path) {
  auto st = validateRealDirectory(path);
  if (!st && IsNotFound(st.error())) return Ok();
  return st;
}

Status checkRealDirectory(std::string_view path, const FileInfo& info) {
  if (info.IsSymlink()) return Failf("storage directory must not be a symbolic link: %s", path);
  if (!info.IsDir()) return Failf("storage path is not a directory: %s", path);
  return Ok();
}

Result<File> openStoreFile(std::string_view path) {
  // O_NOFOLLOW: a link put in place after the status check fails instead of leading elsewhere. O_NONBLOCK: a FIFO
  // put in place fails the regular-file check instead of blocking the open; on a regular file it changes nothing.
  return sharedfile::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Status publishNoReplace(std::string_view source, std::string_view target) {
  return sharedfile::PosixRename(source, target, false);
}

Status PublishFileNoReplace(std::string_view source, std::string_view target) {
  if (auto st = publishNoReplace(source, target); !st) return Fail(LinkError("publish", source, target, st.error()));
  return Ok();
}

}  // namespace quillomar::storagefile
