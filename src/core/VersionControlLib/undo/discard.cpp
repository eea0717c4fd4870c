#include "core/VersionControlLib/undo/discard.h"

#include <utility>

#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/undoaside.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/utf8.h"
#include "platform/fs.h"
#include "platform/trash.h"

namespace quillomar::undo {

namespace discard_cpp {

using filetree::File;
using filetree::FileVersion;

constexpr std::string_view listChanged =
    "the Doveza changed while Save changes was open; review the refreshed changes and try again";
constexpr std::string_view undoChanged =
    "the Doveza changed while Undo change was running; review the refreshed changes and try again";

Error entryChanged(std::string_view path) {
  return Errorf("%s changed while Undo change was running; review the refreshed changes and try again", path);
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joinSegments(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The saved version (at the draft's old key) and the current entry (at its new key), either absent.
struct changeSides {
  const FileVersion* saved = nullptr;
  const File* current = nullptr;
};

class discardRun {
 public:
  discardRun(const Context& ctx, repository::Repository& repo, const TrashFunc& trash)
      : ctx_(ctx), repo_(repo), trash_(trash) {}

  Status savedPresent(const changeSides& s, std::string_view named) const {
    if (s.saved == nullptr) return Failf("the last save of %s is unavailable", named);
    return Ok();
  }
  Status savedContentAvailable(const FileVersion& saved) const {
    if (saved.IsDirectory) return Ok();
    if (auto st = repo_.verifyManifestAvailable(ctx_, saved.ManifestHash); !st) {
      return Failf("the last save of %s is unavailable: %w", saved.Path, st.error());
    }
    return Ok();
  }
  Status currentPresent(const changeSides& s) const {
    if (s.current == nullptr) return Fail(Error(std::string(undoChanged)));
    return Ok();
  }
  Status savedPathFree(std::string_view absolute, std::string_view savedPath) const {
    auto info = platform::Lstat(absolute);
    if (info) return Failf("cannot restore %s because an item already exists there", savedPath);
    if (!IsNotFound(info.error())) return Fail(info.error());
    return Ok();
  }
  Status trashAvailable() const {
    if (!trash_) return Failf("system Trash is unavailable");
    return Ok();
  }
  Status beforeWrite(std::string_view absolute) const {
    if (repo_.beforeDiscardWrite) return repo_.beforeDiscardWrite(absolute);
    return Ok();
  }

  // Another program holding the entry open is named as such, for the path the person knows.
  Result<repository::discardAside> moveAside(std::string_view absolute, std::string_view path) const {
    auto aside = repository::moveWorkingEntryAside(repo_, absolute);
    if (!aside) return Fail(repository::fileInUse(path, aside.error()));
    return aside;
  }

  Status added(const filetree::changeEventDraft& d, const changeSides& s) const {
    QUILLOMAR_TRY(trashAvailable());
    auto path = repository::workingTreePath(repo_, d.Path);
    if (!path) return Fail(path.error());
    QUILLOMAR_TRY(currentPresent(s));
    QUILLOMAR_TRY(verifyWorkingEntryMatches(ctx_, repo_, *s.current));
    return trash_(*path);
  }

  Status modified(const filetree::changeEventDraft& d, const changeSides& s,
                  const std::map<std::string, File>& byKey) const {
    QUILLOMAR_TRY(savedPresent(s, d.Path));
    QUILLOMAR_TRY(savedContentAvailable(*s.saved));
    QUILLOMAR_TRY(currentPresent(s));
    QUILLOMAR_TRY(verifyWorkingEntryMatches(ctx_, repo_, *s.current));
    QUILLOMAR_TRY(requireSavedParentOnDisk(repo_, s.saved->Path, byKey));
    QUILLOMAR_TRY(trashAvailable());
    auto path = repository::workingTreePath(repo_, s.current->Path);
    if (!path) return Fail(path.error());
    QUILLOMAR_TRY(beforeWrite(*path));
    auto aside = moveAside(*path, s.current->Path);
    if (!aside) return Fail(aside.error());
    if (auto st = aside->verify(*s.current); !st) return Fail(aside->putBack(st.error()));
    if (auto st = aside->trash(trash_); !st) return Fail(aside->putBack(st.error()));
    if (auto st = repository::restoreFileVersionIfAbsent(ctx_, repo_, *s.saved); !st) {
      return Failf("the discarded version of %s is in the Trash, but the last save could not be restored: %w",
                   s.current->Path, st.error());
    }
    return Ok();
  }

  Status renamed(const filetree::changeEventDraft& d, const changeSides& s,
                 const std::map<std::string, File>& byKey) const {
    QUILLOMAR_TRY(savedPresent(s, d.OldPath));
    QUILLOMAR_TRY(savedContentAvailable(*s.saved));
    QUILLOMAR_TRY(requireSavedParentOnDisk(repo_, s.saved->Path, byKey));
    auto savedPath = repository::workingTreePath(repo_, s.saved->Path);
    if (!savedPath) return Fail(savedPath.error());
    QUILLOMAR_TRY(savedPathFree(*savedPath, s.saved->Path));
    auto path = repository::workingTreePath(repo_, d.Path);
    if (!path) return Fail(path.error());
    QUILLOMAR_TRY(trashAvailable());
    QUILLOMAR_TRY(currentPresent(s));
    QUILLOMAR_TRY(verifyWorkingEntryMatches(ctx_, repo_, *s.current));
    QUILLOMAR_TRY(beforeWrite(*path));
    auto aside = moveAside(*path, s.current->Path);
    if (!aside) return Fail(aside.error());
    if (auto st = aside->verify(*s.current); !st) return Fail(aside->putBack(st.error()));
    if (auto st = repository::restoreFileVersionIfAbsent(ctx_, repo_, *s.saved); !st) {
      return Fail(aside->putBack(st.error()));
    }
    if (auto st = aside->trash(trash_); !st) return Fail(aside->putBack(st.error()));
    return Ok();
  }

  Status deleted(const filetree::changeEventDraft& d, const changeSides& s,
                 const std::map<std::string, File>& byKey) const {
    QUILLOMAR_TRY(savedPresent(s, d.Path));
    QUILLOMAR_TRY(savedContentAvailable(*s.saved));
    QUILLOMAR_TRY(requireSavedParentOnDisk(repo_, s.saved->Path, byKey));
    auto savedPath = repository::workingTreePath(repo_, s.saved->Path);
    if (!savedPath) return Fail(savedPath.error());
    QUILLOMAR_TRY(savedPathFree(*savedPath, s.saved->Path));
    QUILLOMAR_TRY(beforeWrite(*savedPath));
    return repository::restoreFileVersionIfAbsent(ctx_, repo_, *s.saved);
  }

 private:
  const Context& ctx_;
  repository::Repository& repo_;
  const TrashFunc& trash_;
};

}  // namespace discard_cpp

TrashFunc SystemTrash() {
  return [](std::string_view path) -> Status {
    // An entry that Undo moved aside is recorded under the path the person had it at, not under the hidden
    // directory that only exists for the length of the Undo.
    const std::string parent = platform::DirName(path);
    const std::string parentName = parent.substr(parent.rfind('/') + 1);
    std::string original(path);
    if (parentName.starts_with(repository::undoAsidePrefix)) {
      const std::string name = platform::CleanPath(path).substr(parent.size() + 1);
      original = platform::JoinPath(platform::DirName(parent), name);
    }
    auto moved = platform::MoveToTrashFrom(path, original);
    if (!moved) return Fail(moved.error());
    return Ok();
  };
}

Status verifyWorkingEntryMatches(const Context& ctx, const repository::Repository& repo, const filetree::File& entry) {
  if (entry.IsDirectory) {
    auto path = repository::workingTreePath(repo, entry.Path);
    if (!path) return Fail(path.error());
    auto info = platform::Lstat(*path);
    if (!info || !info->IsDir()) return Fail(discard_cpp::entryChanged(entry.Path));
    return Ok();
  }
  if (!workingstatus::verifyWorkingFileMatches(ctx, repo, entry)) return Fail(discard_cpp::entryChanged(entry.Path));
  return Ok();
}

Status requireSavedSpellingOnDisk(const repository::Repository& repo, std::string_view savedPath,
                                  const filetree::File& current) {
  if (current.Path == savedPath) return Ok();
  if (auto path = repository::workingTreePath(repo, savedPath); path) {
    // The saved spelling is on disk only when every component is spelled as saved (the resolution keeps the disk's
    // spelling of existing components).
    auto info = platform::Lstat(*path);
    if (info && info->IsDir() && path->ends_with("/" + std::string(savedPath))) return Ok();
  }
  const auto now = discard_cpp::segments(current.Path);
  const auto was = discard_cpp::segments(savedPath);
  size_t differ = 0;
  while (differ < now.size() && differ < was.size() && now[differ] == was[differ]) ++differ;
  return Failf(
      "%q is saved as %q, and Quillomar keeps the saved name of a folder renamed only by case or accents; rename %q "
      "back to %q, then try again",
      current.Path, savedPath, discard_cpp::joinSegments(now, differ + 1), discard_cpp::joinSegments(was, differ + 1));
}

Status requireSavedParentOnDisk(const repository::Repository& repo, std::string_view savedPath,
                                const std::map<std::string, filetree::File>& currentByKey) {
  std::string ancestor(savedPath);
  for (;;) {
    const size_t slash = ancestor.rfind('/');
    if (slash == std::string::npos) return Ok();
    ancestor.resize(slash);
    auto it = currentByKey.find(pathrules::NormalizeRelativePath(ancestor));
    if (it != currentByKey.end()) return requireSavedSpellingOnDisk(repo, ancestor, it->second);
  }
}

Status DiscardWorkingTreeChange(const Context& ctx, repository::Repository& repo,
                                const std::vector<filetree::File>& entries, std::string_view expectedHead,
                                std::string_view selectionKey, const TrashFunc& trash) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  const std::string key(TrimSpace(selectionKey));
  if (key.empty()) return Failf("the selected change is invalid");

  std::map<std::string, filetree::File> byKey;
  filetree::FileMap current;
  for (auto& f : scan::withParentDirectories(entries)) {
    current[f.NormalizedPath] = f;
    byKey[f.NormalizedPath] = std::move(f);
  }
  auto head = repository::refCommitID(ctx, repo, "HEAD");
  if (!head) return Fail(head.error());
  if (repository::optionalObjectIdHex(head->commitID) != expectedHead) {
    return Fail(Error(std::string(discard_cpp::listChanged)));
  }
  filetree::FileVersionMap saved;
  if (head->commitID) {
    auto versions = repository::fileVersionsForCommit(ctx, repo, *head->commitID);
    if (!versions) return Fail(versions.error());
    for (auto& [k, v] : *versions) saved.emplace(k, std::move(v));
  }
  const auto drafts = filetree::buildChangeEvents(saved, current);
  const auto changes = workingstatus::historyChangesFromDrafts(drafts, saved, current);
  size_t chosen = drafts.size();
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].SelectionKey == key) {
      chosen = i;
      break;
    }
  }
  if (chosen == drafts.size()) return Fail(Error(std::string(discard_cpp::listChanged)));
  const auto& d = drafts[chosen];

  discard_cpp::changeSides sides;
  if (!d.OldNormalizedPath.empty()) {
    auto it = saved.find(d.OldNormalizedPath);
    if (it != saved.end()) sides.saved = &it->second;
  }
  if (!d.NewNormalizedPath.empty()) {
    auto it = current.find(d.NewNormalizedPath);
    if (it != current.end()) sides.current = &it->second;
  }
  discard_cpp::discardRun run(ctx, repo, trash);
  if (d.ChangeType == "added") return run.added(d, sides);
  if (d.ChangeType == "modified") return run.modified(d, sides, byKey);
  if (d.ChangeType == "renamed") return run.renamed(d, sides, byKey);
  if (d.ChangeType == "deleted") return run.deleted(d, sides, byKey);
  return Failf("unsupported working-tree change %q", d.ChangeType);
}

}  // namespace quillomar::undo
