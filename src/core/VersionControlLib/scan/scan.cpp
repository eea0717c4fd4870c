#include "core/VersionControlLib/scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cerrno>
#include <deque>
#include <map>
#include <unordered_map>

#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/sha256.h"
#include "platform/fs.h"

namespace quillomar::scan {

namespace scan_detail {

constexpr size_t kHashBlock = 131072;
constexpr std::string_view kApplicationTempPrefix = ".application-";
constexpr std::string_view kDirectoryFileType = "Doveza";
constexpr std::string_view kDirectoryKind = "folder";

// An entry that vanished between the listing and its use is passed over. A path that runs through a file is gone
// too: Linux says "not a directory" where Windows says not found.
bool Vanished(const Error& err) { return IsNotFound(err) || FindErrno(err) == ENOTDIR; }

Time ModTime(const platform::FileInfo& info) {
  const int64_t ns = info.modTime.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return Time::FromUnix(sec, nsec);
}

class Walker {
 public:
  Walker(const Context& ctx, std::string_view folderPath, const ScanOptions& options, bool tree)
      : ctx_(ctx),
        folderPath_(folderPath),
        options_(options),
        tree_(tree),
        matcher_(CompileScanExcludePatterns(EffectiveScanExcludePatterns(options))) {}

  Status Run(const std::string& root) {
    auto info = platform::Stat(root);
    if (!info) return Fail(info.error());
    if (!info->IsDir()) return Fail(PathErrno("scan", root, ENOENT));
    rootDevice_ = info->id.device;
    if (options_.Known) files_.reserve(options_.Known->size() + options_.Known->size() / 8);
    return Directory(root, "", true);
  }

  std::vector<File>& files() { return files_; }

 private:
  // An entry of a directory listing with its status, read while the directory is open.
  struct Listed {
    platform::DirEntry entry;
    Result<platform::FileInfo> info;
  };

  // The status of a directory entry, links not followed, read relative to its open directory.
  static Result<platform::FileInfo> StatAt(const platform::File& dir, const std::string& dirPath,
                                           const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathErrno("lstat", platform::JoinPath(dirPath, name), errno));
    }
    return platform::FileInfoFromStat(st, name);
  }

