// Data & skills items (definitions of the domain "capabilities"): which change of an item from one revision to the
// next is allowed, the item behind a committed revision, and its content with the lock object and file bundles that
// content names, each object proved by its identity. Plain functions without state; safe from any number of threads
// as far as the resolver is. A result that comes with a failure is not to be used.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/base/result.h"

namespace quillomar::store {

// The kind of change a caller declares: "create", "content", "metadata", "configuration", "archive", "restore".
using CapabilityChange = std::string_view;

// The largest MCP lock object payload and bundle tree payload.
inline constexpr size_t kMaxCapabilityLockBytes = 16777216;
inline constexpr size_t kMaxCapabilityBundleTreeBytes = 16777216;

// Whether `next` may follow `previous` (null for a new item) under `change`. In order: "invalid Data & skills change
// %q" (an unknown change), next's validation, "missing Data & skills item for %s" (no previous revision and not
// "create"), previous's validation, "Data & skills item identity and type cannot change"; then a replay (the same
// operationId) passes only when both are equal in every field ("Data & skills request identity was reused for
// different content"); otherwise the rule of the change.
Status ValidateCapabilityDefinitionTransition(const portable::CapabilityDefinition* previous, CapabilityChange change,
                                              const portable::CapabilityDefinition& next);

// The item behind a committed revision: ValidateCapabilityIdentity, ResolveCommittedDefinition (ErrDefinitionDeleted
// included), then DecodeCapabilityDefinition of the payload.
Result<portable::CapabilityDefinition> ResolveCapabilityResource(const ObjectResolver& resolver,
                                                                 std::string_view revision, std::string_view item);

// The content named by the definition's currentContentRef, decoded for its kind: the definition's validation, the
// read's failure, "Data & skills content must be a blob", DecodeCapabilityContent's failure, and "remote MCP does not
// support local runtime configuration".
Result<portable::CapabilityContent> ReadCapabilityContent(bool allowHTTP, bool allowRelay,
                                                          const ObjectResolver& resolver,
                                                          const portable::CapabilityDefinition& definition);
// ReadCapabilityContent, then for a local MCP server its lock object ("invalid MCP lock object": not a blob, or above
// 16 MiB) and its bundle, which must hold the ecosystem's lock file with the lock object's identity ("uv.lock" for
// "pypi", "package-lock.json" otherwise); for a Skill its bundle, which must hold "SKILL.md".
Result<portable::CapabilityContent> ResolveCapabilityContent(bool allowHTTP, bool allowRelay,
                                                             const ObjectResolver& resolver,
                                                             const portable::CapabilityDefinition& definition);

// Proves one bundle: the tree object ("invalid bundle object": not a tree, or above 16 MiB), the tree under the
// portable bundle limits, every file's blob ("invalid bundle file %s": not a blob, or another size than the tree
// says), and each required path ("bundle requires %s"), whose required blob identity, when not empty, must match
// exactly. Every file is read, required or not.
Status validateCapabilityBundle(std::string_view bundle, const ObjectResolver& resolver,
                                const std::map<std::string, std::string>& required);

}  // namespace quillomar::store
