#include "usecase/filescope/filescope.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <set>

#include "core/PortableContractLib/model/permissions.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/utf8.h"
#include "platform/confinedroot.h"
#include "platform/fs.h"

namespace quillomar::filescope {
namespace filescope_impl {

std::atomic<void (*)(std::string_view)> folderReadCounter{nullptr};

void CountFolderRead(std::string_view root) {
  if (auto counter = folderReadCounter.load()) counter(root);
}

bool IsPathScope(const ScopeRef& s) { return s.Kind == "file" || s.Kind == "folder"; }

std::vector<ScopeRef> PathScopes(const std::vector<ScopeRef>& scopes) {
  std::vector<ScopeRef> out;
  for (const auto& s : scopes) {
    if (IsPathScope(s)) out.push_back(s);
  }
  return out;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Folded(std::string_view path) { return Trimmed(pathrules::NormalizeRelativePath(path)); }

std::string Clean(std::string_view path) {
  std::string p(TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return platform::CleanPath(p);
}

bool Below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// A file or folder scope with its path in clean form, computed once per call rather than once per walked entry.
struct CleanScope {
  bool folder = false;
  std::string ref;
};

std::vector<CleanScope> CleanScopes(const std::vector<ScopeRef>& scopes) {
  std::vector<CleanScope> out;
  for (const auto& s : scopes) {
    if (IsPathScope(s)) out.push_back(CleanScope{s.Kind == "folder", Clean(s.Ref)});
  }
  return out;
}

bool ScopeContainsPath(const std::vector<CleanScope>& scopes, const std::string& path) {
  if (path == "." || !portable::validRelativePath(path)) return false;
  for (const auto& s : scopes) {
    if (s.folder ? (s.ref == "." || s.ref == path || Below(path, s.ref)) : s.ref == path) return true;
  }
  return false;
}

enum class Visit { kContinue, kSkip };
using DirOpener = std::function<Result<platform::File>(const std::string& rel)>;
using Visitor = std::function<Result<Visit>(const std::string& rel, platform::FileKind kind)>;

// Walks below the root in byte order of names, depth first, holding one directory open at a time: a directory's
// names are read whole and it is closed before its entries are visited.
Status Walk(const Context* ctx, const DirOpener& open, const Visitor& visit) {
  struct Frame {
    std::string rel;
    std::vector<platform::DirEntry> entries;
    size_t next = 0;
  };
  auto list = [&](const std::string& rel) -> Result<std::vector<platform::DirEntry>> {
    auto dir = open(rel);
    if (!dir) return Fail(dir.error());
    std::vector<platform::DirEntry> entries;
    platform::DirReader reader(*dir);
    for (;;) {
      auto n = reader.Next(1024, entries);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    return entries;
  };
  auto top = list("");
  if (!top) return Fail(top.error());
  std::vector<Frame> stack;
  stack.push_back(Frame{"", std::move(*top), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const platform::DirEntry entry = f.entries[f.next++];
    const std::string rel = f.rel.empty() ? entry.name : f.rel + "/" + entry.name;
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return Fail(*err);
    }
    auto v = visit(rel, entry.kind);
    if (!v) return Fail(v.error());
    if (*v == Visit::kContinue && entry.kind == platform::FileKind::kDirectory) {
      auto entries = list(rel);
      if (!entries) return Fail(entries.error());
      stack.push_back(Frame{rel, std::move(*entries), 0});
    }
  }
  return Ok();
}

DirOpener PlainOpener(std::string_view root) {
  const std::string base(root);
  return [base](const std::string& rel) {
    return platform::OpenFile(rel.empty() ? base : base + "/" + rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  };
}

}  // namespace filescope_impl

void SetFolderReadCounter(void (*counter)(std::string_view root)) { filescope_impl::folderReadCounter = counter; }

Result<std::vector<std::string>> SourceExclusionPatterns(std::string_view root, const std::vector<ScopeRef>& scopes) {
  using namespace filescope_impl;
  const std::vector<ScopeRef> kept = PathScopes(scopes);
  for (const auto& s : kept) {
    if (s.Kind == "folder" && (TrimSpace(s.Ref).empty() || s.Ref == ".")) return std::vector<std::string>();
  }
  std::set<std::string> files, ancestors;
  std::vector<std::string> folders;
  for (const auto& s : kept) {
    const std::string folded = Folded(s.Ref);
    if (folded.empty() || folded == ".") continue;
    if (s.Kind == "file") {
      files.insert(folded);
    } else {
      folders.push_back(folded);
    }
    for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      ancestors.insert(folded.substr(0, slash));
    }
  }
  CountFolderRead(root);
  std::vector<std::string> out;
  auto st = Walk(nullptr, PlainOpener(root), [&](const std::string& rel, platform::FileKind kind) -> Result<Visit> {
    const bool dir = kind == platform::FileKind::kDirectory;
    if (dir && (rel == ".quillomar" || rel == ".git")) {
      out.push_back(rel);
      return Visit::kSkip;
    }
    const std::string folded = Folded(rel);
    bool inside = (dir && ancestors.count(folded) != 0) || (!dir && files.count(folded) != 0);
    for (size_t i = 0; !inside && i < folders.size(); ++i) {
      inside = folded == folders[i] || Below(folded, folders[i]);
    }
    if (inside) return Visit::kContinue;
    out.push_back(rel);
    return Visit::kSkip;
  });
  if (!st) return Fail(Errorf("resolve App source scope: %w", st.error()));
  std::sort(out.begin(), out.end());
  return out;
}

Result<ExecutionBoundary> ResolveExecutionBoundaryPaths(std::string_view root, const std::vector<ScopeRef>& scopes) {
  using namespace filescope_impl;
  ExecutionBoundary result;
  result.scopes = PathScopes(scopes);
  const std::vector<CleanScope> clean = CleanScopes(result.scopes);
  bool whole = false;
  std::vector<std::string> folded;
  for (const auto& s : result.scopes) {
    const std::string f = Folded(s.Ref);
    if (TrimSpace(s.Ref).empty() || f == "." || f.empty()) {
      whole = whole || s.Kind == "folder";
      continue;
    }
    folded.push_back(f);
  }
  CountFolderRead(root);
  auto st = Walk(nullptr, PlainOpener(root), [&](const std::string& rel, platform::FileKind kind) -> Result<Visit> {
    if (kind == platform::FileKind::kDirectory) {
      if (rel == ".quillomar") return Visit::kSkip;
      if (whole) return Visit::kContinue;
      const std::string dir = Folded(rel);
      for (const auto& f : folded) {
        if (dir == f || Below(dir, f) || Below(f, dir)) return Visit::kContinue;
      }
      result.outside.push_back(rel);
      return Visit::kSkip;
    }
    if (kind == platform::FileKind::kSymlink || !ScopeContainsPath(clean, rel)) result.outside.push_back(rel);
    return Visit::kContinue;
  });
  if (!st) return Fail(Errorf("resolve App execution boundary: %w", st.error()));
  std::sort(result.outside.begin(), result.outside.end());
  return result;
}

std::vector<std::string> ReferenceInputFolders(const std::vector<ScopeRef>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : filescope_impl::PathScopes(scopes)) {
    if (s.Kind != "folder") return {};
    std::string p = s.Ref;
    std::replace(p.begin(), p.end(), '\\', '/');
    p = filescope_impl::Trimmed(platform::CleanPath(p));
    if (p.empty() || p == ".") return {};
    out.push_back(p);
  }
  return out;
}

AppInputs AppInputScope(const json::Value* parameterSnapshot, const std::vector<ScopeRef>& refs, bool folderAccess,
                        const AppInputsFunc& appInputs) {
  if (parameterSnapshot == nullptr || !appInputs) return {};
  return appInputs(*parameterSnapshot, refs, folderAccess);
}

bool ScopePathAllowed(const std::vector<ScopeRef>& scopes, std::string_view path) {
  return filescope_impl::ScopeContainsPath(filescope_impl::CleanScopes(scopes), filescope_impl::Clean(path));
}

bool ScopeDirectoryMayHold(const std::vector<ScopeRef>& scopes, std::string_view dirView) {
  using namespace filescope_impl;
  const std::string dir = Clean(dirView);
  for (const auto& s : scopes) {
    if (!IsPathScope(s)) continue;
    const std::string ref = Clean(s.Ref);
    if (s.Kind == "folder" && ref == ".") return true;
    if (dir == ref || (dir != "." && Below(ref, dir))) return true;
    if (s.Kind == "folder" && Below(dir, ref)) return true;
  }
  return false;
}

bool SavedDirectoryAdmitted(const std::vector<ScopeRef>& scopes, std::string_view dirView) {
  using namespace filescope_impl;
  const std::string dir = Clean(dirView);
  for (const auto& s : scopes) {
    if (s.Kind != "folder") continue;
    const std::string ref = Clean(s.Ref);
    if (ref == "." || ref == dir || Below(dir, ref)) return true;
  }
  return false;
}

Result<std::vector<std::string>> SelectReadFiles(const Context& ctx, std::string_view root,
                                                 const std::vector<ScopeRef>& scopes, int64_t budget) {
  using namespace filescope_impl;
  if (budget <= 0) return Fail(Error("File selection requires a positive budget"));
  QUILLOMAR_TRY(portable::ValidateSandboxFileReferences(scopes));
  if (auto err = ctx.Err()) return Fail(*err);
  if (scopes.empty()) return std::vector<std::string>();
  auto confined = platform::ConfinedRoot::Open(root);
  if (!confined) return Fail(confined.error());
  std::vector<std::string> paths;  // the cleaned scope paths
  for (const auto& s : scopes) {
    const std::string ref = Clean(s.Ref);
    if (ref == ".quillomar" || ref.rfind(".quillomar/", 0) == 0) {
      return Fail(Error("File scope cannot select Doveza metadata"));
    }
    auto info = confined->Lstat(ref);
    if (!info) return Fail(info.error());
    const bool matches = s.Kind == "folder" ? info->IsDir() : info->IsRegular();
    if (info->IsSymlink() || !matches) {
      return Fail(Error("Selected input scope does not match a real file or directory"));
    }
    paths.push_back(ref);
  }
  auto holdsScope = [&](const std::string& rel) {
    for (const auto& p : paths) {
      if (Below(p, rel)) return true;
    }
    return false;
  };
  const std::vector<CleanScope> clean = CleanScopes(scopes);
  std::vector<std::string> selected;
  const platform::ConfinedRoot& dirRoot = *confined;
  auto st = Walk(
      &ctx, [&](const std::string& rel) { return dirRoot.OpenDirectory(rel); },
      [&](const std::string& rel, platform::FileKind kind) -> Result<Visit> {
        const bool inside = ScopeContainsPath(clean, rel);
        if (kind == platform::FileKind::kDirectory) {
          if (rel == ".quillomar") return Visit::kSkip;
          return inside || holdsScope(rel) ? Visit::kContinue : Visit::kSkip;
        }
        if (rel == ".quillomar") return Visit::kContinue;
        if (inside) {
          if (kind != platform::FileKind::kRegular) {
            return Fail(Errorf("Selected input cannot be a symbolic link or special file: %s", rel));
          }
          if (static_cast<int64_t>(selected.size()) >= budget) {
            return Fail(Error("Selected input file selection exceeds its budget"));
          }
          selected.push_back(rel);
          return Visit::kContinue;
        }
        if (holdsScope(rel)) return Fail(Errorf("Selected input ancestor is not a real directory: %s", rel));
        return Visit::kContinue;
      });
  (void)confined->Close();
  if (!st) return Fail(st.error());
  return selected;
}

}  // namespace quillomar::filescope