  Status Directory(const std::string& abs, const std::string& rel, bool isRoot) {
    std::vector<Listed> listed;
    {
      // The statuses are read relative to the open directory (no path walk per entry), and the directory is
      // closed before any subdirectory is entered, so the walk holds one descriptor whatever the depth.
      auto dir = platform::OpenDirectory(abs);
      if (!dir) return Unreadable(rel, dir.error(), isRoot);
      auto read = platform::ReadDirEntries(*dir);
      if (!read) return Unreadable(rel, read.error(), isRoot);
      std::vector<platform::DirEntry> entries = std::move(*read);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      listed.reserve(entries.size());
      for (platform::DirEntry& e : entries) {
        Result<platform::FileInfo> info = StatAt(*dir, abs, e.name);
        listed.push_back(Listed{std::move(e), std::move(info)});
      }
    }
    for (const Listed& l : listed) {
      if (auto err = ctx_.Err()) return Fail(*err);
      const platform::DirEntry& e = l.entry;
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.kind == platform::FileKind::kSymlink) return Fail(NewLinkInFolderError(childRel));
      if (e.kind == platform::FileKind::kDirectory) {
        QUILLOMAR_TRY(Subdirectory(abs, childRel, e.name, l.info));
      } else {
        QUILLOMAR_TRY(Entry(abs, childRel, e.name, l.info));
      }
    }
    return Ok();
  }

  // A directory's status or listing failed: gone is nothing (except for the root), anything else is refused.
  Status Unreadable(const std::string& rel, const Error& err, bool isRoot) {
    if (isRoot) return Fail(err);
    if (Vanished(err)) return Ok();
    return Fail(NewUnreadableFolderEntryError(rel, err));
  }

  Status Subdirectory(const std::string& parentAbs, const std::string& rel, const std::string& name,
                      const Result<platform::FileInfo>& info) {
    if (!info) return Unreadable(rel, info.error(), false);
    if (info->IsSymlink()) return Fail(NewLinkInFolderError(rel));
    if (info->id.device != rootDevice_) {
      // Another file system mounted below the root: another place, like a junction. An excluded one is passed
      // over unexamined.
      if (shouldSkipFile(rel, name, options_)) return Ok();
      return Fail(NewLinkInFolderError(rel));
    }
    if (name.back() == '.' || name.back() == ' ') {
      // Windows cannot open through such a name: it is listed but never entered.
      if (tree_) AddDirectory(rel, *info);
      return Ok();
    }
    if (name == pathrules::kSharedDirName) return Ok();
    if (matcher_.Matches(rel, name)) return Ok();
    QUILLOMAR_TRY(RefuseBackslash(rel, name));
    if (tree_) AddDirectory(rel, *info);
    return Directory(platform::JoinPath(parentAbs, name), rel, false);
  }

  Status Entry(const std::string& parentAbs, const std::string& rel, const std::string& name,
               const Result<platform::FileInfo>& info) {
    if (name.size() >= 13 && std::string_view(name).starts_with(kApplicationTempPrefix)) return Ok();
    std::string key = pathrules::NormalizeRelativePath(rel);
    if (matcher_.MatchesKeyed(rel, key, name)) return Ok();
    if (!info) {
      if (Vanished(info.error())) return Ok();
      return Fail(info.error());
    }
    if (!info->IsRegular()) {
      if (info->IsSymlink()) return Fail(NewLinkInFolderError(rel));
      return Failf("controlled folders do not support special files: %s", rel);
    }
    QUILLOMAR_TRY(RefuseBackslash(rel, name));
    std::string hash;
    bool fromIndex = false;
    if (options_.Known) {
      if (auto known = options_.Known->lookupKey(key, *info)) {
        hash = std::move(*known);
        fromIndex = true;
      }
    }
    if (!fromIndex) {
      auto computed = hashFileContext(ctx_, platform::JoinPath(parentAbs, name));
      if (!computed) {
        if (Vanished(computed.error())) return Ok();
        return Fail(computed.error());
      }
      hash = std::move(*computed);
    }
    if (options_.Known) options_.Known->observe(key, *info, hash, fromIndex);

    File f;
    f.Path = rel;
    f.FileType = std::string(pathrules::FileType(rel));
    f.Kind = std::string(pathrules::FileKind(rel));
    f.SizeBytes = info->size;
    f.ModifiedAt = folderclock::FolderTime(folderPath_, ModTime(*info));
    f.ContentHash = std::move(hash);
    f.IsBinary = pathrules::IsBinaryFile(rel);
    f.NormalizedPath = std::move(key);
    files_.push_back(std::move(f));
    return Ok();
  }

  // "\" is a separator to Windows: a name holding one could not be kept there, nor told apart from a path.
  static Status RefuseBackslash(const std::string& rel, const std::string& name) {
    if (name.find('\\') == std::string::npos) return Ok();
    return Fail(pathrules::NewWindowsUnkeepableNameError(rel, name));
  }

  void AddDirectory(const std::string& rel, const platform::FileInfo& info) {
    File d;
    d.Path = rel;
    d.NormalizedPath = pathrules::NormalizeRelativePath(rel);
    d.FileType = std::string(kDirectoryFileType);
    d.Kind = std::string(kDirectoryKind);
    d.ModifiedAt = folderclock::FolderTime(folderPath_, ModTime(info));
    d.IsDirectory = true;
    files_.push_back(std::move(d));
  }

  const Context& ctx_;
  std::string folderPath_;
  const ScanOptions& options_;
  bool tree_;
  ScanExcludeMatcher matcher_;
  uint64_t rootDevice_ = 0;
  std::vector<File> files_;
};

// The two spellings cut after their first differing component: Docs/a.txt against docs/b.txt gives Docs and docs.
std::pair<std::string, std::string> clashingPrefixes(std::string_view first, std::string_view second) {
  size_t i = 0;
  for (;;) {
    const size_t a = first.find('/', i), b = second.find('/', i);
    const std::string_view ca = first.substr(i, a == std::string_view::npos ? std::string_view::npos : a - i);
    const std::string_view cb = second.substr(i, b == std::string_view::npos ? std::string_view::npos : b - i);
    if (ca != cb) return {std::string(first.substr(0, i + ca.size())), std::string(second.substr(0, i + cb.size()))};
    if (a == std::string_view::npos || b == std::string_view::npos || a != b) break;
    i = a + 1;
  }
  return {std::string(first), std::string(second)};
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

File DirectoryEntry(std::string path) {
  File d;
  d.NormalizedPath = pathrules::NormalizeRelativePath(path);
  d.Path = std::move(path);
  d.FileType = std::string(kDirectoryFileType);
  d.Kind = std::string(kDirectoryKind);
  d.IsDirectory = true;
  return d;
}

}  // namespace scan_detail

