#include "core/VersionControlLib/repository/undoaside.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/VersionControlLib/pathrules/volumeroot.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/hookslot.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::repository {

namespace undoaside_cpp {

constexpr int64_t maximumJournalBytes = 1048576;

HookSlot<Status(std::string_view)>& flushHook() {
  static HookSlot<Status(std::string_view)> slot;
  return slot;
}

Status flushDirectory(std::string_view dir) {
  auto flush = flushHook().Get();
  return flush ? flush(dir) : storagefile::syncDirectory(dir);
}

std::string baseName(std::string_view path) {
  const std::string clean = platform::CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string journalDirectory(const Repository& repo) { return platform::JoinPath(repo.layout.LocalRoot, "undo-aside"); }

std::string changedMessage(std::string_view name) {
  return Errorf("%s changed while Undo change was running; review the refreshed changes and try again", name)
      .Message();
}

Result<std::string> hashRegularFile(std::string_view path) {
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!file) return Fail(file.error());
  Sha256 sum;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sum.Update(std::string_view(buf.data(), *n));
  }
  return sum.HexSum();
}

Result<std::vector<std::string>> listNames(std::string_view dirPath) {
  auto entries = platform::ListDirectorySorted(dirPath);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace undoaside_cpp

void SetUndoAsideDirectoryFlushForTesting(std::function<Status(std::string_view dir)> flush) {
  undoaside_cpp::flushHook().Set(std::move(flush));
}

Status discardAside::verify(const filetree::File& expected) const {
  const auto changed = [&] { return Fail(Error(undoaside_cpp::changedMessage(expected.Path))); };
  auto info = platform::Lstat(path);
  if (!info || info->IsSymlink()) return changed();
  if (expected.IsDirectory) return info->IsDir() ? Ok() : changed();
  if (!info->IsRegular() || info->size != expected.SizeBytes) return changed();
  auto hash = undoaside_cpp::hashRegularFile(path);
  if (!hash || *hash != expected.ContentHash) return changed();
  return Ok();
}

Status discardAside::trash(const std::function<Status(std::string_view path)>& moveToTrash) const {
  QUILLOMAR_TRY(moveToTrash(path));
  if (!platform::Lstat(path)) {
    finish();
    return Ok();
  }
  return Failf("system Trash did not take %s", undoaside_cpp::baseName(original));
}

Error discardAside::putBack(const Error& cause) const {
  if (auto back = platform::RenameNoReplace(path, original); !back) {
    return Join({cause, Errorf("your version of %s was kept at %s: %w", undoaside_cpp::baseName(original), path,
                               back.error())});
  }
  // Without a durable directory the rename back may be lost at a power loss, leaving the entry in the aside: keep
  // the journal (and the then empty directory) so the next writable open settles it either way.
  if (!undoaside_cpp::flushDirectory(platform::DirName(original))) return cause;
  finish();
  return cause;
}

void discardAside::finish() const {
  if (auto removed = platform::Remove(directory); !removed && !IsNotFound(removed.error())) return;
  (void)platform::Remove(journal);
}

Result<discardAside> moveWorkingEntryAside(const Repository& repo, std::string_view workingPath) {
  const std::string name = undoaside_cpp::baseName(workingPath);
  auto id = NewV4();
  if (!id) return Fail(id.error());
  auto parent = pathrules::ResolvedPath(platform::DirName(platform::CleanPath(workingPath)));
  if (!parent) return Fail(parent.error());
  discardAside aside;
  aside.directory = platform::JoinPath(*parent, std::string(undoAsidePrefix) + id->String());
  aside.original = platform::JoinPath(*parent, name);
  aside.path = platform::JoinPath(aside.directory, name);
  aside.journal = platform::JoinPath(undoaside_cpp::journalDirectory(repo), id->String() + ".json");

  auto root = pathrules::ResolvedPath(repo.layout.FolderRoot);
  if (!root) return Fail(root.error());
  const std::string prefix = *root == "/" ? "/" : *root + "/";
  if (!aside.directory.starts_with(prefix)) return Failf("cannot record Undo change for %s", name);
  const std::string relative = aside.directory.substr(prefix.size());
  auto mapped = workingTreePath(*root, relative);
  if (!mapped || *mapped != aside.directory) return Failf("cannot record Undo change for %s", name);

  json::Value record = json::Value::Object();
  record.Add("directory", json::Value::String(relative));
  if (auto written = storagefile::writeJSONAtomic(aside.journal, record, 0600); !written) {
    return Failf("record Undo change before moving %s: %w", name, written.error());
  }
  if (auto made = platform::Mkdir(aside.directory, 0700); !made) {
    (void)platform::Remove(aside.journal);
    return Fail(made.error());
  }
  if (auto moved = platform::RenameNoReplace(aside.original, aside.path); !moved) {
    aside.finish();
    if (IsNotFound(moved.error())) return Fail(Error(undoaside_cpp::changedMessage(name)));
    return Fail(moved.error());
  }
  return aside;
}

Status recoverUndoAside(const Repository& repo, std::string_view journalPath) {
  const std::string journalName = undoaside_cpp::baseName(journalPath);
  auto data = storagefile::readRegularFileBoundedWithOpener(journalPath, undoaside_cpp::maximumJournalBytes,
                                                            storagefile::openStoreFile);
  if (!data) return Failf("read Undo change record %s: %w", journalName, data.error());
  auto value = json::Parse(*data);
  if (!value) return Failf("read Undo change record %s: %w", journalName, value.error());
  std::string recorded;
  if (!value->IsObject()) return Failf("read Undo change record %s: %w", journalName, json::ErrType());
  for (const auto& member : value->Members()) {
    if (member.key != "directory") continue;  // other keys are ignored
    if (!member.value.IsString()) return Failf("read Undo change record %s: %w", journalName, json::ErrType());
    recorded = member.value.Text();
  }
  auto root = pathrules::ResolvedPath(repo.layout.FolderRoot);
  if (!root) return Fail(root.error());
  auto directory = workingTreePath(*root, recorded);
  if (!directory || !undoaside_cpp::baseName(*directory).starts_with(undoAsidePrefix)) {
    return Failf("Undo change record %s names an invalid directory %q", journalName, recorded);
  }
  discardAside aside;
  aside.directory = *directory;
  aside.journal = std::string(journalPath);
  auto info = platform::Lstat(aside.directory);
  if (!info) {
    if (!IsNotFound(info.error())) return Fail(info.error());
    aside.finish();
    return Ok();
  }
  if (!info->IsDir() || info->IsSymlink()) {
    return Failf("Undo change directory %s is not a directory; it was left as it is", recorded);
  }
  auto names = undoaside_cpp::listNames(aside.directory);
  if (!names) return Fail(names.error());
  const std::string parent = platform::DirName(aside.directory);
  std::vector<Error> failures;
  for (const auto& name : *names) {
    const std::string inside = platform::JoinPath(aside.directory, name);
    const std::string target = platform::JoinPath(parent, name);
    if (auto moved = platform::RenameNoReplace(inside, target); !moved) {
      failures.push_back(Errorf("an interrupted Undo change kept your version of %s at %s because %s: %w", name,
                                inside, target, moved.error()));
    }
  }
  if (auto flushed = undoaside_cpp::flushDirectory(parent); !flushed) failures.push_back(flushed.error());
  if (!failures.empty()) return Fail(failures.size() == 1 ? failures.front() : Join(std::move(failures)));
  aside.finish();
  return Ok();
}

Status recoverUndoAsides(const Repository& repo) {
  const std::string dir = undoaside_cpp::journalDirectory(repo);
  auto opened = platform::OpenDirectory(dir);
  if (!opened) return IsNotFound(opened.error()) ? Ok() : Fail(opened.error());
  auto read = platform::ReadDirEntries(*opened);
  if (!read) return Fail(read.error());
  const std::vector<platform::DirEntry>& entries = *read;
  if (entries.empty()) return Ok();
  auto lock = refs::tryWorkspaceMutationLock(repo.layout.LocalRoot);
  if (!lock) {
    if (Is(lock.error(), refs::ErrWorkspaceChangeInProgress())) return Ok();  // that change owns its asides
    return Fail(lock.error());
  }
  std::vector<Error> failures;
  for (const auto& e : entries) {
    if (e.kind == platform::FileKind::kDirectory || !e.name.ends_with(".json")) continue;
    if (auto st = recoverUndoAside(repo, platform::JoinPath(dir, e.name)); !st) failures.push_back(st.error());
  }
  if (auto released = (*lock)(); !released) failures.push_back(released.error());
  if (failures.empty()) return Ok();
  return Fail(failures.size() == 1 ? failures.front() : Join(std::move(failures)));
}

}  // namespace quillomar::repository
