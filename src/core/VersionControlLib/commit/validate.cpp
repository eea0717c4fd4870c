#include "core/VersionControlLib/commit/commit.h"

#include <string>
#include <unordered_set>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/timefmt.h"

namespace quillomar::commit {

bool isObjectIdentity(std::string_view text) { return objects::ValidObjectID(text); }

Status validateCommitParents(const SharedCommit& c) {
  const size_t allowed = c.Domain == FilesDomain ? maximumFilesCommitParents : maximumCommitParents;
  if (c.Parents.size() > allowed) return Fail(Error("commit exceeds supported parent count"));
  for (size_t i = 0; i < c.Parents.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) repeated = c.Parents[j] == c.Parents[i];
    if (repeated || !isObjectIdentity(c.Parents[i])) return Fail(Error("invalid or duplicate commit parent"));
  }
  return Ok();
}

Status validateObjectDependencies(std::span<const std::string> deps) {
  if (deps.size() > maximumObjectDependencies) return Fail(Error("too many immutable dependencies"));
  std::unordered_set<std::string_view> seen;
  seen.reserve(deps.size());
  for (const std::string& d : deps) {
    if (!isObjectIdentity(d) || !seen.insert(d).second) return Fail(Error("invalid immutable dependency"));
  }
  return Ok();
}

Status validateCommitMetadataRefs(std::span<const CommitMetadataRef> refs) {
  if (refs.size() > maximumCommitMetadataRefs) return Fail(Error("commit metadata reference count exceeds limit"));
  std::unordered_set<std::string> seen;
  seen.reserve(refs.size());
  for (const CommitMetadataRef& r : refs) {
    // Neither part can hold a NUL (both refuse control characters), so the joined key is unambiguous.
    std::string key;
    key.reserve(r.Domain.size() + 1 + r.EntityID.size());
    key.append(r.Domain).push_back('\0');
    key.append(r.EntityID);
    if (!validDefinitionDomain(r.Domain) || !validEntityID(r.EntityID) || !isObjectIdentity(r.RevisionID) ||
        !seen.insert(std::move(key)).second) {
      return Fail(Error("invalid or duplicate commit metadata reference"));
    }
  }
  return Ok();
}

Status ValidatePortableRefCommit(std::string_view refDomain, std::string_view refName, const SharedCommit& c) {
  if (c.FormatVersion != SharedCommitFormatVersion || c.Domain != refDomain) {
    return Fail(Error("invalid portable commit identity"));
  }
  if (!ParseRFC3339(c.CreatedAt)) return Fail(Error("invalid portable commit createdAt"));
  if (!validDefinitionOperation(c.Operation)) return Fail(Error("invalid portable commit operation"));
  QUILLOMAR_TRY(validateCommitParents(c));
  QUILLOMAR_TRY(validateObjectDependencies(c.ObjectDependencies));
  QUILLOMAR_TRY(validateCommitMetadataRefs(c.MetadataRefs));
  if (!c.StateRoot.empty() && (!isObjectIdentity(c.StateRoot) || refDomain != FilesDomain)) {
    return Fail(Error("invalid Doveza state root"));
  }

  if (refDomain == FilesDomain) {
    if ((refName != FilesHeadRef && refName != FilesObservedRef) || !c.EntityID.empty() ||
        !isObjectIdentity(c.TargetHash)) {
      return Fail(Error("invalid portable Files commit"));
    }
    if (refName == FilesHeadRef && !c.Restorable) return Fail(Error("portable Files HEAD must be restorable"));
    return Ok();
  }

  if (!c.MetadataRefs.empty()) {
    return Fail(Error("portable definition commit cannot contain Doveza metadata references"));
  }
  if (!validDefinitionDomain(refDomain) || !validEntityID(refName) || c.EntityID != refName) {
    return Fail(Error("invalid portable definition identity"));
  }
  if (c.Operation == "create") {
    if (!c.Parents.empty()) return Fail(Error("portable create commit cannot have a parent"));
  } else if (c.Parents.size() != 1) {
    return Failf("portable %s commit requires one parent", c.Operation);
  }
  if (c.Operation == "delete") {
    if (!c.TargetHash.empty()) return Fail(Error("portable delete commit cannot have a target"));
  } else if (!isObjectIdentity(c.TargetHash)) {
    return Failf("portable %s commit requires a target", c.Operation);
  }
  if (c.Operation == "restore") {
    if (!isObjectIdentity(c.RestoreSource)) return Fail(Error("portable restore commit requires its source revision"));
  } else if (!c.RestoreSource.empty()) {
    return Fail(Error("portable non-restore commit cannot name a restore source"));
  }
  return Ok();
}

Status ValidatePortableDefinitionPayload(std::string_view payload) {
  if (payload.empty() || payload.size() > maximumDefinitionPayloadBytes) {
    return Fail(Error("portable definition payload exceeds its size boundary"));
  }
  // A token scan is enough: the members are not needed, only that the first value is one whole object.
  json::TokenizerOptions options;
  options.multipleValues = true;
  json::Tokenizer tokens(payload, options);
  auto first = tokens.Next();
  if (!first || first->kind != json::TokenKind::kBeginObject) {
    return Fail(Error("portable definition payload must be a JSON object"));
  }
  while (tokens.Depth() > 0) {
    if (!tokens.Next()) return Fail(Error("portable definition payload must be a JSON object"));
  }
  if (tokens.PeekByte() != -1) return Fail(Error("portable definition payload has trailing JSON"));
  return Ok();
}

}  // namespace quillomar::commit
