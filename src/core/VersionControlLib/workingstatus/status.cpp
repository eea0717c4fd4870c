#include "core/VersionControlLib/workingstatus/status.h"

#include <string>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/VersionControlLib/pathrules/volumeroot.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::workingstatus {
namespace status {

// The scan options of every self-scanning status: operating-system clutter left out.
const std::vector<std::string>& osMetadataPatterns() {
  static const std::vector<std::string> patterns = {".DS_Store", "._*", "Thumbs.db", "ehthumbs.db", "desktop.ini"};
  return patterns;
}

// Whether `key` lies strictly below `directoryKey` (one trailing "/" of the directory key dropped first).
bool below(std::string_view directoryKey, std::string_view key) {
  if (!directoryKey.empty() && directoryKey.back() == '/') directoryKey.remove_suffix(1);
  return key != directoryKey && key.size() > directoryKey.size() && key.substr(0, directoryKey.size()) == directoryKey &&
         key[directoryKey.size()] == '/';
}

Error changedDuringSave(std::string_view path) {
  return Errorf("%s changed while Save changes was running; review the refreshed changes and try again", path);
}

Error notSavedYet() { return Errorf("%w: the Doveza\u2019s first save is not available yet", ErrFolderNotSaved()); }

// The saved versions of a commit of the repository index.
Result<filetree::FileVersionMap> commitVersions(const Context& ctx, repository::Repository& repo,
                                                std::string_view commitID) {
  auto id = repository::projectedCommitID(commitID);
  if (!id) return Fail(id.error());
  auto rows = repository::fileVersionsForCommit(ctx, repo, *id);
  if (!rows) return Fail(rows.error());
  filetree::FileVersionMap out;
  out.reserve(rows->size());
  for (auto& [key, v] : *rows) out.emplace(key, std::move(v));
  return out;
}

Result<std::vector<File>> scanForStatus(const Context& ctx, const repository::Repository& repo) {
  return scan::scanWorkingTree(ctx, repo, true, osMetadataPatterns(), nullptr);
}

}  // namespace status

const Error& ErrFolderNotSaved() {
  static const Error err = NewSentinel("folder_not_saved");
  return err;
}

void ToJSON(json::Writer& w, const CanonicalSourceDescriptor& d) {
  w.BeginObject();
  w.Field("commitId", d.CommitID);
  w.Field("contentRoot", d.ContentRoot);
  w.Field("dirty", d.Dirty);
  w.Field("localChanges", d.LocalChanges);
  w.EndObject();
}

std::string selectionKeyForDraft(bool isDirectory, const changeEventDraft& d) {
  std::string bytes;
  const auto add = [&bytes](std::string_view part) {
    bytes.append(part);
    bytes.push_back('\0');
  };
  add("working-tree-change-v1");
  add(d.ChangeType);
  add(d.OldNormalizedPath);
  add(d.NewNormalizedPath);
  add(d.OldContentHash);
  add(d.NewContentHash);
  bytes.append(isDirectory ? "directory" : "file");
  return Sha256Hex(bytes);
}

std::vector<HistoryChange> historyChangesFromDrafts(const std::vector<changeEventDraft>& drafts,
                                                    const filetree::FileVersionMap& saved,
                                                    const filetree::FileMap& current) {
  std::vector<HistoryChange> out;
  out.reserve(drafts.size());
  for (const changeEventDraft& d : drafts) {
    HistoryChange c;
    c.ID = d.ID;
    c.Path = d.Path;
    c.OldPath = d.OldPath;
    c.ChangeType = d.ChangeType;
    c.OldHash = d.OldContentHash;
    c.NewHash = d.NewContentHash;
    c.SizeDelta = d.SizeDelta;
    c.FileType = "File";
    const File* now = nullptr;
    if (!d.NewNormalizedPath.empty()) {
      auto it = current.find(d.NewNormalizedPath);
      if (it != current.end()) now = &it->second;
    }
    const FileVersion* was = nullptr;
    if (now == nullptr && !d.OldNormalizedPath.empty()) {
      auto it = saved.find(d.OldNormalizedPath);
      if (it != saved.end()) was = &it->second;
    }
    if (now != nullptr) {
      c.FileType = now->FileType;
      c.IsDirectory = now->IsDirectory;
      c.Modified = FormatDBTime(now->ModifiedAt.IsZero() ? Time::Now() : now->ModifiedAt);
    } else if (was != nullptr) {
      c.FileType = was->FileType;
      c.IsDirectory = was->IsDirectory;
      c.Modified = was->ModifiedAt;
    }
    c.SelectionKey = selectionKeyForDraft(c.IsDirectory, d);
    out.push_back(std::move(c));
  }
  return out;
}

