// Committed definitions: the one way a definition revision identity (a definition commit whose target is the
// payload blob) becomes a trusted definition. Reads nothing but what the resolver supplies; stateless and safe from
// any number of threads as far as the resolver is.
#pragma once

#include <string>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/base/result.h"

namespace quillomar::store {

// One resolved definition revision.
struct CommittedDefinition {
  commit::SharedCommit Commit;  // the decoded definition commit
  std::string Payload;          // the payload blob named by the commit's target (empty for a delete commit)
  portable::Summary Summary;    // the contract summary DecodeAndValidate gives for the payload
};

// "definition is deleted": the revision is a delete commit. Recognised with Is(), also when a caller wraps it.
const Error& ErrDefinitionDeleted();

// Resolves `revision` as a revision of the definition `definitionID` of `domain` into `out`. Failures, in order:
//   "committed definition requires a resolver and identity" (no resolver, a revision that is not 64 lower-case
//     hexadecimal digits, or a definition identity that fails ValidEntityID; the resolver is then never called);
//   the read's failure (readImmutableObject); "committed definition object kind differs" (not a commit);
//   the commit's decode failure (members the commit record does not declare are ignored, since revisions written by
//     newer devices still have to resolve; the commit is checked afterwards);
//   "committed definition revision has a different identity or no live target" (another domain or identity);
//   ValidatePortableRefCommit's failure;
//   ErrDefinitionDeleted() for a delete commit, unwrapped, with out.Commit filled in and no payload or summary;
//   "committed definition revision has a different identity or no live target" (a target that is not 64 lower-case
//     hexadecimal digits); the target read's failure; "committed definition object kind differs" (not a blob);
//   DecodeAndValidate's failure, with the commit and payload in `out`.
// Except with ErrDefinitionDeleted(), `out` is not to be used after a failure.
Status ResolveCommittedDefinition(const ObjectResolver& resolver, std::string_view revision, std::string_view domain,
                                  std::string_view definitionID, CommittedDefinition& out);

// Decodes a stored definition commit the way revisions are read: members the commit record does not declare are
// ignored and a repeated member's last occurrence wins. Nothing is checked beyond the form; the caller runs
// ValidatePortableRefCommit.
Status decodeDefinitionCommit(std::string_view payload, commit::SharedCommit& out);

}  // namespace quillomar::store
