#include "usecase/pathcontain/pathcontain.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "platform/fs.h"

namespace quillomar::pathcontain {
namespace pathcontain_impl {

std::shared_mutex cacheMu;
std::map<std::string, platform::FileIdentity, std::less<>> canonicalRoots;

Result<platform::FileInfo> Lstat(std::string_view path) {
  if (TestHooks().lstat) return TestHooks().lstat(path);
  return platform::Lstat(path);
}

Result<std::string> RealPath(const std::string& path) {
  if (TestHooks().onEvaluate) TestHooks().onEvaluate(path);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathErrno("realpath", path, errno));
  return std::string(buf);
}

Status CheckComponents(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view c = rest.substr(0, slash);
    if (!c.empty() && (c.find(':') != std::string_view::npos || c.back() == '.' || c.back() == ' ' ||
                       pathrules::IsWindowsReservedName(c))) {
      return Failf("unsupported path component %q", c);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return Ok();
}

bool RootIsCanonical(const std::string& root) {
  auto first = Lstat(root);
  if (!first || !first->IsDir()) return false;
  {
    std::shared_lock<std::shared_mutex> lock(cacheMu);
    auto it = canonicalRoots.find(root);
    if (it != canonicalRoots.end() && it->second == first->id) return true;
  }
  auto real = RealPath(root);
  if (!real || *real != root) return false;
  auto second = Lstat(root);
  if (!second || second->id != first->id) return false;
  std::unique_lock<std::shared_mutex> lock(cacheMu);
  canonicalRoots[root] = first->id;
  return true;
}

// Goes down the relative path from the root. Returns the answer, or nullopt when a component is no plain directory
// or regular file and the full path must decide.
Result<std::optional<std::string>> ResolveBelow(const std::string& root, const std::string& rel) {
  if (rel == ".") return std::optional<std::string>(root);
  std::string current = root;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    current = platform::JoinPath(current, rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto info = Lstat(current);
    if (!info) {
      if (IsNotFound(info.error())) break;
      return Fail(Errorf("inspect path: %w", info.error()));
    }
    if (!info->IsDir() && !info->IsRegular()) return std::optional<std::string>();
  }
  return std::optional<std::string>(platform::JoinPath(root, rel));
}

Result<std::string> ResolveFull(const std::string& path) {
  std::string current = platform::CleanPath(path);
  for (;;) {
    auto info = Lstat(current);
    if (info) {
      auto real = RealPath(current);
      if (!real) return Fail(Errorf("resolve path: %w", real.error()));
      auto target = Lstat(*real);
      if (!target || target->Kind() == platform::FileKind::kOther) {
        return Failf("resolve path: unsupported reparse point at %s", *real);
      }
      const std::string clean = platform::CleanPath(path);
      if (clean.size() == current.size()) return *real;
      const size_t skip = current == "/" ? 1 : current.size() + 1;
      return platform::JoinPath(*real, std::string_view(clean).substr(skip));
    }
    if (!IsNotFound(info.error())) return Fail(Errorf("inspect path: %w", info.error()));
    const std::string parent = platform::DirName(current);
    if (parent == current) return Fail(Error("cannot resolve path ancestor"));
    current = parent;
  }
}

}  // namespace pathcontain_impl

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

Result<std::string> Resolve(std::string_view rootView, std::string_view pathView) {
  using namespace pathcontain_impl;
  QUILLOMAR_TRY(CheckComponents(pathView));
  const std::string root(rootView);
  const std::string path(pathView);
  if (!root.empty() && root.front() == '/' && platform::CleanPath(root) == root) {
    const std::string clean = platform::CleanPath(path);
    std::string rel;
    if (clean == root) {
      rel = ".";
    } else if (root == "/" && clean.size() > 1 && clean.front() == '/') {
      rel = clean.substr(1);
    } else if (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 && clean[root.size()] == '/') {
      rel = clean.substr(root.size() + 1);
    }
    if (!rel.empty() && RootIsCanonical(root)) {
      auto below = ResolveBelow(root, rel);
      if (!below) return Fail(below.error());
      if (*below) return **below;
    }
  }
  return ResolveFull(path);
}

}  // namespace quillomar::pathcontain
