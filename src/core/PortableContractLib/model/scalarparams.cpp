#include "core/PortableContractLib/model/scalarparams.h"

#include <cmath>
#include <set>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/contract.h"

namespace quillomar::portable {
namespace scalarparams_impl {

constexpr size_t kMaxNumberText = 512;
constexpr int kMaxWrittenExponent = 324;

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace scalarparams_impl

std::optional<jsonschema::Decimal> scalarJSONNumber(std::string_view text) {
  using namespace scalarparams_impl;
  if (text.size() > kMaxNumberText || !json::IsNumberText(text) || !json::ParseDouble(text)) return std::nullopt;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    bool negative = false;
    if (rest[0] == '+' || rest[0] == '-') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
    if (rest.size() > 3 || Number(rest) > kMaxWrittenExponent) return std::nullopt;
    (void)negative;  // the bound is symmetric
  }
  return jsonschema::ParseDecimal(text);
}

bool scalarNumberInRange(std::string_view jsonText, std::optional<double> minimum, std::optional<double> maximum) {
  const auto value = scalarJSONNumber(jsonText);
  if (!value) return false;
  if (minimum) {
    const auto low = jsonschema::DecimalFromDouble(*minimum);
    if (!low || jsonschema::CompareDecimal(*value, *low) < 0) return false;
  }
  if (maximum) {
    const auto high = jsonschema::DecimalFromDouble(*maximum);
    if (!high || jsonschema::CompareDecimal(*value, *high) > 0) return false;
  }
  return true;
}

bool validScalarParameterDate(std::string_view text) {
  using namespace scalarparams_impl;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!Digits(y) || !Digits(m) || !Digits(d)) return false;
  const int year = Number(y), month = Number(m), day = Number(d);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Status ValidateScalarParameter(const ScalarParameter& p, const ScalarParameterLimits& limits) {
  if (limits.MaxTextBytes <= 0 || limits.MaxEnum <= 0 || limits.MaxEnumBytes <= 0) {
    return Fail(Error("scalar parameter limits are missing"));
  }
  if (p.Type != "number" && p.Type != "string" && p.Type != "boolean") {
    return Fail(Error("parameter type is unsupported"));
  }
  // A format exists only as the date form of a text.
  if (!p.Format.empty() && (p.Type != "string" || p.Format != "date")) {
    return Fail(Error("parameter format is unsupported"));
  }
  if (static_cast<int64_t>(p.Enum.size()) > limits.MaxEnum ||
      (!p.Enum.empty() && (p.Type != "string" || !p.Format.empty()))) {
    return Fail(Error("parameter enum is invalid"));
  }
  std::set<std::string_view> seen;
  for (const std::string& e : p.Enum) {
    if (!ValidText(e, static_cast<size_t>(limits.MaxEnumBytes), true) || !seen.insert(e).second) {
      return Fail(Error("parameter enum is invalid"));
    }
  }
  const bool bounded = p.Minimum || p.Maximum;
  if (bounded && (p.Type != "number" || (p.Minimum && !std::isfinite(*p.Minimum)) ||
                  (p.Maximum && !std::isfinite(*p.Maximum)) || (p.Minimum && p.Maximum && *p.Minimum > *p.Maximum))) {
    return Fail(Error("parameter range is invalid"));
  }
  return Ok();
}

Status ValidateScalarParameterValue(const ScalarParameter& p, const ScalarParameterLimits& limits,
                                    const json::Value& value) {
  QUILLOMAR_TRY(ValidateScalarParameter(p, limits));
  auto encoded = EncodeCanonical(value);
  if (!encoded) return Fail(encoded.error());
  if (p.Type == "number") {
    if (!scalarNumberInRange(*encoded, p.Minimum, p.Maximum)) {
      return Fail(Error("numeric parameter is outside its contract"));
    }
    return Ok();
  }
  auto decoded = json::Parse(*encoded);
  if (!decoded) return Fail(decoded.error());
  if (decoded->IsString() && !ValidText(decoded->Text(), static_cast<size_t>(limits.MaxTextBytes), false)) {
    return Fail(Error("parameter text exceeds its limit"));
  }
  json::Value schema = json::Value::Object();
  schema.Add("type", json::Value::String(p.Type));
  if (p.Type == "string") schema.Add("maxLength", json::Value::Int(limits.MaxTextBytes));
  if (!p.Enum.empty()) {
    json::Value allowed = json::Value::Array();
    for (const std::string& e : p.Enum) allowed.Append(json::Value::String(e));
    schema.Add("enum", std::move(allowed));
  }
  if (!p.Format.empty()) schema.Add("format", json::Value::String(p.Format));
  QUILLOMAR_TRY(jsonschema::ValidateJSONSchemaInstance(schema, *decoded));
  if (p.Format == "date" && !(decoded->IsString() && validScalarParameterDate(decoded->Text()))) {
    return Fail(Error("parameter must be an explicit date"));
  }
  return Ok();
}

Status ValidateScalarParameterSetting(const ScalarParameter& p, std::string_view mode, std::string_view storedType,
                                      std::string_view storedFormat, const std::optional<json::Value>& storedValue,
                                      const ScalarParameterLimits& limits) {
  QUILLOMAR_TRY(ValidateScalarParameter(p, limits));
  if (storedType != p.Type || storedFormat != p.Format) return Fail(Error("parameter needs reconfiguration"));
  if (mode == "ask") {
    if (storedValue) return Fail(Error("ask-each-run parameter must not store a value"));
    return Ok();
  }
  if (mode == "fixed" || mode == "default") {
    return ValidateScalarParameterValue(p, limits, storedValue ? *storedValue : json::Value());
  }
  return Fail(Error("parameter has an invalid binding mode"));
}

bool EqualScalarParameterValues(const json::Value& a, const json::Value& b) {
  auto ea = EncodeCanonical(a);
  auto eb = EncodeCanonical(b);
  if (!ea || !eb) return false;
  if (*ea == *eb) return true;
  const auto na = scalarJSONNumber(*ea);
  const auto nb = scalarJSONNumber(*eb);
  return na && nb && jsonschema::CompareDecimal(*na, *nb) == 0;
}

}  // namespace quillomar::portable
