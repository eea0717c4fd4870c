// Runtime configuration of a Skill or MCP server run in the sandbox: environment variables and configuration files,
// each a literal, a device-local secret or left out, and whether a Delivery may override it. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

// Exactly one of: a literal (an empty text is a literal), a secret's name, or omit.
struct RuntimeValue {
  std::optional<std::string> Literal;
  std::string Secret;
  bool Omit = false;
};
constexpr auto FieldsOf(RecordTag<RuntimeValue>) {
  return FieldTable{FieldOmitEmpty("literal", &RuntimeValue::Literal), FieldOmitEmpty("secret", &RuntimeValue::Secret),
                    FieldOmitEmpty("omit", &RuntimeValue::Omit)};
}

struct RuntimeSetting {
  RuntimeValue Value;
  bool Overridable = false;
};
constexpr auto FieldsOf(RecordTag<RuntimeSetting>) {
  return FieldTable{Field("value", &RuntimeSetting::Value), Field("overridable", &RuntimeSetting::Overridable)};
}

// The declaration an item carries.
struct RuntimeConfiguration {
  std::map<std::string, RuntimeSetting> Environment;  // by variable name
  std::map<std::string, RuntimeSetting> Files;        // by destination path
};
constexpr auto FieldsOf(RecordTag<RuntimeConfiguration>) {
  return FieldTable{FieldOmitEmpty("environment", &RuntimeConfiguration::Environment),
                    FieldOmitEmpty("files", &RuntimeConfiguration::Files)};
}

// Values for one use: overrides, or the composed result.
struct RuntimeConfigurationValues {
  std::map<std::string, RuntimeValue> Environment;
  std::map<std::string, RuntimeValue> Files;
};
constexpr auto FieldsOf(RecordTag<RuntimeConfigurationValues>) {
  return FieldTable{FieldOmitEmpty("environment", &RuntimeConfigurationValues::Environment),
                    FieldOmitEmpty("files", &RuntimeConfigurationValues::Files)};
}

inline constexpr size_t kMaxRuntimeSettings = 128;
inline constexpr size_t kMaxRuntimeConfigurationBytes = 65536;

// An absent declaration is valid.
Status ValidateRuntimeConfiguration(const std::optional<RuntimeConfiguration>& declaration);
Status ValidateRuntimeConfigurationValues(const RuntimeConfigurationValues& values);
// Both valid, and every override names an overridable setting of its kind ("runtime setting %q is not overridable").
Status ValidateRuntimeConfigurationOverrides(const std::optional<RuntimeConfiguration>& declaration,
                                             const RuntimeConfigurationValues& overrides);
// ^[A-Za-z_][A-Za-z0-9_]*$ and not beginning with "QUILLOMAR_" in any letter case, else "invalid or reserved runtime
// environment name".
Status ValidateRuntimeEnvironmentName(std::string_view name);
// An absolute, clean sandbox file path outside the protected directories and below a directory other than "/".
Status ValidateRuntimeConfigurationPath(std::string_view path);

QUILLOMAR_PORTABLE_RECORD_EXTERN(RuntimeValue)
QUILLOMAR_PORTABLE_RECORD_EXTERN(RuntimeSetting)
QUILLOMAR_PORTABLE_RECORD_EXTERN(RuntimeConfiguration)
QUILLOMAR_PORTABLE_RECORD_EXTERN(RuntimeConfigurationValues)

}  // namespace quillomar::portable