std::string LinkInFolderError::Message() const {
  return Format(
      "%q is a link to another place (a symbolic link or junction), which Quillomar can't save; move it out of the "
      "Doveza, then try again",
      Path);
}

Error NewLinkInFolderError(std::string_view path) {
  auto detail = std::make_shared<LinkInFolderError>();
  detail->Path = std::string(path);
  std::string message = detail->Message();
  return Error(std::move(message)).WithDetail(std::move(detail));
}

std::string UnreadableFolderEntryError::Message() const {
  // A path error names the path again; the message shows only what went wrong.
  const Error* shown = &Err;
  if (As<PathErrorDetail>(Err) != nullptr && Err.Cause() != nullptr) shown = Err.Cause();
  return Format(
      "Quillomar cannot read the folder %q (%v); fix its permissions or move it out of the Doveza, then try again",
      Path, *shown);
}

Error NewUnreadableFolderEntryError(std::string_view path, const Error& err) {
  auto detail = std::make_shared<UnreadableFolderEntryError>();
  detail->Path = std::string(path);
  detail->Err = err;
  std::string message = detail->Message();
  return Error::Wrap(std::move(message), {err}).WithDetail(std::move(detail));
}

ScanOptions DefaultScanOptions() {
  ScanOptions o;
  o.ExcludeOSMetadata = true;
  for (std::string_view p : OSMetadataPatterns) o.ExcludePatterns.emplace_back(p);
  return o;
}

std::vector<std::string> EffectiveScanExcludePatterns(const ScanOptions& options) {
  std::vector<std::string> out = options.ExcludePatterns;
  if (options.ExcludeOSMetadata) {
    for (std::string_view p : OSMetadataPatterns) out.emplace_back(p);
  }
  return out;
}

bool shouldSkipFile(std::string_view relativePath, std::string_view name, const ScanOptions& options) {
  return MatchesScanExcludePatterns(relativePath, name, EffectiveScanExcludePatterns(options));
}

Result<std::vector<File>> scanFolderWithOptionsContext(const Context& ctx, std::string_view folderPath,
                                                       const ScanOptions& options, bool tree) {
  scan_detail::Walker walker(ctx, folderPath, options, tree);
  if (auto st = walker.Run(sharedfile::WalkRoot(folderPath)); !st) return Failf("failed to scan folder: %w", st.error());
  if (options.Known) {
    if (auto st = options.Known->finishScan(ctx); !st) {
      return Failf("record the Doveza's stat index: %w", st.error());
    }
  }
  std::vector<File>& files = walker.files();
  QUILLOMAR_TRY(refuseSpellingClashes(files));
  SortFiles(files);
  return std::move(files);
}

Result<std::vector<File>> ScanFolderWithOptions(std::string_view folderPath, const ScanOptions& options) {
  return scanFolderWithOptionsContext(Context::Background(), folderPath, options, false);
}

Result<std::vector<File>> ScanTreeWithOptions(std::string_view folderPath, const ScanOptions& options) {
  return scanFolderWithOptionsContext(Context::Background(), folderPath, options, true);
}

Result<std::vector<File>> ScanTreeWithOptionsContext(const Context& ctx, std::string_view folderPath,
                                                     const ScanOptions& options) {
  return scanFolderWithOptionsContext(ctx, folderPath, options, true);
}

Result<std::vector<File>> ScanFolder(std::string_view folderPath) {
  return ScanFolderWithOptions(folderPath, DefaultScanOptions());
}

Result<std::vector<File>> ScanTree(std::string_view folderPath) {
  return ScanTreeWithOptions(folderPath, DefaultScanOptions());
}

Result<std::vector<File>> scanWorkingTree(const Context& ctx, const repository::Repository& repo,
                                          bool excludeOSMetadata, const std::vector<std::string>& excludePatterns,
                                          std::shared_ptr<StatIndex> known) {
  if (!known) {
    auto loaded = LoadStatIndex(ctx, repo);
    if (!loaded) return Fail(loaded.error());
    known = std::move(*loaded);
  }
  ScanOptions options;
  options.ExcludeOSMetadata = excludeOSMetadata;
  options.ExcludePatterns = excludePatterns;
  options.Known = std::move(known);
  return ScanTreeWithOptionsContext(ctx, repo.folderPath, options);
}

