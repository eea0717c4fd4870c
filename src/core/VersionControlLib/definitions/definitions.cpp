#include "core/VersionControlLib/definitions/definitions.h"

#include "core/VersionControlLib/attachments/attachments.h"
#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/history/walk.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/timefmt.h"
#include "core/base/utf8.h"

namespace quillomar::definitions {

namespace definitions_cpp {

constexpr int64_t maximumPayloadBytes = static_cast<int64_t>(commit::maximumDefinitionPayloadBytes);

// The fields every writer fills alike: format, ref, Doveza time and the acting identity.
commit::SharedCommit baseCommit(const layout::StorageLayout& l, std::string_view domain, std::string_view entityID,
                                std::string_view actor) {
  commit::SharedCommit c;
  c.FormatVersion = commit::SharedCommitFormatVersion;
  c.Domain = std::string(domain);
  c.EntityID = std::string(entityID);
  c.CreatedAt = FormatDBTime(folderclock::FolderNow(l.FolderRoot));
  c.ActorID = folderclock::FolderActor(l.FolderRoot, actor);
  return c;
}

Result<std::string> store(const Context& ctx, const layout::StorageLayout& l, const commit::SharedCommit& c) {
  auto id = objects::NewFolderObjectStore(l).PutJSON(ctx, objects::ObjectTypeCommit, c);
  if (!id) return Fail(id.error());
  return id->Hex();
}

bool liveDefinition(const commit::SharedCommit& c) {
  return c.Operation != "delete" && commit::isObjectIdentity(c.TargetHash);
}

}  // namespace definitions_cpp

Result<std::string> DefinitionTargetHash(const json::Value& value) {
  auto text = objects::canonicalJSON(value);
  if (!text) return Fail(text.error());
  return attachments::AttachmentHash(*text, definitions_cpp::maximumPayloadBytes);
}

Result<std::string> CreateDefinitionCommit(const Context& ctx, const layout::StorageLayout& l, std::string_view domain,
                                           std::string_view entityID, const json::Value& payload,
                                           std::string_view parent, std::string_view actor,
                                           const std::vector<std::string>& dependencies) {
  return CreateDefinitionOperationCommit(ctx, l, domain, entityID, "", payload, parent, actor, dependencies);
}

Result<std::string> CreateDefinitionOperationCommit(const Context& ctx, const layout::StorageLayout& l,
                                                    std::string_view domain, std::string_view entityID,
                                                    std::string_view operation, const json::Value& payload,
                                                    std::string_view parent, std::string_view actor,
                                                    const std::vector<std::string>& dependencies) {
  if (!operation.empty() &&
      (!commit::validDefinitionOperation(operation) || operation == "delete" || operation == "restore")) {
    return Failf("invalid definition save operation %q", operation);
  }
  commit::SharedCommit c = definitions_cpp::baseCommit(l, domain, entityID, actor);
  QUILLOMAR_TRY(commit::validateObjectDependencies(dependencies));
  if (!commit::validDefinitionDomain(domain) || !commit::validEntityID(entityID)) {
    return Failf("invalid definition conflict target");
  }
  auto text = objects::canonicalJSON(payload);
  if (!text) return Fail(text.error());
  if (static_cast<int64_t>(text->size()) > definitions_cpp::maximumPayloadBytes) {
    return Failf("portable definition exceeds metadata limit");
  }
  auto target = objects::NewFolderObjectStore(l).Put(ctx, objects::ObjectTypeBlob, *text);
  if (!target) return Fail(target.error());
  const std::string_view trimmedParent = TrimSpace(parent);
  if (!trimmedParent.empty()) c.Parents = {std::string(trimmedParent)};
  c.Operation = !operation.empty() ? std::string(operation) : (trimmedParent.empty() ? "create" : "update");
  c.TargetHash = target->Hex();
  c.ObjectDependencies = dependencies;
  return definitions_cpp::store(ctx, l, c);
}

Result<std::string> CreateDefinitionDeleteCommit(const Context& ctx, const layout::StorageLayout& l,
                                                 std::string_view domain, std::string_view entityID,
                                                 std::string_view parent, std::string_view actor) {
  const std::string_view trimmedParent = TrimSpace(parent);
  if (!commit::validDefinitionDomain(domain) || !commit::validEntityID(entityID) ||
      !commit::isObjectIdentity(trimmedParent)) {
    return Failf("invalid definition delete target");
  }
  commit::SharedCommit c = definitions_cpp::baseCommit(l, domain, entityID, actor);
  c.Parents = {std::string(trimmedParent)};
  c.Operation = "delete";
  return definitions_cpp::store(ctx, l, c);
}

Result<std::string> CreateDefinitionRestoreCommit(const Context& ctx, const layout::StorageLayout& l,
                                                  std::string_view domain, std::string_view entityID,
                                                  std::string_view source, std::string_view parent,
                                                  std::string_view actor) {
  commit::SharedCommit from;
  auto sourceID = objects::ParseObjectIdToRead(source);
  if (!sourceID) return Fail(sourceID.error());
  QUILLOMAR_TRY(commit::ReadCommit(ctx, objects::NewFolderObjectStore(l), *sourceID, from));
  QUILLOMAR_TRY(commit::ValidatePortableRefCommit(domain, entityID, from));
  if (!definitions_cpp::liveDefinition(from)) return Failf("restore source has no live definition");
  commit::SharedCommit c = definitions_cpp::baseCommit(l, domain, entityID, actor);
  c.Parents = {std::string(parent.empty() ? source : parent)};
  c.Operation = "restore";
  c.TargetHash = from.TargetHash;
  c.RestoreSource = std::string(source);
  c.ObjectDependencies = from.ObjectDependencies;
  QUILLOMAR_TRY(commit::ValidatePortableRefCommit(domain, entityID, c));
  return definitions_cpp::store(ctx, l, c);
}

Result<std::string> DefinitionPayload(const layout::StorageLayout& l, std::string_view commitID) {
  const objects::ObjectStore store = objects::NewFolderObjectStore(l);
  commit::SharedCommit c;
  // Reading a definition is short and bounded; its callers hold no Context to pass on.
  const Context& ctx = Context::Background();
  auto id = objects::ParseObjectIdToRead(commitID);
  if (!id) return Fail(id.error());
  QUILLOMAR_TRY(commit::ReadCommit(ctx, store, *id, c));
  if (c.Domain == commit::FilesDomain || !definitions_cpp::liveDefinition(c)) {
    return Failf("commit does not contain a portable definition");
  }
  auto targetID = objects::ParseObjectId(c.TargetHash);
  if (!targetID) return Failf("definition target is not a blob");
  auto target = store.Get(ctx, *targetID);
  if (!target || target->type != objects::ObjectTypeBlob) return Failf("definition target is not a blob");
  if (static_cast<int64_t>(target->payload.size()) > definitions_cpp::maximumPayloadBytes) {
    return Failf("definition target exceeds metadata limit");
  }
  QUILLOMAR_TRY(commit::ValidatePortableDefinitionPayload(target->payload));
  return std::string(target->payload);
}

Status ValidateDefinitionRestore(const Context& ctx, const DefinitionCommitReader& read,
                                 const commit::SharedCommit& c) {
  if (c.Domain == commit::FilesDomain || c.Operation != "restore") return Ok();
  QUILLOMAR_TRY(commit::ValidatePortableRefCommit(c.Domain, c.EntityID, c));
  bool proven = false;
  // Definition histories are read by text (a resolver's keys).
  const history::CommitReader byID =
      history::CommitReader::OfText([&read](std::string_view id) { return read(std::string(id)); });
  auto walked = history::WalkCommitHistory(
      ctx, c.Parents.front(), 0, nullptr, "", byID,
      [&](const std::string& id, const commit::SharedCommit& visited) -> Result<bool> {
        QUILLOMAR_TRY(commit::ValidatePortableRefCommit(c.Domain, c.EntityID, visited));
        if (id != c.RestoreSource) return true;
        if (visited.Operation == "delete" || visited.TargetHash != c.TargetHash) {
          return Failf("restore target differs from its source revision");
        }
        proven = true;
        return false;
      });
  if (!walked) return Fail(walked.error());
  if (!proven) return Failf("restore source is not in the parent history");
  return Ok();
}

}  // namespace quillomar::definitions
