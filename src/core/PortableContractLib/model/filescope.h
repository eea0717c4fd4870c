// File scopes and context references: which part of the Doveza, and which Data & skills items, something may see.
// Every such list is made of ScopeRef entries; "file" and "folder" entries name Doveza-relative paths, "mcp",
// "skill" and "datasource" entries name items. Paths are compared as stored text (letter case counts) after cleaning;
// they are never reduced to comparison keys. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/record.h"

namespace quillomar::portable {

struct ScopeRef {
  std::string ID;
  std::string Kind;  // "file", "folder", "mcp", "datasource" or "skill"
  std::string Ref;   // a Doveza-relative path for file and folder, an item identity otherwise
  std::string Label;
  std::string Reason;
};
constexpr auto FieldsOf(RecordTag<ScopeRef>) {
  return FieldTable{Field("id", &ScopeRef::ID), Field("kind", &ScopeRef::Kind), Field("ref", &ScopeRef::Ref),
                    Field("label", &ScopeRef::Label), FieldOmitEmpty("reason", &ScopeRef::Reason)};
}

// "." or a portable Doveza file path whose first segment is not ".git" in any letter case.
bool validRelativePath(std::string_view path);
// A Doveza-relative file path a Delivery may hold: not ".", no surrounding white space, no "\", ":" or NUL, a valid
// relative path, and a first segment other than ".quillomar" and ".git" in any letter case.
bool ValidDeliveryFilePath(std::string_view path);
// A known kind whose ref fits it: an entity identity for the item kinds, a relative path for "file" and "folder".
// Identity, label and reason are not examined.
bool ValidContextRef(std::string_view id, std::string_view kind, std::string_view ref, std::string_view label,
                     std::string_view reason);
// Whether the outer file scope entry covers the inner one: a "file" only the same file (same text); a "folder" the
// folder itself and everything below it after cleaning both paths ("." covers everything).
bool FileScopeRelationCovers(std::string_view outerKind, std::string_view outerRef, std::string_view innerKind,
                             std::string_view innerRef);
// Whether the list covers the file at `path` (trimmed, "\" read as "/", cleaned; "." and invalid paths never are).
bool ScopeContainsPath(const std::vector<ScopeRef>& scope, std::string_view path);
// Whether every inner entry has a valid identity and ref and is covered by an outer one: item entries only by an
// equal kind and ref, file entries by FileScopeRelationCovers. An empty inner list always is.
bool ScopeIsSubset(const std::vector<ScopeRef>& inner, const std::vector<ScopeRef>& outer);
// The file entries both lists allow (the narrower of each covering pair), first occurrence of each (kind, ref)
// kept, sorted stably by kind then ref.
std::vector<ScopeRef> IntersectFileScopes(const std::vector<ScopeRef>& left, const std::vector<ScopeRef>& right);

QUILLOMAR_PORTABLE_RECORD_EXTERN(ScopeRef)

}  // namespace quillomar::portable