std::pair<int64_t, int64_t> countAtomicWorkingTreeChanges(const std::vector<HistoryChange>& changes) {
  std::vector<std::string> keys;
  keys.reserve(changes.size());
  for (const HistoryChange& c : changes) keys.push_back(pathrules::NormalizeRelativePath(c.Path));
  int64_t atomic = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    bool containsAnother = false;
    if (changes[i].IsDirectory) {
      for (size_t j = 0; j < changes.size() && !containsAnother; ++j) {
        containsAnother = j != i && status::below(keys[i], keys[j]);
      }
    }
    if (!containsAnother) ++atomic;
  }
  return {atomic, static_cast<int64_t>(changes.size())};
}

WorkingTreeStatus treeStatus(const std::vector<File>& entries, std::string_view commitID, bool exists,
                             const filetree::FileVersionMap& saved) {
  const std::vector<File> all = scan::withParentDirectories(entries);
  filetree::FileMap current;
  current.reserve(all.size());
  int64_t files = 0;
  for (const File& f : all) {
    if (!f.IsDirectory) ++files;
    current.insert_or_assign(f.NormalizedPath, f);
  }
  const std::vector<changeEventDraft> drafts = filetree::buildChangeEvents(saved, current);
  WorkingTreeStatus st;
  st.Changes = historyChangesFromDrafts(drafts, saved, current);
  st.FileCount = files;
  st.ChangedFileCount = countAtomicWorkingTreeChanges(st.Changes).first;
  st.HasChanges = !drafts.empty() || !exists;
  st.HeadCommitID = std::string(commitID);
  return st;
}

File fileFromVersion(const FileVersion& v) {
  File f;
  f.Path = v.Path;
  f.NormalizedPath = v.NormalizedPath;
  f.FileType = v.FileType;
  f.SizeBytes = v.SizeBytes;
  f.ModifiedAt = ParseDBTime(v.ModifiedAt);
  f.ContentHash = v.ContentHash;
  f.IsBinary = v.IsBinary;
  f.IsDirectory = v.IsDirectory;
  f.Metadata = filetree::copyFileMetadata(v.Metadata);
  return f;
}

bool hasSelectedDescendant(std::string_view directoryKey, const selectableDrafts& selected, bool includeDirectories) {
  for (const auto& [key, s] : selected) {
    if (s.isDirectory && !includeDirectories) continue;
    if (status::below(directoryKey, s.draft.NewNormalizedPath)) return true;
  }
  return false;
}

bool allChangedFileDescendantsSelected(std::string_view directoryKey, const selectableDrafts& all,
                                       const selectableDrafts& selected) {
  bool any = false;
  for (const auto& [key, s] : all) {
    if (s.isDirectory || !status::below(directoryKey, s.draft.OldNormalizedPath)) continue;
    if (!selected.contains(key)) return false;
    any = true;
  }
  return any;
}

Result<RefFileVersions> refFileVersions(const Context& ctx, repository::Repository& repo, std::string_view ref) {
  auto rows = repository::fileVersionsForRef(ctx, repo, ref);
  if (!rows) return Fail(rows.error());
  RefFileVersions out;
  if (!rows->commitID) return out;
  out.commitID = rows->commitID->Hex();
  out.exists = true;
  out.versions.reserve(rows->rows.size());
  for (auto& [key, v] : rows->rows) out.versions.emplace(key, std::move(v));
  return out;
}

