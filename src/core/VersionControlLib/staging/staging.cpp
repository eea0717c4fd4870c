#include "core/VersionControlLib/staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/VersionControlLib/attachments/attachments.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/staging/staging_internal.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "platform/fs.h"

namespace quillomar::staging {

namespace staging_detail {

constexpr size_t kMaximumNameBytes = 128;
constexpr size_t kCopyBufferBytes = 65536;

// Blob files are named by the lower-case id, so an upper-case spelling finds the file and then fails the exact
// comparison of the content's id, as it would on a file system that ignores case.
std::string BlobName(std::string_view id) {
  std::string out(id);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

Status TouchNow(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return Fail(PathErrno("chtimes", dir, EINVAL));
  if (::utimensat(AT_FDCWD, dir.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathErrno("chtimes", dir, errno));
  }
  return Ok();
}

// The whole file at `path`, when it is a staged file within the limit and the empty rule; the status failure
// (does-not-exist included) is returned as it is. The file read must be the one examined, and no more than the
// limit is ever read, even from a file that grows meanwhile.
Result<std::string> ReadPath(const std::string& path, int64_t limit, bool allowEmpty) {
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (limit <= 0 || !info->IsRegular() || (!allowEmpty && info->size == 0) || info->size > limit) {
    return Failf("staged object is unavailable or invalid");
  }
  auto file = storagefile::openStoreFile(path);
  if (!file) return Fail(file.error());
  auto opened = file->Stat();
  if (!opened) return Fail(opened.error());
  if (opened->id != info->id || !opened->IsRegular()) return Failf("staged object is unavailable or invalid");

  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string data(std::min(cap, static_cast<size_t>(std::max<int64_t>(opened->size, 0)) + 1), '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() >= cap) break;
      data.resize(std::min(cap, data.size() * 2));
    }
    auto n = file->Read(data.data() + used, data.size() - used);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  if (used > static_cast<size_t>(limit)) return Failf("staged object is unavailable or invalid");
  data.resize(used);
  QUILLOMAR_TRY(file->Close());
  return data;
}

}  // namespace staging_detail

namespace staging_internal {

Status ensurePrivateRealDirectory(const std::string& path) {
  auto info = sharedfile::Lstat(path);
  if (!info) {
    if (!IsNotFound(info.error())) return Fail(info.error());
    QUILLOMAR_TRY(storagefile::mkdirAllSynced(path, 0700, storagefile::orderedSyncDirectory));
    info = sharedfile::Lstat(path);
    if (!info) return Fail(info.error());
  }
  if (!info->IsDir()) return Failf("local staging path is not a private real directory");
  return Ok();
}

}  // namespace staging_internal

bool validStagingName(std::string_view name) {
  const std::string_view n = TrimSpace(name);
  if (n.empty() || n == "." || n == ".." || n.size() > staging_detail::kMaximumNameBytes) return false;
  // Without a separator the name is its own last path element; Linux paths have no drive or volume prefix.
  if (n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < n.size();) {
    const DecodedRune r = DecodeRune(n.substr(i));
    if (IsControl(r.rune)) return false;
    i += r.size;
  }
  return true;
}

Result<std::string> stagingBlobHash(std::string_view payload, int64_t limit, bool allowEmpty) {
  if (allowEmpty && limit > 0 && payload.empty()) return objects::objectDigest(objects::ObjectTypeBlob, payload);
  return attachments::AttachmentHash(payload, limit);
}

Result<LocalObjectStaging> OpenLocalObjectStaging(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view ns) {
  if (!validStagingName(ns)) return Failf("invalid local staging namespace");
  auto layout = layout::ResolveStorageLayout(folderPath, localHome);
  if (!layout) return Fail(layout.error());
  LocalObjectStaging staging;
  staging.root = platform::JoinPath(platform::JoinPath(layout->LocalRoot, StagingDirName), ns);
  QUILLOMAR_TRY(staging_internal::ensurePrivateRealDirectory(staging.root));
  return staging;
}

Result<std::string> LocalObjectStaging::directory(std::string_view session, std::string_view kind,
                                                  bool create) const {
  if (!validStagingName(session) || !validStagingName(kind)) return Failf("invalid local staging identity");
  const std::string sessionDir = platform::JoinPath(root, session);
  std::string kindDir = platform::JoinPath(sessionDir, kind);
  for (const std::string* dir : {&root, &sessionDir, static_cast<const std::string*>(&kindDir)}) {
    if (create) {
      QUILLOMAR_TRY(staging_internal::ensurePrivateRealDirectory(*dir));
      continue;
    }
    auto info = sharedfile::Lstat(*dir);
    if (!info) return Failf("local staging directory is unavailable: %w", info.error());
    if (!info->IsDir()) return Failf("local staging directory is unavailable or invalid");
  }
  return kindDir;
}

Result<std::string> LocalObjectStaging::putBlob(std::string_view session, std::string_view kind,
                                                std::string_view payload, int64_t limit, bool allowEmpty,
                                                const storagefile::DirectoryFlush& flush) const {
  auto id = stagingBlobHash(payload, limit, allowEmpty);
  if (!id) return id;
  auto dir = directory(session, kind, true);
  if (!dir) return Fail(dir.error());
  const std::string blobPath = platform::JoinPath(*dir, *id);

  auto existing = staging_detail::ReadPath(blobPath, limit, allowEmpty);
  if (existing) {
    if (*existing != payload) return Failf("staged object failed integrity validation");
    // Putting staged content again marks its session as in use.
    QUILLOMAR_TRY(staging_detail::TouchNow(*dir));
    return id;
  }
  if (!IsNotFound(existing.error())) return Fail(existing.error());

  auto tmpID = NewV4();
  if (!tmpID) return Fail(tmpID.error());
  const std::string tmp = platform::JoinPath(*dir, ".tmp-" + tmpID->String());
  auto file = sharedfile::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return Fail(file.error());
  Status written = file->WriteAll(payload);
  if (written) written = storagefile::orderedFsync(*file);
  Status closed = file->Close();
  if (!written || !closed) {
    (void)sharedfile::Remove(tmp);
    return Fail(!written ? written.error() : closed.error());
  }
  if (auto renamed = sharedfile::Rename(tmp, blobPath); !renamed) {
    (void)sharedfile::Remove(tmp);
    return Fail(renamed.error());
  }
  QUILLOMAR_TRY(flush(*dir));
  return id;
}

Result<std::string> LocalObjectStaging::PutBlob(std::string_view session, std::string_view kind,
                                                std::string_view payload, int64_t limit) const {
  return putBlob(session, kind, payload, limit, false, storagefile::syncDirectory);
}

Result<std::string> LocalObjectStaging::PutBlobOrdered(std::string_view session, std::string_view kind,
                                                       std::string_view payload, int64_t limit) const {
  return putBlob(session, kind, payload, limit, false, storagefile::orderedSyncDirectory);
}

Result<std::string> LocalObjectStaging::PutFileBlob(std::string_view session, std::string_view kind,
                                                    std::string_view payload, int64_t limit) const {
  return putBlob(session, kind, payload, limit, true, storagefile::syncDirectory);
}

Result<std::string> LocalObjectStaging::readBlob(std::string_view session, std::string_view kind,
                                                 std::string_view id, int64_t limit, bool allowEmpty) const {
  if (!objects::ValidObjectID(id)) return Failf("invalid staged object hash");
  auto dir = directory(session, kind, false);
  if (!dir) return Fail(dir.error());
  auto data = staging_detail::ReadPath(platform::JoinPath(*dir, staging_detail::BlobName(id)), limit, allowEmpty);
  if (!data) return data;
  auto got = stagingBlobHash(*data, limit, allowEmpty);
  if (!got || *got != id) return Failf("staged object hash mismatch");
  return data;
}

Result<std::string> LocalObjectStaging::ReadBlob(std::string_view session, std::string_view kind,
                                                 std::string_view id, int64_t limit) const {
  return readBlob(session, kind, id, limit, false);
}

Result<std::string> LocalObjectStaging::ReadFileBlob(std::string_view session, std::string_view kind,
                                                     std::string_view id, int64_t limit) const {
  return readBlob(session, kind, id, limit, true);
}

Status LocalObjectStaging::CopyFileBlob(std::string_view session, std::string_view kind, std::string_view id,
                                        objects::Writer* out) const {
  if (!objects::ValidObjectID(id) || out == nullptr) return Failf("staged object identity and output are required");
  auto dir = directory(session, kind, false);
  if (!dir) return Fail(dir.error());
  const std::string path = platform::JoinPath(*dir, staging_detail::BlobName(id));
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Failf("staged file is unavailable or invalid");
  if (afterCopyExamined) afterCopyExamined(path);

  auto file = storagefile::openStoreFile(path);
  if (!file) return Fail(file.error());
  auto opened = file->Stat();
  if (!opened) return Fail(opened.error());
  if (opened->id != info->id || opened->mode != info->mode) {
    return Failf("staged file identity or permissions changed");
  }

  const int64_t size = opened->size;
  Sha256 digest;
  digest.Update(objects::ObjectHeader(objects::ObjectTypeBlob, static_cast<uint64_t>(size)));
  std::unique_ptr<char[]> buffer(new char[staging_detail::kCopyBufferBytes]);
  int64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - copied, staging_detail::kCopyBufferBytes));
    auto n = file->Read(buffer.get(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    const std::string_view chunk(buffer.get(), *n);
    QUILLOMAR_TRY(out->Write(chunk));
    digest.Update(chunk);
    copied += static_cast<int64_t>(*n);
  }
  auto after = file->Stat();
  if (!after) return Fail(after.error());
  if (copied != size || after->size != size || digest.HexSum() != id) {
    return Failf("staged file size or content differs from its identity");
  }
  return file->Close();
}

}  // namespace quillomar::staging
