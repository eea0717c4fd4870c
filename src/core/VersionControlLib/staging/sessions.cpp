// Listing, removing and pruning staging sessions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/staging/staging.h"
#include "core/VersionControlLib/staging/staging_internal.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::staging {

namespace sessions_detail {

constexpr size_t kListBatch = 256;

// Removes everything inside the open directory `dir` (named `dirPath` in failures). Every step is relative to an open
// directory and never follows a link, so a link inside a session is removed itself and nothing outside the session
// is touched, even when entries are swapped for links meanwhile. Entries that vanish meanwhile are fine.
Status RemoveContents(platform::File& dir, const std::string& dirPath) {
  std::vector<platform::DirEntry> entries;
  platform::DirReader reader(dir);
  for (;;) {
    auto n = reader.Next(kListBatch, entries);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  for (const platform::DirEntry& entry : entries) {
    const std::string path = platform::JoinPath(dirPath, entry.name);
    if (entry.kind == platform::FileKind::kDirectory) {
      const int fd = ::openat(dir.Fd(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        platform::File child(fd, path);
        QUILLOMAR_TRY(RemoveContents(child, path));
        QUILLOMAR_TRY(child.Close());
        if (::unlinkat(dir.Fd(), entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return Fail(PathErrno("remove", path, errno));
        }
        continue;
      }
      if (errno == ENOENT) continue;
      // Replaced by something that is not a directory: removed below as a plain entry.
      if (errno != ENOTDIR && errno != ELOOP) return Fail(PathErrno("open", path, errno));
    }
    if (::unlinkat(dir.Fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(PathErrno("remove", path, errno));
    }
  }
  return Ok();
}

// Removes the directory `path` with everything in it; a directory that is already gone is a success.
Status RemoveTree(const std::string& path) {
  auto dir = sharedfile::OpenFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) {
    if (IsNotFound(dir.error())) return Ok();
    return Fail(dir.error());
  }
  QUILLOMAR_TRY(RemoveContents(*dir, path));
  QUILLOMAR_TRY(dir->Close());
  auto removed = sharedfile::Remove(path);
  if (!removed && !IsNotFound(removed.error())) return removed;
  return Ok();
}

// Walks an entry of a prune candidate and everything below it, the entry first and each directory's entries in name
// order. Sets `recent` when an entry was modified at or after the cutoff; stops at a cancelled context, a failure,
// or an entry that is a link or neither a directory nor a regular file.
Status WalkSession(const Context& ctx, const std::string& path, platform::FileTime cutoff, bool& recent) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsDir() && !info->IsRegular()) return Failf("invalid private staging entry");
  if (!(info->modTime < cutoff)) recent = true;
  if (!info->IsDir()) return Ok();
  auto entries = staging_internal::listSorted(path, true);
  if (!entries) return Fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    QUILLOMAR_TRY(WalkSession(ctx, platform::JoinPath(path, entry.name), cutoff, recent));
  }
  return Ok();
}

}  // namespace sessions_detail

namespace staging_internal {

Result<std::vector<platform::DirEntry>> listSorted(const std::string& dir, bool noFollow) {
  auto opened = noFollow ? sharedfile::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)
                         : platform::OpenDirectory(dir);
  if (!opened) return Fail(opened.error());
  std::vector<platform::DirEntry> entries;
  platform::DirReader reader(*opened);
  for (;;) {
    auto n = reader.Next(sessions_detail::kListBatch, entries);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace staging_internal

Result<std::vector<std::string>> LocalObjectStaging::SessionIDs() const {
  auto entries = staging_internal::listSorted(root, false);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (platform::DirEntry& entry : *entries) {
    if (entry.kind == platform::FileKind::kDirectory && validStagingName(entry.name)) {
      out.push_back(std::move(entry.name));
    }
  }
  return out;
}

Status LocalObjectStaging::removeSession(std::string_view session, const storagefile::DirectoryFlush& flush) const {
  if (!validStagingName(session)) return Failf("invalid local staging identity");
  const std::string dir = platform::JoinPath(root, session);
  auto info = sharedfile::Lstat(dir);
  if (!info) {
    if (IsNotFound(info.error())) return Ok();
    return Fail(info.error());
  }
  if (!info->IsDir()) return Failf("local staging session is not a private real directory");
  QUILLOMAR_TRY(sessions_detail::RemoveTree(dir));
  return flush(root);
}

Status LocalObjectStaging::RemoveSession(std::string_view session) const {
  return removeSession(session, storagefile::syncDirectory);
}

Status LocalObjectStaging::RemovePrunedSession(std::string_view session) const {
  return removeSession(session, storagefile::orderedSyncDirectory);
}

PrunedSessions LocalObjectStaging::PruneUnreferencedSessions(const Context& ctx,
                                                             const std::set<std::string, std::less<>>& referenced,
                                                             Time cutoff) const {
  PrunedSessions out;
  if (cutoff.IsZero()) {
    out.status = Fail(Errorf("staging cleanup requires context and cutoff"));
    return out;
  }
  if (auto st = staging_internal::ensurePrivateRealDirectory(root); !st) {
    out.status = std::move(st);
    return out;
  }
  auto entries = staging_internal::listSorted(root, true);
  if (!entries) {
    out.status = Fail(entries.error());
    return out;
  }
  const platform::FileTime limit = cutoff.SysTime();
  for (const platform::DirEntry& entry : *entries) {
    if (auto err = ctx.Err()) {
      out.status = Fail(*err);
      return out;
    }
    if (!objects::ValidObjectID(entry.name) || referenced.contains(entry.name)) continue;
    bool recent = false;
    if (auto st = sessions_detail::WalkSession(ctx, platform::JoinPath(root, entry.name), limit, recent); !st) {
      out.status = std::move(st);
      return out;
    }
    if (recent) continue;
    if (auto st = RemoveSession(entry.name); !st) {
      out.status = std::move(st);
      return out;
    }
    out.removed.push_back(entry.name);
  }
  return out;
}

}  // namespace quillomar::staging
