// The Doveza settings that travel with a Doveza (definition domain "folder-settings"): the paths sandboxes must not
// see, and how far the Skill-or-MCP finder may go when it adds Skills and MCP servers. Pure functions, safe on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr size_t kMaxSandboxExclusions = 1000;
inline constexpr size_t kMaxSandboxExclusionBytes = 4096;

struct FolderSettingsDefinition {
  int64_t FormatVersion = 0;
  std::string ID;
  std::optional<std::vector<std::string>> SandboxExclusions;  // Doveza-relative, written with "/"
  std::string SkillOrMCPAdding;                               // "", "off", "folder", "trusted" or "internet"

  // The adding setting, "internet" when it is empty.
  std::string EffectiveSkillOrMCPAdding() const { return SkillOrMCPAdding.empty() ? "internet" : SkillOrMCPAdding; }
};
constexpr auto FieldsOf(RecordTag<FolderSettingsDefinition>) {
  return FieldTable{Field("formatVersion", &FolderSettingsDefinition::FormatVersion),
                    Field("id", &FolderSettingsDefinition::ID),
                    Field("sandboxExclusions", &FolderSettingsDefinition::SandboxExclusions),
                    FieldOmitEmpty("skillOrMCPAdding", &FolderSettingsDefinition::SkillOrMCPAdding)};
}

// The validator of the domain "folder-settings": strict decoding, the identity against the ref, then "portable
// Doveza settings contract is invalid" (format, more than 1000 exclusions), "portable Doveza Skill and MCP adding
// setting is invalid", and for each exclusion "portable Doveza sandbox exclusion is invalid" (empty, surrounding
// white space, over 4096 bytes, a leading "!", a "\" or ":"), "... escapes the Doveza" (a "." or ".." segment once
// the "/" at both ends are removed) and "... is duplicated" (as written).
Result<Summary> validateFolderSettings(std::string_view payload, std::string_view refIdentity);

QUILLOMAR_PORTABLE_RECORD_EXTERN(FolderSettingsDefinition)

}  // namespace quillomar::portable