Result<WorkingTreeStatus> treeStatusAgainstRef(const Context& ctx, repository::Repository& repo,
                                               const std::vector<File>& entries, std::string_view ref) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto saved = refFileVersions(ctx, repo, ref);
  if (!saved) return Fail(saved.error());
  return treeStatus(entries, saved->commitID, saved->exists, saved->versions);
}

Result<WorkingTreeStatus> GetWorkingTreeStatus(const Context& ctx, repository::Repository& repo,
                                               const std::vector<File>& entries) {
  return treeStatusAgainstRef(ctx, repo, entries, "HEAD");
}

Result<WorkingTreeStatus> GetObservedTreeStatus(const Context& ctx, repository::Repository& repo,
                                                const std::vector<File>& entries) {
  auto observed = treeStatusAgainstRef(ctx, repo, entries, "OBSERVED");
  if (!observed) return Fail(observed.error());
  if (!observed->HeadCommitID.empty()) return observed;
  return treeStatusAgainstRef(ctx, repo, entries, "HEAD");
}

Result<WorkingTreeStatus> GetWorkingTreeStatusAtCommit(const Context& ctx, repository::Repository& repo,
                                                       const std::vector<File>& entries, std::string_view commitID) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto saved = status::commitVersions(ctx, repo, commitID);
  if (!saved) return Fail(saved.error());
  return treeStatus(entries, commitID, true, *saved);
}

Result<WorkingTreeStatus> ScanWorkingTreeStatus(const Context& ctx, repository::Repository& repo) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto saved = refFileVersions(ctx, repo, "HEAD");
  if (!saved) return Fail(saved.error());
  auto entries = status::scanForStatus(ctx, repo);
  if (!entries) return Fail(entries.error());
  return treeStatus(*entries, saved->commitID, saved->exists, saved->versions);
}

Result<WorkingTreeStatus> WorkingTreeStatusAtCommit(const Context& ctx, repository::Repository& repo,
                                                    std::string_view commitID) {
  auto saved = status::commitVersions(ctx, repo, commitID);
  if (!saved) return Fail(saved.error());
  auto entries = status::scanForStatus(ctx, repo);
  if (!entries) return Fail(entries.error());
  WorkingTreeStatus st = treeStatus(*entries, commitID, true, *saved);
  st.HasChanges = !st.Changes.empty();
  return st;
}

Status verifyWorkingPathAbsent(const repository::Repository& repo, std::string_view path) {
  auto clean = pathrules::validatePortableFilePath(path);
  if (!clean) return Fail(clean.error());
  auto root = pathrules::ResolvedPath(repo.folderPath);
  if (!root) return Fail(root.error());
  std::vector<std::string> parts;
  for (size_t start = 0; start <= clean->size();) {
    const size_t slash = clean->find('/', start);
    const size_t end = slash == std::string::npos ? clean->size() : slash;
    parts.push_back(clean->substr(start, end - start));
    start = end + 1;
  }
  std::string dir = *root;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto found = pathrules::lstatSpelling(dir, parts[i]);
    if (!found) {
      if (IsNotFound(found.error())) return Ok();
      return Fail(Errorf("inspect %s: %w", path, found.error()));
    }
    const platform::FileInfo& info = found->info;
    if (info.IsSymlink()) return Failf("file path crosses a symlink");
    if (i + 1 < parts.size()) {
      if (info.IsRegular()) return Ok();  // nothing can exist below a file
      if (!info.IsDir()) return Failf("file path crosses a non-directory");
    }
    dir += "/" + found->name;
  }
  return Fail(status::changedDuringSave(path));
}

