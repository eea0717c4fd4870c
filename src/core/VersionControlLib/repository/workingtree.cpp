#include "core/VersionControlLib/repository/workingtree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/VersionControlLib/filetree/metadatachanges.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/VersionControlLib/pathrules/volumeroot.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/format.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "platform/fs.h"

namespace quillomar::repository {

namespace workingtree_cpp {

constexpr std::string_view restorePrefix = ".quillomar-restore-";
constexpr std::string_view backupInfix = ".quillomar-backup-";

std::string randomName() {
  auto id = NewV4();
  // The kernel's random source failing is not worth a failure path of its own: a name from the clock still keeps
  // concurrent writers apart well enough for a temporary that is created exclusively below.
  return id ? id->String() : std::to_string(::time(nullptr));
}

storagefile::DirectoryFlush flushInto(objects::durabilityBatch* batch) {
  return [batch](std::string_view dir) { return objects::syncDirectory(batch, dir); };
}

bool existsFollowing(std::string_view path) { return static_cast<bool>(platform::Stat(path)); }

std::string portableSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

const Error& errCrossesLink() {
  static const Error err("file path crosses a symlink or non-directory");
  return err;
}

}  // namespace workingtree_cpp

std::string FileInUseError::Message() const {
  if (Directory) {
    return Format("the folder %q is in use by another program, such as a terminal open in it; cd out of it in the "
                  "terminal or close that program, then try again",
                  Path);
  }
  return Format("%q is open in another program; close it there, then try again", Path);
}

Error NewFileInUseError(std::string_view path, bool directory, const Error& err) {
  auto detail = std::make_shared<FileInUseError>();
  detail->Path = workingtree_cpp::portableSlashes(path);
  detail->Directory = directory;
  std::string message = detail->Message();
  return Error::Wrap(std::move(message), {err}).WithDetail(std::move(detail));
}

bool isFileInUse(const Error& err) {
  const int code = FindErrno(err);
  return code == EBUSY || code == ETXTBSY;
}

Error fileInUse(std::string_view path, const Error& err) {
  if (!isFileInUse(err) || As<FileInUseError>(err) != nullptr) return err;
  return NewFileInUseError(path, failedOnDirectory(err), err);
}

Status fileInUse(std::string_view path, const Status& st) {
  if (st) return st;
  return Fail(fileInUse(path, st.error()));
}

bool failedOnDirectory(const Error& err) {
  std::string path;
  if (const auto* link = As<LinkErrorDetail>(err)) {
    path = link->oldPath;
  } else if (const auto* one = As<PathErrorDetail>(err)) {
    path = one->path;
  } else {
    return false;
  }
  auto info = platform::Stat(path);
  return info && info->IsDir();
}

Status probeReplaceable(std::string_view path) {
  // O_PATH opens folders and, with O_NOFOLLOW, a final link itself, without needing read access.
  auto file = platform::OpenFile(path, O_PATH | O_NOFOLLOW, 0);
  if (!file) return Fail(file.error());
  return file->Close();
}

std::string checkoutScratch::tempPath(std::string_view target) const {
  const std::string dir = platform::DirName(target);
  const std::string clean = platform::CleanPath(target);
  const size_t slash = clean.rfind('/');
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  std::string name(workingtree_cpp::restorePrefix);
  if (identity.empty()) {
    name += workingtree_cpp::randomName();
  } else {
    name += identity + "-" + Sha256Hex(base).substr(0, 16);
  }
  return platform::JoinPath(dir, name);
}

Status requireControlledMode(const Repository& repo) {
  if (repo.config.Mode != layout::ControlledMode) return Failf("repository mode %q is not controlled", repo.config.Mode);
  return Ok();
}

Result<objects::ObjectId> namedCommitID(std::string_view text) {
  auto id = objects::ParseObjectId(text);
  if (!id || id->Hex() != text) return Failf("commit %s not found", text);
  return *id;
}

Result<commitMeta> lookupCommitMeta(const Context& ctx, const Repository& repo, const objects::ObjectId& id) {
  const std::string commitID = id.Hex();  // the text the row is keyed and named with
  sqlitepool::DB db = repo.db;
  commitMeta meta;
  int64_t restorable = 0;
  auto st = db.QueryRowContext(ctx, "SELECT id, mode, restorable FROM commits WHERE id = ?", commitID)
                .Scan(meta.ID, meta.Mode, restorable);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return Failf("commit %s not found", commitID);
    return Fail(st.error());
  }
  meta.Restorable = restorable != 0;
  return meta;
}