Status refuseSpellingClashes(const std::vector<File>& files) {
  // Keys and spellings are views into the files where they can be (the list does not change here); only rewritten
  // spellings and parent keys are kept aside, so the check costs no allocation per file.
  std::deque<std::string> kept;
  std::unordered_map<std::string_view, std::string_view> seen;
  seen.reserve(files.size() + files.size() / 8);
  auto check = [&seen](std::string_view key, std::string_view spelling) -> Status {
    auto inserted = seen.emplace(key, spelling);
    if (inserted.second || inserted.first->second == spelling) return Ok();
    auto prefixes = scan_detail::clashingPrefixes(inserted.first->second, spelling);
    return Failf(
        "%q and %q are the same name to Quillomar, which ignores differences in case and accents; rename one of "
        "them, then try again",
        prefixes.first, prefixes.second);
  };
  std::string_view lastParent;
  for (const File& f : files) {
    std::string_view spelling = f.Path;
    if (spelling.find('\\') != std::string_view::npos) {
      std::string& copy = kept.emplace_back(f.Path);
      std::replace(copy.begin(), copy.end(), '\\', '/');
      spelling = copy;
    }
    QUILLOMAR_TRY(check(f.NormalizedPath, spelling));
    // Siblings come one after another in walk order: their shared parent is checked once.
    const size_t slash = spelling.rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view parent = spelling.substr(0, slash);
    if (parent == lastParent) continue;
    QUILLOMAR_TRY(check(kept.emplace_back(pathrules::NormalizeRelativePath(parent)), parent));
    lastParent = parent;
  }
  return Ok();
}

void SortFiles(std::vector<File>& files) {
  // The walk's order (names by bytes, a directory before its contents) is mostly key order already.
  const auto byKey = [](const File& a, const File& b) { return a.NormalizedPath < b.NormalizedPath; };
  const auto sortedEnd = std::is_sorted_until(files.begin(), files.end(), byKey);
  if (sortedEnd == files.end()) return;
  // A list in key order with entries appended (the parent directories added after a Save's files) needs only its
  // tail sorted and merged in, which moves each record once instead of at every level of a sort of the whole list.
  // Both steps are stable, so the order is that of a stable sort of everything.
  std::stable_sort(sortedEnd, files.end(), byKey);
  std::inplace_merge(files.begin(), sortedEnd, files.end(), byKey);
}

namespace scan_detail {

// Whether the list is already what its completion would make of it: sorted, "/" separators only, and every folder
// listed as an entry spelled exactly as the entries below it name it. A scan, or a tree built from a saved one,
// mostly is, and checking that takes one search per folder instead of indexing every entry.
bool alreadyComplete(const std::vector<File>& files) {
  const auto byKey = [](const File& a, const File& b) { return a.NormalizedPath < b.NormalizedPath; };
  if (!std::is_sorted(files.begin(), files.end(), byKey)) return false;
  std::string_view lastDir;
  bool haveLast = false;
  for (const File& f : files) {
    if (f.Path.find('\\') != std::string::npos) return false;
    const size_t slash = f.Path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view dir = std::string_view(f.Path).substr(0, slash);
    if (haveLast && dir == lastDir) continue;
    // The first entry of the folder's key, as the completion's index would keep it.
    const std::string key = pathrules::NormalizeRelativePath(dir);
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const File& e, const std::string& k) { return e.NormalizedPath < k; });
    if (it == files.end() || it->NormalizedPath != key || it->Path != dir) return false;
    lastDir = dir;
    haveLast = true;
  }
  return true;
}

}  // namespace scan_detail

