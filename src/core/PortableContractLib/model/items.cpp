#include "core/PortableContractLib/model/items.h"

#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {
namespace items_impl {

// The permission kind of an item kind, or empty for an unknown item kind.
std::string_view PermissionKindOf(std::string_view itemKind) {
  if (itemKind == "database") return "database";
  if (itemKind == "data_service" || itemKind == "mcp") return "tools";
  if (itemKind == "skill") return "skill";
  return {};
}

// The format version alone, read leniently: other members are ignored, a key matches ignoring letter case and the
// last of repeated members wins.
struct FormatProbe {
  int64_t FormatVersion = 0;
};
Status FromJSON(const json::Value& v, FormatProbe& probe, const json::DecodeOptions& options) {
  return json::ObjectReader(v, options).AllowUnknownFields().Field("formatVersion", &probe.FormatVersion).Finish();
}

}  // namespace items_impl

const Error& ErrUnsupportedCapabilityFormat() {
  static const Error err = NewSentinel("unsupported Data & skills item format");
  return err;
}

Status ValidateCapabilityKind(std::string_view kind) {
  if (kind == "database" || kind == "data_service" || kind == "mcp" || kind == "skill") return Ok();
  return Failf("invalid Data & skills item type %q", kind);
}

Status ValidateCapabilityIdentity(std::string_view identity) {
  if (!ValidEntityID(identity)) return Fail(Error("invalid Data & skills item identity"));
  return Ok();
}

Status ValidateCapabilityDefinition(const CapabilityDefinition& d) {
  if (d.FormatVersion != kCapabilityFormatVersion) return Fail(ErrUnsupportedCapabilityFormat());
  if (!ValidEntityID(d.ID) || !ValidText(d.Name, 4096, true) || !ValidText(d.Description, 1048576, false)) {
    return Fail(Error("invalid Data & skills item identity or display metadata"));
  }
  QUILLOMAR_TRY(ValidateCapabilityKind(d.Kind));
  QUILLOMAR_TRY(ValidateRuntimeConfiguration(d.RuntimeConfiguration));
  if (d.RuntimeConfiguration && d.Kind != "skill" && d.Kind != "mcp") {
    return Fail(Error("resource kind does not support local runtime configuration"));
  }
  if (!ValidDigest(d.CurrentContentRef)) return Fail(Error("invalid Data & skills item content reference"));
  if (!ValidTime(d.ArchivedAt, false)) return Fail(Error("invalid Data & skills item archive time"));
  if (!ValidEntityID(d.OperationID) || !ValidDigest(d.RequestDigest)) {
    return Fail(Error("invalid Data & skills operation identity"));
  }
  return Ok();
}

Result<CapabilityDefinition> DecodeCapabilityDefinition(std::string_view payload, std::string_view identity) {
  if (payload.size() > kMaxCapabilityMetadataBytes) {
    return Fail(Error("Data & skills item definition exceeds metadata budget"));
  }
  // The version decides which record the payload is before any member is judged, so an older format is reported
  // as such rather than as unknown members.
  items_impl::FormatProbe probe;
  json::DecodeOptions lenient;
  lenient.allowDuplicateKeys = true;
  lenient.allowUnknownFields = true;
  QUILLOMAR_TRY(json::Unmarshal(payload, probe, lenient));
  if (probe.FormatVersion != kCapabilityFormatVersion) return Fail(ErrUnsupportedCapabilityFormat());
  CapabilityDefinition d;
  QUILLOMAR_TRY(DecodeStrict(payload, d));
  QUILLOMAR_TRY(ValidateIdentity(d.ID, identity));
  QUILLOMAR_TRY(ValidateCapabilityDefinition(d));
  return d;
}

Result<Summary> validateCapability(std::string_view payload, std::string_view identity) {
  auto d = DecodeCapabilityDefinition(payload, identity);
  if (!d) return Fail(d.error());
  Summary s;
  s.Domain = "capabilities";
  s.Kind = "definition";
  s.Identity = d->ID;
  s.Enabled = d->ArchivedAt.empty();
  s.CapabilityKind = d->Kind;
  s.CapabilityContentRef = d->CurrentContentRef;
  s.Name = d->Name;
  return s;
}

Status ValidateCapabilityApproval(const CapabilityApproval& a) {
  if (a.FormatVersion != kCapabilityFormatVersion || !ValidEntityID(a.CapabilityID) ||
      !ValidDigest(a.ReviewedContentRef) || a.AuthorizationGeneration == 0 || !ValidEntityID(a.OperationID) ||
      !ValidDigest(a.RequestDigest) || !ValidTime(a.UpdatedAt, true)) {
    return Fail(Error("invalid Data & skills approval identity"));
  }
  QUILLOMAR_TRY(ValidateCapabilityIdentity(a.CapabilityID));
  return ValidateCapabilityPermissions(a.Permissions);
}

Result<Summary> validateCapabilityApproval(std::string_view payload, std::string_view identity) {
  CapabilityApproval a;
  QUILLOMAR_TRY(DecodeStrict(payload, a));
  QUILLOMAR_TRY(ValidateIdentity(a.CapabilityID, identity));
  QUILLOMAR_TRY(ValidateCapabilityApproval(a));
  Summary s;
  s.Domain = "capability-approvals";
  s.Kind = "definition";
  s.Enabled = true;
  s.Identity = a.CapabilityID;
  s.CapabilityID = a.CapabilityID;
  return s;
}

Status ValidateCapabilityPermissionKind(std::string_view itemKind, const CapabilityPermissions& permissions) {
  const std::string_view want = items_impl::PermissionKindOf(itemKind);
  if (want.empty()) return Fail(Error("invalid Data & skills item type"));
  if (permissions.Kind != want) return Fail(Error("Data & skills item permissions have the wrong type"));
  return ValidateCapabilityPermissions(permissions);
}

Status ValidateCapabilityContentPermissions(const CapabilityContent& content, const CapabilityPermissions& permissions) {
  QUILLOMAR_TRY(ValidateCapabilityPermissionKind(content.Kind, permissions));
  if (permissions.Tools && permissions.Tools->Sandbox) {
    if (content.Kind != "mcp" || !content.MCP || !content.MCP->Local) {
      return Fail(Error("sandbox grants require a local MCP resource"));
    }
    const auto& write = permissions.Tools->Sandbox->WriteFiles;
    if (write && !write->empty()) return Fail(Error("local MCP cannot write Doveza files"));
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CapabilityApproval)

}  // namespace quillomar::portable