Result<filetree::FileVersion> fileVersionForRestorableCommit(const Context& ctx, const Repository& repo,
                                                             const objects::ObjectId& id, std::string_view path) {
  QUILLOMAR_TRY(requireControlledMode(repo));
  auto meta = lookupCommitMeta(ctx, repo, id);
  if (!meta) return Fail(meta.error());
  const std::string commitID = id.Hex();
  if (meta->Mode != layout::ControlledMode || !meta->Restorable) return Failf("commit %s is not restorable", commitID);
  sqlitepool::DB db = repo.db;
  // NULL in the metadata position: a version read for restoring carries no metadata.
  auto rows = db.QueryContext(ctx,
                              "SELECT id, path, normalized_path, file_type, size_bytes, modified_at, content_hash, "
                              "manifest_hash, is_binary, entry_type, NULL FROM commit_file_rows WHERE commit_id = ? "
                              "AND normalized_path = ? AND is_deleted = 0 LIMIT 1",
                              commitID, pathrules::NormalizeRelativePath(path));
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) {
    QUILLOMAR_TRY(rows->Close());
    return Failf("file %s was not present in commit %s", path, commitID);
  }
  auto version = filetree::scanFileVersion(*rows);
  QUILLOMAR_TRY(rows->Close());
  if (!version) return Fail(version.error());
  if (version->IsDirectory) return Failf("%s is a directory, not a saved file", path);
  if (auto st = repo.verifyManifestAvailable(ctx, version->ManifestHash); !st) {
    return Failf("file %s is not restorable: %w", version->Path, st.error());
  }
  return version;
}

Result<std::string> workingTreePath(std::string_view folderRoot, std::string_view portablePath) {
  QUILLOMAR_TRY(pathrules::ValidatePortablePath(portablePath));
  auto resolved = pathrules::ResolvedPath(folderRoot);
  if (!resolved) return Fail(resolved.error());
  auto root = platform::AbsolutePath(*resolved);
  if (!root) return Fail(root.error());
  const std::string joined = platform::JoinPath(*root, portablePath);
  const std::string prefix = *root == "/" ? "/" : *root + "/";
  if (!joined.starts_with(prefix) || joined.size() == prefix.size()) {
    return Fail(Error("file path escapes the controlled Doveza"));
  }

  std::vector<std::string> parts;
  for (size_t start = 0; start <= portablePath.size();) {
    const size_t slash = portablePath.find('/', start);
    const size_t end = slash == std::string_view::npos ? portablePath.size() : slash;
    parts.emplace_back(portablePath.substr(start, end - start));
    start = end + 1;
  }
  std::string dir = *root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto found = pathrules::lstatSpelling(dir, parts[i]);
    if (!found) {
      if (!IsNotFound(found.error())) return Fail(found.error());
      for (size_t j = i; j < parts.size(); ++j) dir = platform::JoinPath(dir, parts[j]);
      return dir;
    }
    if (found->info.IsSymlink() || !found->info.IsDir()) return Fail(workingtree_cpp::errCrossesLink());
    dir = platform::JoinPath(dir, found->name);
  }
  std::string last = parts.back();
  if (pathrules::hasOtherCompositions(last)) {
    auto found = pathrules::lstatSpelling(dir, last);
    if (found) {
      last = found->name;
    } else if (As<pathrules::spellingClashError>(found.error()) != nullptr) {
      return Fail(found.error());
    }
  }
  QUILLOMAR_TRY(pathrules::refuseShortNameAlias(dir, last));
  return platform::JoinPath(dir, last);
}

Result<std::string> workingTreePath(const Repository& repo, std::string_view portablePath) {
  return workingTreePath(repo.folderPath, portablePath);
}

