// Data & skills items: the definition record of an item (domain "capabilities") and the Doveza approval of its
// permissions (domain "capability-approvals"), their validation and strict decoding, the two domain validators, and
// the rule tying a permissions record's kind to an item's kind. Pure functions, safe on any thread.
//
//   item kind        permission kind
//   "database"       "database"
//   "data_service"   "tools"
//   "mcp"            "tools"
//   "skill"          "skill"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/permissions.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/model/runtimeconfig.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct CapabilityContent;

inline constexpr int64_t kCapabilityFormatVersion = 2;
inline constexpr size_t kMaxCapabilityMetadataBytes = 16777216;

struct CapabilityDefinition {
  int64_t FormatVersion = 0;
  std::string ID;
  std::string Kind;
  std::string Name;
  std::string Description;
  std::string ArchivedAt;
  std::optional<portable::RuntimeConfiguration> RuntimeConfiguration;
  std::string CurrentContentRef;
  std::string OperationID;
  std::string RequestDigest;
};
constexpr auto FieldsOf(RecordTag<CapabilityDefinition>) {
  return FieldTable{Field("formatVersion", &CapabilityDefinition::FormatVersion),
                    Field("id", &CapabilityDefinition::ID),
                    Field("kind", &CapabilityDefinition::Kind),
                    Field("name", &CapabilityDefinition::Name),
                    FieldOmitEmpty("description", &CapabilityDefinition::Description),
                    FieldOmitEmpty("archivedAt", &CapabilityDefinition::ArchivedAt),
                    FieldOmitEmpty("runtimeConfiguration", &CapabilityDefinition::RuntimeConfiguration),
                    Field("currentContentRef", &CapabilityDefinition::CurrentContentRef),
                    Field("operationId", &CapabilityDefinition::OperationID),
                    Field("requestDigest", &CapabilityDefinition::RequestDigest)};
}

struct CapabilityApproval {
  int64_t FormatVersion = 0;
  std::string CapabilityID;
  std::string ReviewedContentRef;
  CapabilityPermissions Permissions;
  uint64_t AuthorizationGeneration = 0;
  std::string OperationID;
  std::string RequestDigest;
  std::string UpdatedAt;
};
constexpr auto FieldsOf(RecordTag<CapabilityApproval>) {
  return FieldTable{Field("formatVersion", &CapabilityApproval::FormatVersion),
                    Field("capabilityId", &CapabilityApproval::CapabilityID),
                    Field("reviewedContentRef", &CapabilityApproval::ReviewedContentRef),
                    Field("permissions", &CapabilityApproval::Permissions),
                    Field("authorizationGeneration", &CapabilityApproval::AuthorizationGeneration),
                    Field("operationId", &CapabilityApproval::OperationID),
                    Field("requestDigest", &CapabilityApproval::RequestDigest),
                    Field("updatedAt", &CapabilityApproval::UpdatedAt)};
}

// "unsupported Data & skills item format": one shared error value, testable with Is.
const Error& ErrUnsupportedCapabilityFormat();

// "database", "data_service", "mcp" or "skill" exactly, else "invalid Data & skills item type %q".
Status ValidateCapabilityKind(std::string_view kind);
// "invalid Data & skills item identity" unless a valid entity identity.
Status ValidateCapabilityIdentity(std::string_view identity);
Status ValidateCapabilityDefinition(const CapabilityDefinition& definition);
// Size, then the format version read leniently, then strict decoding, the identity and the validation. The payload
// limits are not applied here.
Result<CapabilityDefinition> DecodeCapabilityDefinition(std::string_view payload, std::string_view identity);
// The validator of the domain "capabilities".
Result<Summary> validateCapability(std::string_view payload, std::string_view identity);

Status ValidateCapabilityApproval(const CapabilityApproval& approval);
// The validator of the domain "capability-approvals".
Result<Summary> validateCapabilityApproval(std::string_view payload, std::string_view identity);

// The permissions' kind must be the one of the item kind, and the permissions valid.
Status ValidateCapabilityPermissionKind(std::string_view itemKind, const CapabilityPermissions& permissions);
// As ValidateCapabilityPermissionKind for the content's kind; a sandbox grant needs a local MCP item and may not
// write Doveza files.
Status ValidateCapabilityContentPermissions(const CapabilityContent& content, const CapabilityPermissions& permissions);

QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CapabilityApproval)

}  // namespace quillomar::portable
