#include "core/VersionControlLib/checkpoint/prospective.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/VersionControlLib/checkout/checkout.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/save.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/error.h"
#include "core/base/utf8.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::checkpoint {

namespace prospective_cpp {

// The local Files HEAD, which must exist and be the expected one (trimmed).
Status requireHead(const Context& ctx, Repository& repo, std::string_view expectedHead) {
  auto head = repository::refCommitID(ctx, repo, refs::HeadRef);
  if (!head) return Fail(head.error());
  if (!head->commitID || head->commitID->Hex() != TrimSpace(expectedHead)) return Fail(ErrFolderChangedBeforeSave());
  return Ok();
}

// The cleaned absolute root of a publication.
Result<std::string> publicationRoot(std::string_view root) {
  const std::string cleaned = platform::CleanPath(TrimSpace(root));
  if (cleaned == "." || cleaned.empty() || cleaned[0] != '/') {
    return Fail(Errorf("prospective checkpoint root must be absolute"));
  }
  return cleaned;
}

// The Repository that reads the checkpoint's files under the root; refs, objects and the index stay the Doveza's.
Repository underRoot(const Repository& repo, std::string root) {
  Repository out = repo;
  out.folderPath = std::move(root);
  return out;
}

Result<bool> directoryIsEmpty(std::string_view path) {
  auto dir = platform::OpenDirectory(path);
  if (!dir) return Fail(dir.error());
  platform::DirReader reader(*dir);
  std::vector<platform::DirEntry> entries;
  auto n = reader.Next(1, entries);
  if (!n) return Fail(n.error());
  return *n == 0;
}

Time modTime(const platform::FileInfo& info) {
  const int64_t ns = info.modTime.time_since_epoch().count();
  return Time::FromUnix(ns / 1000000000, ns % 1000000000);
}

}  // namespace prospective_cpp

Status BuildCheckpointCandidate(const Context& ctx, Repository& repo, std::string_view expectedHead,
                                std::string_view root) {
  const std::string_view trimmed = TrimSpace(root);
  auto abs = platform::AbsolutePath(trimmed);
  if (!abs || trimmed.empty() || trimmed == "\\" || abs->empty() || *abs == "\\") {
    return Fail(Errorf("prospective checkpoint root is invalid"));
  }
  QUILLOMAR_TRY(prospective_cpp::requireHead(ctx, repo, expectedHead));

  auto info = platform::Lstat(*abs);
  if (!info) {
    if (!IsNotFound(info.error())) return Fail(info.error());
    QUILLOMAR_TRY(platform::MkdirAll(*abs, 0700));
  } else {
    auto empty = prospective_cpp::directoryIsEmpty(*abs);
    if (!empty) return Fail(empty.error());
    if (!*empty) return Fail(Errorf("prospective checkpoint root must be empty"));
  }

  Repository target = prospective_cpp::underRoot(repo, *abs);
  auto headID = repository::projectedCommitID(TrimSpace(expectedHead));
  if (!headID) return Fail(headID.error());
  return checkout::applyCommitTreeFrom(ctx, target, *headID, std::nullopt);
}

Result<std::vector<filetree::File>> SparseCheckpointFiles(const Context& ctx, Repository& repo,
                                                          std::string_view expectedHead, std::string_view root,
                                                          const std::vector<std::string>& paths) {
  QUILLOMAR_TRY(prospective_cpp::requireHead(ctx, repo, expectedHead));
  const std::string head(TrimSpace(expectedHead));
  auto headID = repository::projectedCommitID(head);
  if (!headID) return Fail(headID.error());
  auto versions = repository::fileVersionsForCommit(ctx, repo, *headID);
  if (!versions) return Fail(versions.error());

  std::map<std::string, std::string> given;  // comparison key -> the path as given; a later duplicate wins
  for (const std::string& p : paths) {
    const std::string key = pathrules::NormalizeRelativePath(p);
    const bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\');
    // "." is what an empty path normalises to: the root itself, never an entry of it.
    if (absolute || key.empty() || key == "." || key == ".." || key.rfind("../", 0) == 0 || key[0] == '/') {
      return Fail(Errorf("prospective checkpoint path is invalid"));
    }
    given[key] = p;
  }

  std::vector<filetree::File> out;
  out.reserve(versions->size() + given.size());
  for (const auto& v : *versions) {
    if (given.count(v.second.NormalizedPath) == 0) out.push_back(workingstatus::fileFromVersion(v.second));
  }
  const std::string base = platform::CleanPath(TrimSpace(root));
  for (const auto& g : given) {
    const std::string& path = g.second;
    const std::string full = platform::JoinPath(base, path);
    auto info = platform::Lstat(full);
    if (!info) {
      if (IsNotFound(info.error())) continue;  // deleted by the checkpoint
      return Fail(info.error());
    }
    if (!info->IsRegular()) return Fail(Errorf("prospective checkpoint entry is not a regular file: %s", path));
    auto hash = scan::hashFileContext(ctx, full);
    if (!hash) return Fail(hash.error());
    filetree::File f;
    f.Path = path;
    f.NormalizedPath = g.first;
    f.FileType = std::string(pathrules::FileType(path));
    f.Kind = std::string(pathrules::FileKind(path));
    f.SizeBytes = info->size;
    f.ModifiedAt = folderclock::FolderTime(repo.folderPath, prospective_cpp::modTime(*info));
    f.ContentHash = std::move(*hash);
    f.IsBinary = pathrules::IsBinaryFile(path);
    out.push_back(std::move(f));
  }
  scan::SortFiles(out);
  return out;
}

Status PublishFolderCheckpointCandidate(const Context& ctx, Repository& repo, std::string_view root,
                                        std::string_view expectedHead, std::string_view message,
                                        std::string_view author, ControlledCommitHooks hooks, CommitResult& result) {
  auto cleaned = prospective_cpp::publicationRoot(root);
  if (!cleaned) return Fail(cleaned.error());
  auto files = scan::ScanTreeWithOptionsContext(ctx, *cleaned, scan::DefaultScanOptions());
  if (!files) return Fail(files.error());
  return PublishFolderCheckpointCandidateFiles(ctx, repo, *cleaned, std::move(*files), expectedHead, message, author,
                                               std::move(hooks), result);
}

Status PublishFolderCheckpointCandidateFiles(const Context& ctx, Repository& repo, std::string_view root,
                                             std::vector<filetree::File> files, std::string_view expectedHead,
                                             std::string_view message, std::string_view author,
                                             ControlledCommitHooks hooks, CommitResult& result) {
  auto cleaned = prospective_cpp::publicationRoot(root);
  if (!cleaned) return Fail(cleaned.error());
  auto status = workingstatus::GetWorkingTreeStatus(ctx, repo, files);
  if (!status) return Fail(status.error());
  if (status->HeadCommitID != expectedHead) return Fail(ErrFolderChangedBeforeSave());
  std::vector<std::string> keys;
  keys.reserve(status->Changes.size());
  for (const workingstatus::HistoryChange& c : status->Changes) keys.push_back(c.SelectionKey);
  if (keys.empty()) return Fail(Errorf("prospective checkpoint has no file changes"));

  Repository source = prospective_cpp::underRoot(repo, *cleaned);
  return publishFolderCheckpointSelection(ctx, source, std::move(files), expectedHead, keys, message, author,
                                          std::move(hooks), false, result);
}

}  // namespace quillomar::checkpoint