Result<openTempFile> writeFileChunksToOpenTemp(const Context& ctx, const Repository& repo, std::string_view target,
                                               const std::vector<chunking::manifestChunk>& chunks,
                                               objects::durabilityBatch* batch, std::string_view scratchIdentity,
                                               const filetree::FileVersion& version) {
  if (version.IsDirectory) return Fail(Error("cannot write a directory as file content"));
  QUILLOMAR_TRY(storagefile::mkdirAllSynced(platform::DirName(target), 0755, workingtree_cpp::flushInto(batch)));
  const std::string temp = checkoutScratch{std::string(scratchIdentity)}.tempPath(target);
  auto file = platform::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return Fail(file.error());
  auto fail = [&](const Error& err) -> Result<openTempFile> {
    (void)file->Close();
    (void)platform::Remove(temp);
    return Fail(err);
  };
  int64_t written = 0;
  for (const auto& chunk : chunks) {
    if (ctx.Err()) return fail(*ctx.Err());
    auto id = objects::ParseObjectIdToRead(chunk.hash);
    if (!id) return fail(id.error());
    auto object = repo.objects.Get(ctx, *id);
    if (!object) return fail(object.error());
    if (object->type != "blob") return fail(Errorf("chunk %s is not a blob", chunk.hash));
    const auto size = static_cast<int64_t>(object->payload.size());
    if (size != chunk.sizeBytes || size > version.SizeBytes - written) {
      return fail(Errorf("chunk %s size does not match its manifest", chunk.hash));
    }
    if (auto st = file->WriteAll(object->payload); !st) return fail(st.error());
    written += size;
  }
  if (written != version.SizeBytes) return fail(Error("restored file size does not match its manifest"));
  return openTempFile{temp, std::move(*file)};
}

Result<std::string> writeFileChunksToTemp(const Context& ctx, const Repository& repo, std::string_view target,
                                          const std::vector<chunking::manifestChunk>& chunks,
                                          objects::durabilityBatch* batch, std::string_view scratchIdentity,
                                          const filetree::FileVersion& version) {
  auto open = writeFileChunksToOpenTemp(ctx, repo, target, chunks, batch, scratchIdentity, version);
  if (!open) return Fail(open.error());
  if (auto st = objects::syncFile(batch, open->file); !st) {
    (void)open->file.Close();
    (void)platform::Remove(open->path);
    return Fail(st.error());
  }
  if (auto st = open->file.Close(); !st) {
    (void)platform::Remove(open->path);
    return Fail(st.error());
  }
  return std::move(open->path);
}

Status replaceFileIn(std::string_view tempPath, std::string_view target, objects::durabilityBatch* batch,
                     std::string_view scratchIdentity) {
  auto backupName = [&]() {
    std::string name = std::string(target) + std::string(workingtree_cpp::backupInfix) + std::string(scratchIdentity);
    if (scratchIdentity.empty() || platform::Lstat(name)) {
      name = std::string(target) + std::string(workingtree_cpp::backupInfix) + workingtree_cpp::randomName();
    }
    return name;
  };
  std::string backup;
  auto existing = platform::Lstat(target);
  if (existing && existing->IsDir()) {
    // A folder cannot be replaced by a file in one rename: it is moved aside first and put back on failure.
    backup = backupName();
    if (auto moved = platform::RenameReplace(target, backup); !moved) {
      (void)platform::Remove(tempPath);
      return Fail(LinkError("rename", target, backup, moved.error()));
    }
  } else if (existing) {
    // The backup is a second name of the old file, while the live name keeps it until one rename puts the new
    // content there: a crash at any point leaves the person's file under its own name, never only under the
    // backup's. A file system without hard links just goes without the backup.
    backup = backupName();
    if (::link(std::string(target).c_str(), backup.c_str()) != 0) backup.clear();
  }
  if (auto moved = platform::RenameReplace(tempPath, target); !moved) {
    if (!backup.empty()) {
      if (existing && existing->IsDir()) {
        (void)platform::RenameReplace(backup, target);
      } else {
        (void)platform::Remove(backup);
      }
    }
    (void)platform::Remove(tempPath);
    return Fail(LinkError("rename", tempPath, target, moved.error()));
  }
  const std::string dir = platform::DirName(target);
  QUILLOMAR_TRY(objects::syncDirectory(batch, dir));
  if (backup.empty()) return Ok();
  if (auto removed = platform::Remove(backup); !removed && !IsNotFound(removed.error())) return removed;
  return objects::syncDirectory(batch, dir);
}

