// What a merged definition may be when the local and the Team (origin) state both changed since their merge base:
// which payload members are bookkeeping, how one member is compared, when a combined definition or a kept inactive
// copy is acceptable. The checks of a merged state against its parents (rename and resolution entries, agreed
// deletions, name holders) are operations of the snapshot, declared in snapshot.h and living in merge.cpp.
//
// Resolvable domains (only their definitions may take a new name or be combined): "capabilities", "semantic-models",
// "document-parsers". Kept-copy domains (only they may gain a definition neither the base nor a side holds):
// "capabilities" and "semantic-models". The name member is "title" for "document-parsers" and "name" otherwise.
//
// A payload is compared member by member as a JSON object. Each member's comparison form (canonicalPart) is its
// value re-encoded canonically (members sorted, no white space, one string escaping, numbers as double-precision
// values so that 1, 1.0 and 1e0 are equal); an absent member is the 7 bytes NUL "absent".
//
// Everything here is a pure function of its arguments, safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/PortableContractLib/store/resolver.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::store {

inline constexpr std::string_view kResolvableDefinitionDomains[] = {"capabilities", "semantic-models",
                                                                    "document-parsers"};
bool resolvableDefinitionDomain(std::string_view domain);
bool keptCopyDefinitionDomain(std::string_view domain);
// "title" for document Parsers, "name" for the others.
std::string_view definitionNameMember(std::string_view domain);

// Whether a payload member is bookkeeping, ignored when sides are compared: an empty name or one starting with "_";
// a lower-case form of exactly "id", "hash", "digest", "revision", "revisionid", "createdat", "updatedat",
// "formatversion" or "schemaversion"; or a lower-case form ending in "digest", "hash", "revisionid" or
// "operationid".
bool DefinitionBookkeepingKey(std::string_view member);

// A payload read as a JSON object: member name to value (a repeated member's last value wins). Absent for a payload
// that is not a JSON object (JSON null included) or does not parse.
using definitionObject = std::map<std::string, json::Value, std::less<>>;
std::optional<definitionObject> definitionPayloadObject(std::string_view payload);

// The comparison form of one member of a payload object. A value that cannot be carried canonically (a number out
// of the double range) is compared by its compact text as written.
std::string canonicalPart(const definitionObject& payload, std::string_view member);

// A definition combined from both sides' versions: every member but bookkeeping ones (and a View's
// "sourceContract") must be the local or the origin one; the name member takes part. "combined definition %s is not
// an object" (any of the three), "combined definition %s has a %s from neither side" (identity, first member in
// ascending byte order).
Status requireComposedParts(std::string_view domain, std::string_view identity, std::string_view merged,
                            std::string_view local, std::string_view origin);

// A definition kept from a merge under a new identity must be inactive: a View decoded (members it does not declare
// ignored) must be disabled ("View %s kept from a merge must be disabled"); a Data & skills item decoded with
// DecodeCapabilityDefinition must be archived ("Data & skills item %s kept from a merge must be archived"). Decode
// failures pass through.
Status requireInactiveCopy(std::string_view domain, std::string_view identity, std::string_view payload);

class FolderStateSnapshot;

// Both sides deleted the definition with different deletion entries: Agreed, and PreferLocal when the local entry
// record object sorts first (sync conflict resolution turns it into "use_local" or "use_origin"). Not agreed outside
// the deletable domains, when either side's entry is no deletion mark, or when both entries are the same.
struct AgreedDeletionResult {
  bool PreferLocal = false;
  bool Agreed = false;
};
Result<AgreedDeletionResult> AgreedDeletion(FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                            std::string_view domain, std::string_view id,
                                            const ObjectResolver& resolver);

// The definition of `other` that holds one of the names the identity's live definition claims in `chosen`, when
// `other` created or changed that holder since `base`; "" for none (also when the definition is not live in
// `chosen`). A holder the other side left as it was in the base does not count.
Result<std::string> NameTakenBy(FolderStateSnapshot& base, FolderStateSnapshot& chosen, FolderStateSnapshot& other,
                                std::string_view domain, std::string_view id, const ObjectResolver& resolver);

}  // namespace quillomar::store
