// Doveza approvals of Data & skills items (definitions of the domain "capability-approvals", stored under the
// identity of the item they approve): the rule for an item's next approval, the proof that an approval's reviewed item
// revision exists and suits its permissions, and the walk back through an approval's revision history.
//
// The authorization generation moves exactly when a new approval takes away something the previous one granted:
// callers that cached a grant compare generations to learn that they must drop it. Adding permissions or changing
// the reviewed content keeps the generation.
//
// The definition commit of an approval revision lists exactly one object dependency: the revision of the item
// ("capabilities") that was reviewed. Approval histories are linear: each commit has at most one parent.
//
// Plain functions without state; safe from any number of threads as far as the resolver is. A result that comes
// with a failure is not to be used.
#pragma once

#include <string_view>

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::store {

inline constexpr std::string_view kCapabilityApprovalsDomain = "capability-approvals";

// Whether `next` may follow `previous` (null for an item's first approval). In order: next's validation, "initial
// Data & skills approval generation must be one", previous's validation, "Data & skills approval identity cannot
// change", "Data & skills approval generation exhausted" (a narrowing after the largest generation), "Data & skills
// approval generation does not match permission change".
Status ValidateCapabilityApprovalTransition(const portable::CapabilityApproval* previous,
                                            const portable::CapabilityApproval& next);

// The item revision an approval revision reviewed, proved: the approval's strict decoding and validation, "approval
// requires its reviewed resource provenance" (the commit does not list exactly one object dependency; nothing is read
// then), ResolveCapabilityResource's failure, "approval content does not match reviewed resource", the content read's
// failure (plain "http" MCP addresses and Team relays accepted) and the permission check against the content.
Result<portable::CapabilityDefinition> ResolveCapabilityApprovalResource(const ObjectResolver& resolver,
                                                                         const CommittedDefinition& approval);

// Whether `sought` is `start` or one of its ancestors in the approval history of `item`. Before each commit: the
// context's failure when it is cancelled, then true when it is the sought one, then "cyclic Data & skills approval
// history" for one met twice. Each commit is read verified and decoded without refusing members it does not declare
// ("invalid Data & skills approval history" for anything that is not a decodable commit); "Data & skills approval
// requires linear revision history" for two or more parents; then the commit must be a valid commit of the approval.
// An empty start gives false.
Result<bool> capabilityApprovalDescends(const Context& ctx, std::string_view start, std::string_view sought,
                                        std::string_view item, const ObjectResolver& resolver);

}  // namespace quillomar::store
