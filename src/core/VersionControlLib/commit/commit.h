// The portable commit: the JSON record that names each saved version of a Doveza's files ("files" commits) and of
// each versioned definition (definition commits), stored as an object of type "commit" in the Doveza's object store.
//
// Commits travel between devices, so the format is fixed: writers store the record through the object store's
// canonical JSON (ToJSON below leaves the optional keys out when they are empty), and every reader goes through the
// strict DecodeSharedCommit. Object identities inside a commit are 64 hexadecimal digits of either case: writers
// produce lower case, and readers keep accepting upper case because stored commits may hold it.
//
// Decoding checks the form and the parents only; whether a commit may stand at a ref is ValidatePortableRefCommit's
// question. Every failure is the plain message below (JSON syntax and type errors keep the JSON reader's words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::objects {
class ObjectStore;
}

namespace quillomar::commit {

// ---- Limits ----
inline constexpr int64_t SharedCommitFormatVersion = 1;
// The largest commit JSON that is decoded; exactly this size is allowed.
inline constexpr size_t maximumCommitBytes = 1048576;
// Parents of a definition commit / of a Doveza commit (a merge has two).
inline constexpr size_t maximumCommitParents = 1;
inline constexpr size_t maximumFilesCommitParents = 2;
inline constexpr size_t maximumObjectDependencies = 100000;
inline constexpr size_t maximumCommitMetadataRefs = 100000;
// A definition payload is 1 byte to 16 MiB.
inline constexpr size_t maximumDefinitionPayloadBytes = 16777216;
// Deepest nesting the commit reader accepts (a valid commit nests three levels).
inline constexpr size_t maximumCommitNesting = 64;

// The refs of the domain "files".
inline constexpr std::string_view FilesHeadRef = "HEAD";
inline constexpr std::string_view FilesObservedRef = "OBSERVED";

// One definition revision that a Doveza commit's state refers to. Every key is always written.
struct CommitMetadataRef {
  std::string Domain;      // "domain": a definition domain
  std::string EntityID;    // "entityId"
  std::string RevisionID;  // "revisionId": the definition commit of that revision

  friend bool operator==(const CommitMetadataRef&, const CommitMetadataRef&) = default;
};

// The commit record. The JSON key of each field is in quotes; the keys marked "omitted" are left out when empty
// (empty text or list, zero, false).
struct SharedCommit {
  int64_t FormatVersion = 0;                    // "formatVersion"; 1
  std::string Domain;                           // "domain": "files" or the definition domain
  std::string EntityID;                         // "entityId", omitted: the definition (the ref name)
  std::vector<std::string> Parents;             // "parents", omitted: first parent first
  std::string Operation;                        // "operation": the operation word (the commit kind on "files")
  std::string TargetHash;                       // "targetHash", omitted: file tree or definition payload blob
  std::string CreatedAt;                        // "createdAt": RFC 3339
  std::string ActorID;                          // "actorId", omitted
  std::string ActorDisplayName;                 // "actorDisplayName", omitted
  std::string Message;                          // "message", omitted
  std::string Mode;                             // "mode", omitted
  std::string EventType;                        // "eventType", omitted
  std::string Kind;                             // "kind", omitted
  std::string CreatedBy;                        // "createdBy", omitted
  int64_t FileCount = 0;                        // "fileCount", omitted
  std::string ContentRoot;                      // "contentRoot", omitted
  bool Restorable = false;                      // "restorable", omitted
  std::string RestoreSource;                    // "restoreSource", omitted: the commit a "restore" brings back
  std::vector<CommitMetadataRef> MetadataRefs;  // "metadataRefs", omitted
  std::string StateRoot;                        // "stateRoot", omitted: root of the Doveza's versioned state
  std::string Changes;                          // "changes", omitted: the file changes object
  std::vector<std::string> ObjectDependencies;  // "objectDependencies", omitted: further immutable objects

  friend bool operator==(const SharedCommit&, const SharedCommit&) = default;
};

// ---- JSON form (found by the JSON module's Writer and Decode) ----
// Store a commit with ObjectStore::PutJSON(objects::ObjectTypeCommit, commit): the canonical bytes are its identity.
void ToJSON(json::Writer& w, const CommitMetadataRef& r);
void ToJSON(json::Writer& w, const SharedCommit& c);
// Record binding with the commit reader's rules: an undeclared key is refused, a null member counts as absent, and a
// repeated key's last occurrence wins.
Status FromJSON(const json::Value& v, CommitMetadataRef& r, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, SharedCommit& c, const json::DecodeOptions& o);

// ---- Reading ----
// The strict reader of commit JSON. Failures: "commit object exceeds metadata limit" (more than 1048576 bytes, before
// any parsing); the JSON reader's syntax, nesting and type errors and its "unknown field" error; "commit contains
// trailing JSON" (anything but white space after the first value); then validateCommitParents.
Result<SharedCommit> DecodeSharedCommit(std::string_view data);

// Reads the commit object `id` from the store into `out`. A read failure is returned unchanged; an object of another
// type fails with "object %s is not a commit"; a decoding failure gives "decode commit %s: %w". On any failure `out`
// is the empty commit.
Status ReadCommit(const Context& ctx, const objects::ObjectStore& store, const objects::ObjectId& id, SharedCommit& out);

// ---- Validation ----
// True for 64 hexadecimal digits of either case.
bool isObjectIdentity(std::string_view text);

// At most 2 parents on "files" commits, 1 otherwise: "commit exceeds supported parent count"; each an object
// identity not equal to an earlier one: "invalid or duplicate commit parent".
Status validateCommitParents(const SharedCommit& c);
// At most 100000: "too many immutable dependencies"; each an object identity, none repeated: "invalid immutable
// dependency".
Status validateObjectDependencies(std::span<const std::string> deps);
// At most 100000: "commit metadata reference count exceeds limit"; each with a definition domain, a valid entity id
// and an object identity, no (domain, entity id) pair twice: "invalid or duplicate commit metadata reference".
Status validateCommitMetadataRefs(std::span<const CommitMetadataRef> refs);

// Whether the commit may stand at the ref `refName` of the domain `refDomain`; the first broken rule's message.
Status ValidatePortableRefCommit(std::string_view refDomain, std::string_view refName, const SharedCommit& c);

// Whether definition payload bytes are one JSON object of at most 16 MiB followed by nothing but white space.
// Failures: "portable definition payload exceeds its size boundary" (empty or too large), "portable definition payload
// must be a JSON object", "portable definition payload has trailing JSON".
Status ValidatePortableDefinitionPayload(std::string_view payload);

}  // namespace quillomar::commit
