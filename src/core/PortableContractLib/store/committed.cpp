#include "core/PortableContractLib/store/committed.h"

#include "core/PortableContractLib/model/definitions.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/json/json.h"

namespace quillomar::store {

const Error& ErrDefinitionDeleted() {
  static const Error err = NewSentinel("definition is deleted");
  return err;
}

Status decodeDefinitionCommit(std::string_view payload, commit::SharedCommit& out) {
  json::DecodeOptions lenient;
  lenient.allowUnknownFields = true;
  lenient.allowDuplicateKeys = true;  // as the commit reader: the last occurrence wins
  return json::Unmarshal(payload, out, lenient);
}

Status ResolveCommittedDefinition(const ObjectResolver& resolver, std::string_view revision, std::string_view domain,
                                  std::string_view definitionID, CommittedDefinition& out) {
  out = CommittedDefinition{};
  if (!resolver || !portable::ValidDigest(revision) || !portable::ValidEntityID(definitionID)) {
    return Fail(Error("committed definition requires a resolver and identity"));
  }
  auto object = readImmutableObject(resolver, revision);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeCommit) return Fail(Error("committed definition object kind differs"));

  QUILLOMAR_TRY(decodeDefinitionCommit(object->Payload, out.Commit));
  const commit::SharedCommit& c = out.Commit;
  if (c.Domain != domain || c.EntityID != definitionID) {
    return Fail(Error("committed definition revision has a different identity or no live target"));
  }
  QUILLOMAR_TRY(commit::ValidatePortableRefCommit(domain, definitionID, c));
  if (c.Operation == "delete") return Fail(ErrDefinitionDeleted());
  // The commit reader accepts upper-case digits in stored commits; a live target must have the one spelling that
  // the resolver can prove.
  if (!portable::ValidDigest(c.TargetHash)) {
    return Fail(Error("committed definition revision has a different identity or no live target"));
  }
  auto target = readImmutableObject(resolver, c.TargetHash);
  if (!target) return Fail(target.error());
  if (target->ObjectType != objects::ObjectTypeBlob) return Fail(Error("committed definition object kind differs"));
  out.Payload = std::move(target->Payload);
  auto summary = portable::DecodeAndValidate(domain, out.Payload, definitionID);
  if (!summary) return Fail(summary.error());
  out.Summary = std::move(*summary);
  return Ok();
}

}  // namespace quillomar::store
