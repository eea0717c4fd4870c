// Scalar parameters: a number, text or yes/no value that an App or a Data & skills item declares, with an optional
// date format, allowed texts and numeric bounds, and the stored setting that binds it ("ask" each run, "fixed" or
// "default"). Numbers are judged as exact decimals read from their JSON text, never through a double: 1e400 is no
// number at all, 10.0 equals 10, and 0.1 meets a minimum of 0.1. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/jsonschema/decimal.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

// The caller's bounds: bytes of a text value, number of allowed texts, bytes of one allowed text (each above 0).
struct ScalarParameterLimits {
  int64_t MaxTextBytes = 0;
  int64_t MaxEnum = 0;
  int64_t MaxEnumBytes = 0;
};

struct ScalarParameter {
  std::string Type;                // "number", "string" or "boolean"
  std::string Format;              // "" or "date" (type "string" only)
  std::vector<std::string> Enum;   // allowed texts: type "string" without a format only
  std::optional<double> Minimum;   // type "number" only
  std::optional<double> Maximum;
};

// "scalar parameter limits are missing", "parameter type is unsupported", "parameter format is unsupported",
// "parameter enum is invalid", "parameter range is invalid".
Status ValidateScalarParameter(const ScalarParameter& p, const ScalarParameterLimits& limits);
// The declaration, then the value: "numeric parameter is outside its contract", "parameter text exceeds its limit",
// the schema check's "value does not match JSON schema: %w", "parameter must be an explicit date".
Status ValidateScalarParameterValue(const ScalarParameter& p, const ScalarParameterLimits& limits,
                                    const json::Value& value);
// A stored setting: "parameter needs reconfiguration" when the stored type or format differs from the declaration,
// "ask-each-run parameter must not store a value", the value checks for "fixed" and "default",
// "parameter has an invalid binding mode".
Status ValidateScalarParameterSetting(const ScalarParameter& p, std::string_view mode, std::string_view storedType,
                                      std::string_view storedFormat, const std::optional<json::Value>& storedValue,
                                      const ScalarParameterLimits& limits);
// Equal encodings, or two exact numbers of equal value.
bool EqualScalarParameterValues(const json::Value& a, const json::Value& b);
// YYYY-MM-DD naming a day that exists, written exactly so.
bool validScalarParameterDate(std::string_view text);
// The exact value of a JSON text that is a number of at most 512 bytes within the double range, whose written
// exponent (if any) is a whole number from -324 to 324.
std::optional<jsonschema::Decimal> scalarJSONNumber(std::string_view jsonText);
// An exact number within each given bound, both inclusive; each bound is taken as its shortest JSON text.
bool scalarNumberInRange(std::string_view jsonText, std::optional<double> minimum, std::optional<double> maximum);

}  // namespace quillomar::portable
