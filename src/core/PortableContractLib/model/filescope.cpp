#include "core/PortableContractLib/model/filescope.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/PortableContractLib/model/contract.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace filescope_impl {

std::string_view FirstSegment(std::string_view path) { return path.substr(0, path.find('/')); }

bool ItemKind(std::string_view kind) { return kind == "mcp" || kind == "skill" || kind == "datasource"; }

}  // namespace filescope_impl

bool validRelativePath(std::string_view path) {
  if (path == ".") return true;
  if (!pathrules::ValidatePortablePath(path)) return false;
  return !EqualFoldASCII(filescope_impl::FirstSegment(path), ".git");
}

bool ValidDeliveryFilePath(std::string_view path) {
  if (path == ".") return false;
  if (TrimSpace(path).size() != path.size()) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!validRelativePath(path)) return false;
  const std::string_view first = filescope_impl::FirstSegment(path);
  return !EqualFoldASCII(first, ".quillomar") && !EqualFoldASCII(first, ".git");
}

bool ValidContextRef(std::string_view, std::string_view kind, std::string_view ref, std::string_view,
                     std::string_view) {
  if (filescope_impl::ItemKind(kind)) return ValidEntityID(ref);
  if (kind == "file" || kind == "folder") return validRelativePath(ref);
  return false;
}

bool FileScopeRelationCovers(std::string_view outerKind, std::string_view outerRef, std::string_view innerKind,
                             std::string_view innerRef) {
  if (outerKind == "file") return innerKind == "file" && outerRef == innerRef;
  if (outerKind == "folder" && (innerKind == "folder" || innerKind == "file")) {
    const std::string o = platform::CleanPath(outerRef);
    const std::string i = platform::CleanPath(innerRef);
    return o == "." || o == i || (i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/');
  }
  return false;
}

bool ScopeContainsPath(const std::vector<ScopeRef>& scope, std::string_view path) {
  std::string slashed(TrimSpace(path));
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string cleaned = platform::CleanPath(slashed);
  if (cleaned == "." || !validRelativePath(cleaned)) return false;
  for (const ScopeRef& r : scope) {
    if (FileScopeRelationCovers(r.Kind, r.Ref, "file", cleaned)) return true;
  }
  return false;
}

bool ScopeIsSubset(const std::vector<ScopeRef>& inner, const std::vector<ScopeRef>& outer) {
  using filescope_impl::ItemKind;
  for (const ScopeRef& r : inner) {
    if (!ValidEntityID(r.ID) || !ValidContextRef(r.ID, r.Kind, r.Ref, r.Label, r.Reason)) return false;
    bool covered = false;
    for (const ScopeRef& o : outer) {
      if (ItemKind(r.Kind) || ItemKind(o.Kind)) {
        covered = r.Kind == o.Kind && TrimSpace(r.Ref) == TrimSpace(o.Ref);
      } else {
        covered = FileScopeRelationCovers(o.Kind, o.Ref, r.Kind, r.Ref);
      }
      if (covered) break;
    }
    if (!covered) return false;
  }
  return true;
}

std::vector<ScopeRef> IntersectFileScopes(const std::vector<ScopeRef>& left, const std::vector<ScopeRef>& right) {
  std::vector<ScopeRef> out;
  std::set<std::pair<std::string, std::string>> taken;
  for (const ScopeRef& l : left) {
    for (const ScopeRef& r : right) {
      const ScopeRef* pick = nullptr;
      if (FileScopeRelationCovers(l.Kind, l.Ref, r.Kind, r.Ref)) {
        pick = &r;
      } else if (FileScopeRelationCovers(r.Kind, r.Ref, l.Kind, l.Ref)) {
        pick = &l;
      }
      if (pick != nullptr && taken.emplace(pick->Kind, pick->Ref).second) out.push_back(*pick);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ScopeRef& a, const ScopeRef& b) {
    return a.Kind != b.Kind ? a.Kind < b.Kind : a.Ref < b.Ref;
  });
  return out;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ScopeRef)

}  // namespace quillomar::portable