Status verifyWorkingFileMatches(const Context& ctx, const repository::Repository& repo, const File& entry) {
  const std::string file = repo.folderPath + "/" + entry.Path;
  auto info = platform::Lstat(file);
  if (!info || !info->IsRegular() || info->size != entry.SizeBytes) {
    return Fail(status::changedDuringSave(entry.Path));
  }
  auto hash = scan::hashFileContext(ctx, file);
  if (!hash) {
    if (repository::isFileInUse(hash.error())) return Fail(repository::fileInUse(entry.Path, hash.error()));
    return Fail(status::changedDuringSave(entry.Path));
  }
  if (*hash != entry.ContentHash) return Fail(status::changedDuringSave(entry.Path));
  return Ok();
}

Status verifyWorkingEntryForSaveMatches(const Context& ctx, const repository::Repository& repo, const File& entry) {
  if (!entry.IsDirectory) return verifyWorkingFileMatches(ctx, repo, entry);
  auto path = repository::workingTreePath(repo, entry.Path);
  if (!path) return Fail(path.error());
  auto info = platform::Lstat(*path);
  if (!info || !info->IsDir()) return Fail(status::changedDuringSave(entry.Path));
  return Ok();
}

Result<CanonicalSourceDescriptor> SourceAtCommit(const Context& ctx, const repository::Repository* repo,
                                                 std::string_view commitID) {
  if (repo == nullptr || commitID.empty()) return Failf("source commit is unavailable");
  commit::SharedCommit c;
  auto id = objects::ParseObjectIdToRead(commitID);
  if (!id) return Fail(Errorf("load canonical source commit: %w", id.error()));
  if (auto read = commit::ReadCommit(ctx, repo->objects, *id, c); !read) {
    return Fail(Errorf("load canonical source commit: %w", read.error()));
  }
  if (!commit::ValidatePortableRefCommit("files", "OBSERVED", c) || c.ContentRoot.empty()) {
    return Failf("canonical source commit is invalid");
  }
  return CanonicalSourceDescriptor{std::string(commitID), c.ContentRoot, false, 0};
}

Result<CanonicalSourceDescriptor> CommittedSource(const Context& ctx, repository::Repository* repo) {
  if (repo == nullptr) return Failf("repository is unavailable");
  QUILLOMAR_TRY(repository::requireControlledMode(*repo));
  auto head = repository::refCommitID(ctx, *repo, "HEAD");
  if (!head) return Fail(head.error());
  if (!head->commitID) return Fail(status::notSavedYet());
  return SourceAtCommit(ctx, repo, head->commitID->Hex());
}

Result<CanonicalSourceDescriptor> CanonicalSource(const Context& ctx, repository::Repository* repo) {
  if (repo == nullptr) return Failf("repository is unavailable");
  auto st = ScanWorkingTreeStatus(ctx, *repo);
  if (!st) return Fail(st.error());
  if (st->HeadCommitID.empty()) return Fail(status::notSavedYet());
  auto source = SourceAtCommit(ctx, repo, st->HeadCommitID);
  if (!source) return Fail(source.error());
  source->Dirty = st->HasChanges;
  source->LocalChanges = st->ChangedFileCount;
  return source;
}

Result<CanonicalSourceDescriptor> RequireCleanCanonicalSource(const Context& ctx, repository::Repository* repo) {
  auto source = CanonicalSource(ctx, repo);
  if (!source) return Fail(source.error());
  if (source->Dirty) {
    return Fail(Errorf("%w: save %d Doveza change(s) before refreshing shared results", ErrFolderNotSaved(),
                       source->LocalChanges));
  }
  return source;
}

Status ValidateCleanCanonicalSource(const Context& ctx, repository::Repository* repo,
                                    const CanonicalSourceDescriptor& expected) {
  auto source = RequireCleanCanonicalSource(ctx, repo);
  if (!source) return Fail(source.error());
  if (source->CommitID != expected.CommitID || source->ContentRoot != expected.ContentRoot) {
    return Failf("canonical Files source changed during operation");
  }
  return Ok();
}

}  // namespace quillomar::workingstatus
