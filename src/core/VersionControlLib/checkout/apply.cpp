#include "core/VersionControlLib/checkout/apply.h"

#include <algorithm>
#include <cstdlib>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "platform/fs.h"

namespace quillomar::checkout {

namespace apply_cpp {

size_t depth(std::string_view key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '/')); }

}  // namespace apply_cpp

std::string workingTreeKey(const repository::Repository& repo, std::string_view abs) {
  std::string root = repo.layout.FolderRoot;
  if (char* real = ::realpath(root.c_str(), nullptr); real != nullptr) {
    const std::string resolved(real);
    ::free(real);
    if (abs.starts_with(resolved + "/")) root = resolved;
  }
  const std::string_view rel = abs.size() > root.size() ? abs.substr(root.size() + 1) : std::string_view();
  return pathrules::NormalizeRelativePath(rel);
}

Status flushDirectoryIfPresent(std::string_view dir) {
  auto info = platform::Lstat(dir);
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  if (!info->IsDir()) return {};
  return storagefile::syncDirectory(dir);
}

std::vector<filetree::FileVersion> checkoutRemovals(const VersionSet& after, const VersionSet& before) {
  std::vector<filetree::FileVersion> out;
  for (const auto& [key, v] : before) {
    auto it = after.find(key);
    if (it != after.end() && it->second.IsDirectory == v.IsDirectory) continue;
    if (ancestorIsTargetFile(key, after)) continue;
    out.push_back(v);
  }
  // Deepest first; the stable sort keeps equal depths in key order so runs repeat exactly.
  std::stable_sort(out.begin(), out.end(), [](const filetree::FileVersion& a, const filetree::FileVersion& b) {
    return apply_cpp::depth(a.NormalizedPath) > apply_cpp::depth(b.NormalizedPath);
  });
  return out;
}

std::vector<filetree::FileVersion> checkoutWrites(const VersionSet& after) {
  std::vector<filetree::FileVersion> out;
  out.reserve(after.size());
  for (const auto& [key, v] : after) out.push_back(v);
  std::sort(out.begin(), out.end(), [](const filetree::FileVersion& a, const filetree::FileVersion& b) {
    if (a.IsDirectory != b.IsDirectory) return a.IsDirectory;
    const size_t da = apply_cpp::depth(a.NormalizedPath), db = apply_cpp::depth(b.NormalizedPath);
    if (da != db) return da < db;
    const bool ta = a.NormalizedPath.find('~') != std::string::npos;
    const bool tb = b.NormalizedPath.find('~') != std::string::npos;
    if (ta != tb) return ta;
    return a.NormalizedPath < b.NormalizedPath;
  });
  return out;
}

Status applyCheckoutVersionsWithOperations(const repository::Repository& repo, const VersionSet& after,
                                           const VersionSet& before, const WriteVersionFunc& write,
                                           const RemovePathFunc& remove) {
  for (const auto& v : checkoutRemovals(after, before)) {
    auto abs = repository::workingTreePath(repo, v.Path);
    if (!abs) return Fail(abs.error());
    auto it = after.find(v.NormalizedPath);
    if (it != after.end() && it->second.IsDirectory) {
      auto info = platform::Lstat(*abs);
      if (info && info->IsDir()) continue;
      if (!info && !IsNotFound(info.error())) return Fail(info.error());
    }
    if (auto st = remove(*abs); !st) return Fail(repository::fileInUse(v.Path, st.error()));
  }
  for (const auto& v : checkoutWrites(after)) {
    if (auto st = write(v); !st) return st;
  }
  return {};
}

}  // namespace quillomar::checkout
