// Definition commits: each saved version of a versioned definition (an App, a Data & skills item, a Parser, a
// semantic model...) is one portable commit whose target is the definition's canonical JSON stored as a `blob`. The
// writers here only add objects; publishing the commit under the definition's ref ("<domain>/<entity id>") is the
// caller's next step. Times come from the Doveza clock and the actor is the story actor while a story clock runs.
//
// The local definition history projection (which commits introduced which revisions of a definition) lives in the
// repository database: definitionhistory.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::definitions {

// The object id of the value's canonical JSON as a `blob` (1 byte to 16 MiB), without storing anything.
Result<std::string> DefinitionTargetHash(const json::Value& value);

// A save: operation "create" without a parent, "update" with one (trimmed), or the given operation, which must pass
// the operation rule and be neither "delete" nor "restore" ("invalid definition save operation %q"). Bad domain or
// entity id: "invalid definition conflict target"; payload over 16 MiB: "portable definition exceeds metadata limit".
Result<std::string> CreateDefinitionCommit(const Context& ctx, const layout::StorageLayout& l, std::string_view domain,
                                           std::string_view entityID, const json::Value& payload,
                                           std::string_view parent, std::string_view actor,
                                           const std::vector<std::string>& dependencies);
Result<std::string> CreateDefinitionOperationCommit(const Context& ctx, const layout::StorageLayout& l,
                                                    std::string_view domain, std::string_view entityID,
                                                    std::string_view operation, const json::Value& payload,
                                                    std::string_view parent, std::string_view actor,
                                                    const std::vector<std::string>& dependencies);
// A deletion; the parent must be a commit id ("invalid definition delete target").
Result<std::string> CreateDefinitionDeleteCommit(const Context& ctx, const layout::StorageLayout& l,
                                                 std::string_view domain, std::string_view entityID,
                                                 std::string_view parent, std::string_view actor);
// Brings back the version of `source` (a live commit of the same definition: "restore source has no live
// definition"); the parent defaults to the source.
Result<std::string> CreateDefinitionRestoreCommit(const Context& ctx, const layout::StorageLayout& l,
                                                  std::string_view domain, std::string_view entityID,
                                                  std::string_view source, std::string_view parent,
                                                  std::string_view actor);

// The payload bytes behind a definition commit.
Result<std::string> DefinitionPayload(const layout::StorageLayout& l, std::string_view commitID);

// Proves that a restore commit restores a version from its own parent history with the same target.
using DefinitionCommitReader = std::function<Result<commit::SharedCommit>(const std::string& id)>;
Status ValidateDefinitionRestore(const Context& ctx, const DefinitionCommitReader& read,
                                 const commit::SharedCommit& c);

}  // namespace quillomar::definitions
