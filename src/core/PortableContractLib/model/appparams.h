// App business parameters: the contract of named values an App instance is set up with (scalars of type "string",
// "number" or "boolean", and inputs of type "folder" or "file" that a person chooses in the Doveza), the stored
// values (`AppParameterSnapshot`), their checks against a contract, the digest of a value set, and the input
// operations: reading an input value, resolving it to a Doveza path, and keeping inputs consistent when Delivery
// objects get new identities, are dropped or come from a Preset.
//
// An input value is the object {"reference": <object id>, "path": <path>} with no other member: with a reference it
// names a file or folder object of the Delivery (and a path inside a referenced folder, or nothing); without one the
// path is Doveza-relative ("." for the Doveza itself).
//
// Where a rule visits properties or values "in no fixed order", this code visits them in name order. Pure
// functions, except that RemapAppInputReferences and DropUnkeptInputs change the value maps of the objects given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

struct DeliveryObject;

struct AppParameter {
  std::string Description;
  std::optional<json::Value> Default;
  int64_t Order = 0;
  std::string Type;  // "string", "number", "boolean", "folder" or "file"
  std::string Label;
  std::string Format;
  std::vector<std::string> Enum;

  bool IsInput() const { return Type == "folder" || Type == "file"; }
};
constexpr auto FieldsOf(RecordTag<AppParameter>) {
  return FieldTable{FieldOmitEmpty("description", &AppParameter::Description),
                    FieldOmitEmpty("default", &AppParameter::Default), FieldOmitEmpty("order", &AppParameter::Order),
                    Field("type", &AppParameter::Type),       Field("label", &AppParameter::Label),
                    FieldOmitEmpty("format", &AppParameter::Format), FieldOmitEmpty("enum", &AppParameter::Enum)};
}

struct AppParameterContract {
  std::string Version;
  std::map<std::string, AppParameter> Properties;
  std::vector<std::string> Required;
};
constexpr auto FieldsOf(RecordTag<AppParameterContract>) {
  return FieldTable{Field("version", &AppParameterContract::Version),
                    Field("properties", &AppParameterContract::Properties),
                    FieldOmitEmpty("required", &AppParameterContract::Required)};
}

using AppParameterValues = std::map<std::string, json::Value>;

// Values stored against a contract version. An absent map is written as null and so digests differently from an
// empty one.
struct AppParameterSnapshot {
  std::string ContractVersion;
  std::optional<AppParameterValues> Values;
};
constexpr auto FieldsOf(RecordTag<AppParameterSnapshot>) {
  return FieldTable{Field("contractVersion", &AppParameterSnapshot::ContractVersion),
                    Field("values", &AppParameterSnapshot::Values)};
}

struct AppInput {
  std::string Reference;
  std::string Path;
};
constexpr auto FieldsOf(RecordTag<AppInput>) {
  return FieldTable{FieldOmitEmpty("reference", &AppInput::Reference), Field("path", &AppInput::Path)};
}

// What inputs may resolve against: file and folder objects by id (kind "file" or "folder", ref a Doveza path), or,
// with Doveza set, plain Doveza paths only.
struct AppInputRange {
  std::vector<ScopeRef> References;
  bool Doveza = false;
};

struct AppInputRead {
  std::string Reference;
  std::string Path;
  bool Valid = false;
};

inline constexpr size_t kMaxAppParameters = 16;
inline constexpr size_t kMaxAppParameterTextBytes = 500;
inline constexpr size_t kMaxAppParameterSnapshotBytes = 16384;

// A value encoded and read back as plain JSON, every number becoming a 64-bit floating-point number (so 1.0 reads
// as 1). A number beyond the double range fails with the number reader's error.
Result<json::Value> readBackJSON(const json::Value& value);
// readBackJSON, or the value unchanged when it fails. Schema checks run on normalised values.
json::Value normalizedJSONValue(const json::Value& value);
std::map<std::string, json::Value> normalizedJSONObject(const std::map<std::string, json::Value>& object);

Status ValidateAppParameterContract(const std::optional<AppParameterContract>& contract);
Status validateAppInputField(const AppParameter& parameter);
Status ValidateAppParameterSnapshot(std::string_view contractVersion, const std::optional<AppParameterValues>& values);
// Values against a contract with the required rule (launching, running, standalone values) or without it (values
// kept on a Delivery while it is prepared).
Status ValidateAppParameters(const std::optional<AppParameterContract>& contract, std::string_view contractVersion,
                             const std::optional<AppParameterValues>& values);
Status ValidateAppParameterPreparation(const std::optional<AppParameterContract>& contract,
                                       std::string_view contractVersion,
                                       const std::optional<AppParameterValues>& values);
Status validateAppParameters(const std::optional<AppParameterContract>& contract, std::string_view contractVersion,
                             const std::optional<AppParameterValues>& values, bool enforceRequired);
// DigestJSONValue of {"contractVersion", "values"}.
Result<std::string> AppParametersDigest(std::string_view contractVersion,
                                        const std::optional<AppParameterValues>& values);

// The input parameters ("folder", "file") by order, then name bytes.
std::vector<std::string> AppInputKeys(const std::optional<AppParameterContract>& contract);
bool validInputShape(std::string_view reference, std::string_view path);
// An object with only "reference" (text) and "path" (text, required) members, or an AppInput record; valid when the
// shape rule holds. Anything else reads as empty texts and not valid.
AppInputRead AppInputValue(const json::Value& value);
AppInputRead AppInputValue(const AppInput& value);
// Objects as they are; any other value encoded and read back (numbers as doubles), or unchanged if that fails.
json::Value normalizedInputValue(const json::Value& value);
json::Value normalizedInputValue(const AppInput& value);
// The Doveza-relative path an input resolves to, or nothing.
std::optional<std::string> ResolveAppInput(std::string_view reference, std::string_view path,
                                           std::string_view parameterType, const AppInputRange& range);

struct AppInputScopes {
  std::vector<ScopeRef> Scopes;           // one per resolved input, in AppInputKeys order
  std::vector<std::string> Unresolved;    // names of inputs with a value that is invalid or does not resolve
};
AppInputScopes AppInputs(const std::optional<AppParameterContract>& contract,
                         const std::optional<AppParameterValues>& values, const AppInputRange& range);

// A copy without the valid input values that have no reference; values are copied as they were.
std::optional<AppParameterSnapshot> WithoutFolderPathInputs(const std::optional<AppParameterSnapshot>& snapshot);
// Inputs of "app" objects that reference a mapped object id are pointed at the new id; a mapping to the empty id
// turns them into Doveza path inputs.
void RemapAppInputReferences(std::vector<DeliveryObject>& objects, const std::map<std::string, std::string>& mapping);
// Every input reference of an "app" object names a "file" or "folder" object of the list: "%s: input %s chooses a
// reference that isn't in this preset; choose it again" (the object's title, the value's name).
Status validatePresetInputs(const std::vector<DeliveryObject>& objects);
// Removes the input values whose reference names no "file" or "folder" object of the list.
void DropUnkeptInputs(std::vector<DeliveryObject>& objects);

QUILLOMAR_PORTABLE_RECORD_EXTERN(AppParameter)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppParameterContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppParameterSnapshot)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppInput)

}  // namespace quillomar::portable