Status writeFileChunksToPathIn(const Context& ctx, const Repository& repo, std::string_view target,
                               const std::vector<chunking::manifestChunk>& chunks, objects::durabilityBatch* batch,
                               std::string_view scratchIdentity, const filetree::FileVersion& version) {
  auto temp = writeFileChunksToTemp(ctx, repo, target, chunks, batch, scratchIdentity, version);
  if (!temp) return Fail(temp.error());
  return replaceFileIn(*temp, target, batch, scratchIdentity);
}

Status restoreFileVersionAt(const Context& ctx, const Repository& repo, objects::durabilityBatch* batch,
                            std::string_view scratchIdentity, const filetree::FileVersion& version) {
  auto target = workingTreePath(repo, version.Path);
  if (!target) return Fail(target.error());
  auto info = platform::Lstat(*target);
  if (!info && !IsNotFound(info.error())) return Fail(info.error());
  if (version.IsDirectory) {
    if (info && !info->IsDir()) QUILLOMAR_TRY(platform::Remove(*target));
    return storagefile::mkdirAllSynced(*target, 0755, workingtree_cpp::flushInto(batch));
  }
  if (info && info->IsDir()) QUILLOMAR_TRY(platform::RemoveAll(*target));
  auto chunks = repo.manifestChunks(ctx, version.ManifestHash);
  if (!chunks) return Fail(chunks.error());
  return writeFileChunksToPathIn(ctx, repo, *target, *chunks, batch, scratchIdentity, version);
}

Status restoreFileVersionIn(const Context& ctx, const Repository& repo, objects::durabilityBatch* batch,
                            std::string_view scratchIdentity, const filetree::FileVersion& version) {
  return fileInUse(version.Path, restoreFileVersionAt(ctx, repo, batch, scratchIdentity, version));
}

Status restoreFileVersion(const Context& ctx, const Repository& repo, const filetree::FileVersion& version) {
  return restoreFileVersionIn(ctx, repo, nullptr, "", version);
}

Status restoreFileVersionIfAbsent(const Context& ctx, const Repository& repo, const filetree::FileVersion& version) {
  auto target = workingTreePath(repo, version.Path);
  if (!target) return Fail(target.error());
  const std::string parent = platform::DirName(*target);
  const auto exists = [&] { return Failf("cannot restore %s because an item already exists there", version.Path); };
  if (version.IsDirectory) {
    QUILLOMAR_TRY(storagefile::mkdirAllSynced(parent, 0755, storagefile::syncDirectory));
    if (auto made = platform::Mkdir(*target, 0755); !made) {
      return IsAlreadyExists(made.error()) ? exists() : Fail(made.error());
    }
    return storagefile::syncDirectory(parent);
  }
  auto chunks = repo.manifestChunks(ctx, version.ManifestHash);
  if (!chunks) return Fail(chunks.error());
  auto temp = writeFileChunksToTemp(ctx, repo, *target, *chunks, nullptr, "", version);
  if (!temp) return Fail(temp.error());
  if (auto moved = platform::RenameNoReplace(*temp, *target); !moved) {
    (void)platform::Remove(*temp);
    if (platform::Lstat(*target)) return exists();
    return Fail(LinkError("rename", *temp, *target, moved.error()));
  }
  return storagefile::syncDirectory(parent);
}

Status removeWorkingFileIn(std::string_view path, objects::durabilityBatch* batch) {
  if (path.find(".quillomar") != std::string_view::npos) {
    return Failf("refusing to remove version store file %s", path);
  }
  auto info = platform::Lstat(path);
  if (!info) return IsNotFound(info.error()) ? Ok() : Fail(info.error());
  QUILLOMAR_TRY(info->IsDir() ? platform::RemoveAll(path) : platform::Remove(path));
  return objects::syncDirectory(batch, platform::DirName(path));
}

Status removeWorkingFile(std::string_view path) { return removeWorkingFileIn(path, nullptr); }

}  // namespace quillomar::repository
