#include "core/VersionControlLib/checkout/guard.h"

#include <algorithm>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/base/format.h"
#include "platform/fs.h"

namespace quillomar::checkout {

namespace guard_cpp {

const scan::ScanExcludeMatcher& osMetadataMatcher() {
  static const scan::ScanExcludeMatcher matcher = [] {
    std::vector<std::string> patterns;
    for (auto p : scan::OSMetadataPatterns) patterns.emplace_back(p);
    return scan::CompileScanExcludePatterns(patterns);
  }();
  return matcher;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

const filetree::FileVersion* find(const VersionSet& set, const std::string& key) {
  auto it = set.find(key);
  return it == set.end() ? nullptr : &it->second;
}

struct scanner {
  const repository::Repository& repo;
  const VersionSet& after;
  const VersionSet& before;
  bool unsaved;
  int limit;
  const scan::ScanExcludeMatcher* exclude;
  std::vector<std::string> found;

  bool full() const { return limit > 0 && static_cast<int>(found.size()) >= limit; }

  // The path test: true for a conflict.
  Result<bool> test(const std::string& p, const std::string& abs, const platform::FileInfo& info) {
    const std::string key = pathrules::NormalizeRelativePath(p);
    const filetree::FileVersion* a = find(after, key);
    const filetree::FileVersion* b = find(before, key);
    if (info.IsDir()) {
      const bool known = (a != nullptr && a->IsDirectory) || (b != nullptr && b->IsDirectory);
      if (!known) return true;
      if (unsaved && !(a != nullptr && a->IsDirectory)) {
        if (auto st = repository::probeReplaceable(abs); !st && repository::isFileInUse(st.error())) {
          return Fail(repository::fileInUse(p, st.error()));
        }
      }
      return false;
    }
    if (!info.IsRegular()) return true;
    if (a == nullptr && b == nullptr) {
      const std::string name = baseName(p);
      if (isOSMetadataFile(p) && exclude != nullptr && exclude->Matches(p, name)) return false;
      return true;
    }
    auto sum = scan::hashFile(abs);
    if (!sum) return Fail(repository::fileInUse(p, sum.error()));
    const bool matches = (b != nullptr && !b->IsDirectory && b->ContentHash == *sum) ||
                         (a != nullptr && !a->IsDirectory && a->ContentHash == *sum);
    if (!matches) return true;
    if (unsaved) {
      if (auto st = repository::probeReplaceable(abs); !st && repository::isFileInUse(st.error())) {
        return Fail(repository::fileInUse(p, st.error()));
      }
    }
    return false;
  }

  // Every entry under a directory, in lexical order; a recorded directory is not descended into.
  Status walk(const std::string& display, const std::string& abs) {
    auto entries = platform::ListDirectorySorted(abs);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (full()) return {};
      const std::string p = display + "/" + e.name;
      const std::string entryAbs = platform::JoinPath(abs, e.name);
      auto info = platform::Lstat(entryAbs);
      if (!info) return Fail(info.error());
      auto conflict = test(p, entryAbs, *info);
      if (!conflict) return Fail(conflict.error());
      if (*conflict) {
        found.push_back(p);
        continue;
      }
      if (info->IsDir()) {
        if (auto st = walk(p, entryAbs); !st) return st;
      }
    }
    return {};
  }

  Status run() {
    std::map<std::string, std::string> display;
    for (const auto& [key, v] : before) display[key] = v.Path;
    for (const auto& [key, v] : after) display[key] = v.Path;
    for (const auto& [key, p] : display) {
      if (full()) break;
      if (ancestorIsTargetFile(key, after)) continue;
      auto blocked = hasMatchingFileAncestor(repo, key, before);
      if (!blocked) return Fail(blocked.error());
      if (*blocked) continue;
      // Short names that another system gives long file names do not exist here: no path is reached through one.
      auto abs = repository::workingTreePath(repo, p);
      if (!abs) return Fail(abs.error());
      auto info = platform::Lstat(*abs);
      if (!info) {
        if (!IsNotFound(info.error())) return Fail(info.error());
        const filetree::FileVersion* b = find(before, key);
        if (unsaved && b != nullptr && !b->IsDirectory && after.contains(key)) found.push_back(p);
        continue;
      }
      auto conflict = test(p, *abs, *info);
      if (!conflict) return Fail(conflict.error());
      if (*conflict) {
        found.push_back(p);
        continue;
      }
      const filetree::FileVersion* a = find(after, key);
      if (info->IsDir() && !(a != nullptr && a->IsDirectory)) {
        if (auto st = walk(p, *abs); !st) return st;
      }
    }
    return {};
  }
};

}  // namespace guard_cpp

std::string CheckoutWorkingTreeConflict::Message() const {
  if (Unpublished) {
    return Format("paused: %s changed while its files were applied and nothing was saved; keep a copy outside this "
                  "destination before retrying",
                  Path);
  }
  return Format("checkout paused: %s changed after publication; keep a copy outside this destination before retrying",
                Path);
}

Error newCheckoutWorkingTreeConflict(std::string_view path, bool unpublished) {
  auto detail = std::make_shared<CheckoutWorkingTreeConflict>();
  detail->Path = std::string(path);
  detail->Unpublished = unpublished;
  return Error(detail->Message()).WithCode("checkout_working_tree_conflict").WithDetail(std::move(detail));
}

bool isOSMetadataFile(std::string_view path) {
  const std::string name = guard_cpp::baseName(path);
  return guard_cpp::osMetadataMatcher().Matches(path, name);
}

Result<std::vector<std::string>> checkoutWorkingTreeConflicts(const repository::Repository& repo,
                                                              const VersionSet& after, const VersionSet& before,
                                                              bool unsavedMode, int limit,
                                                              const scan::ScanExcludeMatcher* exclude) {
  guard_cpp::scanner s{repo, after, before, unsavedMode, limit, exclude, {}};
  if (auto st = s.run(); !st) return Fail(st.error());
  return std::move(s.found);
}

Status validateCheckoutVersionsScanned(const repository::Repository& repo, const VersionSet& after,
                                       const VersionSet& before, const scan::ScanExcludeMatcher* exclude) {
  auto found = checkoutWorkingTreeConflicts(repo, after, before, false, 1, exclude);
  if (!found) return Fail(found.error());
  if (found->empty()) return {};
  return Fail(newCheckoutWorkingTreeConflict(found->front(), false));
}

Result<bool> hasMatchingFileAncestor(const repository::Repository& repo, std::string_view key,
                                     const VersionSet& before) {
  std::string_view cur = key;
  while (true) {
    const size_t slash = cur.rfind('/');
    if (slash == std::string_view::npos) return false;
    cur = cur.substr(0, slash);
    if (cur.empty() || cur == "." || cur == "/") return false;
    auto it = before.find(std::string(cur));
    if (it == before.end() || it->second.IsDirectory) continue;
    auto abs = repository::workingTreePath(repo, it->second.Path);
    if (!abs) return Fail(abs.error());
    auto info = platform::Lstat(*abs);
    if (!info) {
      if (IsNotFound(info.error())) continue;
      return Fail(info.error());
    }
    if (!info->IsRegular()) continue;
    auto sum = scan::hashFile(*abs);
    if (!sum) return Fail(sum.error());
    return *sum == it->second.ContentHash;
  }
}

}  // namespace quillomar::checkout