std::vector<File> withParentDirectories(std::vector<File> files) {
  if (scan_detail::alreadyComplete(files)) return files;
  // The given entries are taken as they come (a caller that hands its list over copies nothing).
  std::vector<File> out = std::move(files);
  const size_t given = out.size();
  // The index views the entries' own keys: the given entries stay where they are until the end, and the added
  // folders live in a deque, which never moves what it holds. Positions past the given ones are added folders.
  std::deque<File> added;
  const auto entry = [&](size_t i) -> File& { return i < given ? out[i] : added[i - given]; };
  std::unordered_map<std::string_view, size_t> byKey;
  byKey.reserve(given + given / 4);
  for (size_t i = 0; i < given; ++i) {
    std::replace(out[i].Path.begin(), out[i].Path.end(), '\\', '/');
    byKey.emplace(out[i].NormalizedPath, i);
  }
  // Files of one folder mostly follow each other, so the folder spelled as the previous file's was just looked up
  // or added: skipping it saves normalising the same folder name once per file.
  std::string lastDir;
  bool haveLast = false;
  for (size_t i = 0; i < given; ++i) {
    std::string dir = scan_detail::ParentOf(out[i].Path);
    if (haveLast && dir == lastDir) continue;
    lastDir = dir;
    haveLast = true;
    while (dir != ".") {
      const std::string key = pathrules::NormalizeRelativePath(dir);
      if (byKey.contains(key)) break;
      added.push_back(scan_detail::DirectoryEntry(dir));
      byKey.emplace(added.back().NormalizedPath, given + added.size() - 1);
      dir = scan_detail::ParentOf(dir);
    }
  }
  // Each directory's spelling is that of its indexed entry, its own parents respelled first.
  std::unordered_map<std::string, std::string> spelled;
  std::function<std::string(const std::string&)> spelledDirectory = [&](const std::string& dir) -> std::string {
    const std::string key = pathrules::NormalizeRelativePath(dir);
    if (auto it = spelled.find(key); it != spelled.end()) return it->second;
    std::string own = dir;
    if (auto it = byKey.find(key); it != byKey.end()) own = entry(it->second).Path;
    const size_t slash = own.rfind('/');
    std::string result = slash == std::string::npos
                             ? own
                             : spelledDirectory(scan_detail::ParentOf(dir)) + own.substr(slash);
    spelled.emplace(key, result);
    return result;
  };
  // A folder's spelling depends only on its name as given, so the previous entry's answer serves the next entry in
  // the same folder; only the entries whose spelling changes get a new path, after all are decided (they are read
  // while deciding).
  std::vector<std::pair<size_t, std::string>> respelled;
  std::string lastGiven, lastSpelled;
  haveLast = false;
  const size_t total = given + added.size();
  for (size_t i = 0; i < total; ++i) {
    const std::string& path = entry(i).Path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view dir = std::string_view(path).substr(0, slash);
    if (!haveLast || dir != lastGiven) {
      lastGiven.assign(dir);
      lastSpelled = spelledDirectory(lastGiven);
      haveLast = true;
    }
    if (lastSpelled != dir) respelled.emplace_back(i, lastSpelled + path.substr(slash));
  }
  byKey.clear();  // its views go stale once the entries move
  for (auto& r : respelled) entry(r.first).Path = std::move(r.second);
  const auto byKeyOrder = [](const File& a, const File& b) { return a.NormalizedPath < b.NormalizedPath; };
  if (!std::is_sorted(out.begin(), out.end(), byKeyOrder)) {
    out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    SortFiles(out);
    return out;
  }
  // Given in key order, the list is merged with its sorted folders, moving each entry once; ties keep the given
  // entry first, as a stable sort of the whole list would.
  std::stable_sort(added.begin(), added.end(), byKeyOrder);
  std::vector<File> merged;
  merged.reserve(total);
  std::merge(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()),
             std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()), std::back_inserter(merged),
             byKeyOrder);
  return merged;
}

Result<std::string> hashFileContext(const Context& ctx, std::string_view path) {
  auto file = sharedfile::Open(path);
  if (!file) return Fail(file.error());
  // One buffer per thread: a fresh 128 KiB allocation per file would be a map and unmap of memory each time.
  thread_local std::vector<uint8_t> buffer(scan_detail::kHashBlock);
  Sha256 hasher;
  for (;;) {
    if (auto err = ctx.Err()) {
      (void)file->Close();
      return Fail(*err);
    }
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n) {
      (void)file->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    hasher.Update(std::span<const uint8_t>(buffer.data(), *n));
  }
  QUILLOMAR_TRY(file->Close());
  return hasher.HexSum();
}

Result<std::string> hashFile(std::string_view path) { return hashFileContext(Context::Background(), path); }

}  // namespace quillomar::scan
