#include "core/PortableContractLib/store/approvals.h"

#include <limits>
#include <set>
#include <string>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/permissions.h"
#include "core/PortableContractLib/store/capabilities.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {

Status ValidateCapabilityApprovalTransition(const portable::CapabilityApproval* previous,
                                            const portable::CapabilityApproval& next) {
  QUILLOMAR_TRY(portable::ValidateCapabilityApproval(next));
  if (!previous) {
    if (next.AuthorizationGeneration != 1) {
      return Fail(Error("initial Data & skills approval generation must be one"));
    }
    return Ok();
  }
  QUILLOMAR_TRY(portable::ValidateCapabilityApproval(*previous));
  if (previous->CapabilityID != next.CapabilityID) return Fail(Error("Data & skills approval identity cannot change"));
  uint64_t expected = previous->AuthorizationGeneration;
  // Anything the previous approval granted that the new one does not cover (or a different permission kind) is a
  // narrowing: whoever holds the old grant has to learn it is gone, so the generation moves.
  if (!portable::NarrowCapabilityPermissions(next.Permissions, previous->Permissions)) {
    if (expected == std::numeric_limits<uint64_t>::max()) {
      return Fail(Error("Data & skills approval generation exhausted"));
    }
    ++expected;
  }
  if (next.AuthorizationGeneration != expected) {
    return Fail(Error("Data & skills approval generation does not match permission change"));
  }
  return Ok();
}

Result<portable::CapabilityDefinition> ResolveCapabilityApprovalResource(const ObjectResolver& resolver,
                                                                         const CommittedDefinition& approval) {
  portable::CapabilityApproval value;
  QUILLOMAR_TRY(portable::DecodeStrict(approval.Payload, value));
  QUILLOMAR_TRY(portable::ValidateCapabilityApproval(value));
  const std::vector<std::string>& reviewed = approval.Commit.ObjectDependencies;
  if (reviewed.size() != 1) return Fail(Error("approval requires its reviewed resource provenance"));
  auto item = ResolveCapabilityResource(resolver, reviewed.front(), value.CapabilityID);
  if (!item) return Fail(item.error());
  if (item->CurrentContentRef != value.ReviewedContentRef) {
    return Fail(Error("approval content does not match reviewed resource"));
  }
  // Approvals travel between devices, so an item another device may use (plain HTTP addresses, Team relays) is read.
  auto content = ReadCapabilityContent(true, true, resolver, *item);
  if (!content) return Fail(content.error());
  QUILLOMAR_TRY(portable::ValidateCapabilityContentPermissions(*content, value.Permissions));
  return item;
}

Result<bool> capabilityApprovalDescends(const Context& ctx, std::string_view start, std::string_view sought,
                                        std::string_view item, const ObjectResolver& resolver) {
  std::set<std::string, std::less<>> visited;
  std::string current(start);
  while (!current.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (current == sought) return true;
    if (!visited.insert(current).second) return Fail(Error("cyclic Data & skills approval history"));
    auto object = readImmutableObject(resolver, current);
    if (!object) return Fail(object.error());
    commit::SharedCommit c;
    if (object->ObjectType != objects::ObjectTypeCommit || !decodeDefinitionCommit(object->Payload, c)) {
      return Fail(Error("invalid Data & skills approval history"));
    }
    // The commit check allows a definition commit one parent at most, so a merge commit would only ever be reported
    // as a malformed commit; it is named as what it is before the check runs.
    if (c.Parents.size() > 1) return Fail(Error("Data & skills approval requires linear revision history"));
    QUILLOMAR_TRY(commit::ValidatePortableRefCommit(kCapabilityApprovalsDomain, item, c));
    if (c.Parents.empty()) return false;
    current = std::move(c.Parents.front());
  }
  return false;
}

}  // namespace quillomar::store
