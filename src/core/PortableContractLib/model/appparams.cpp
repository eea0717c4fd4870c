#include "core/PortableContractLib/model/appparams.h"

#include <algorithm>
#include <set>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/scalarparams.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace appparams_impl {

constexpr ScalarParameterLimits kAppScalarLimits{500, 32, 120};

ScalarParameter scalarOf(const AppParameter& p) { return ScalarParameter{p.Type, p.Format, p.Enum, {}, {}}; }

json::Value stringSchema() {
  json::Value s = json::Value::Object();
  s.Add("type", json::Value::String("string"));
  s.Add("maxLength", json::Value::Int(static_cast<int64_t>(kMaxAppParameterTextBytes)));
  return s;
}

json::Value parameterSchema(const AppParameter& p) {
  json::Value s = json::Value::Object();
  if (p.IsInput()) {
    s.Add("type", json::Value::String("object"));
    json::Value props = json::Value::Object();
    props.Add("reference", stringSchema());
    props.Add("path", stringSchema());
    s.Add("properties", std::move(props));
    s.Add("required", json::Value::Array({json::Value::String("path")}));
    s.Add("additionalProperties", json::Value::Bool(false));
    return s;
  }
  s.Add("type", json::Value::String(p.Type));
  if (p.Type == "string") s.Add("maxLength", json::Value::Int(static_cast<int64_t>(kMaxAppParameterTextBytes)));
  if (!p.Enum.empty()) {
    json::Value values = json::Value::Array();
    for (const std::string& e : p.Enum) values.Append(json::Value::String(e));
    s.Add("enum", std::move(values));
  }
  if (!p.Format.empty()) s.Add("format", json::Value::String(p.Format));
  return s;
}

json::Value contractSchema(const AppParameterContract& contract, bool enforceRequired) {
  json::Value root = json::Value::Object();
  root.Add("type", json::Value::String("object"));
  json::Value props = json::Value::Object();
  for (const auto& [name, p] : contract.Properties) props.Add(name, parameterSchema(p));
  root.Add("properties", std::move(props));
  root.Add("additionalProperties", json::Value::Bool(false));
  if (enforceRequired && !contract.Required.empty()) {
    json::Value required = json::Value::Array();
    for (const std::string& name : contract.Required) required.Append(json::Value::String(name));
    root.Add("required", std::move(required));
  }
  return root;
}

json::Value objectOf(const AppParameterValues& values) {
  json::Value v = json::Value::Object();
  for (const auto& [name, value] : values) v.Add(name, value);
  return v;
}

// The referable objects' ids of a list.
std::set<std::string> referableIDs(const std::vector<DeliveryObject>& objects) {
  std::set<std::string> ids;
  for (const DeliveryObject& o : objects) {
    if (o.Kind == "folder" || o.Kind == "file") ids.insert(o.ID);
  }
  return ids;
}

bool hasParameterValues(const DeliveryObject& o) {
  return o.Kind == "app" && o.Parameters && o.Parameters->Values;
}

}  // namespace appparams_impl

Result<json::Value> readBackJSON(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNumber: {
      auto d = value.ToDouble();
      if (!d) return Fail(d.error());
      return json::Value::Double(*d);
    }
    case json::Value::Kind::kArray: {
      json::Value out = json::Value::Array();
      for (const json::Value& item : value.Items()) {
        auto v = readBackJSON(item);
        if (!v) return v;
        out.Append(std::move(*v));
      }
      return out;
    }
    case json::Value::Kind::kObject: {
      // Reading back keeps one member per key, the last one, as a map would.
      json::Value out = json::Value::Object();
      for (const json::Member& m : value.Members()) {
        auto v = readBackJSON(m.value);
        if (!v) return v;
        out.Set(m.key, std::move(*v));
      }
      return out;
    }
    default:
      return value;
  }
}

json::Value normalizedJSONValue(const json::Value& value) {
  auto v = readBackJSON(value);
  return v ? std::move(*v) : value;
}

std::map<std::string, json::Value> normalizedJSONObject(const std::map<std::string, json::Value>& object) {
  std::map<std::string, json::Value> out;
  for (const auto& [key, value] : object) {
    auto v = readBackJSON(value);
    if (!v) return object;
    out.emplace(key, std::move(*v));
  }
  return out;
}

Status validateAppInputField(const AppParameter& p) {
  if (p.Default) return Failf("an input %s has no default; the person chooses it", p.Type);
  if (!p.Format.empty() || !p.Enum.empty()) {
    return Fail(Error("an input folder or file has only a label, description and order"));
  }
  return Ok();
}

Status ValidateAppParameterContract(const std::optional<AppParameterContract>& contract) {
  using namespace appparams_impl;
  if (!contract) return Ok();
  if (!ValidText(contract->Version, 64, true) || contract->Properties.size() > kMaxAppParameters) {
    return Fail(Error("App parameter contract is invalid"));
  }
  for (const auto& [name, p] : contract->Properties) {
    if (!ValidEntityID(name) || !ValidText(p.Label, 80, true)) return Fail(Error("App parameter name is invalid"));
    if (!ValidText(p.Description, 500, false) || p.Order < 0) {
      return Fail(Error("invalid App parameter presentation"));
    }
    if (p.IsInput()) {
      if (auto st = validateAppInputField(p); !st) return Fail(Errorf("App parameter %q: %w", name, st.error()));
      continue;
    }
    if (auto st = ValidateScalarParameter(scalarOf(p), kAppScalarLimits); !st) {
      return Fail(Errorf("App parameter: %w", st.error()));
    }
    if (p.Default) {
      if (auto st = ValidateScalarParameterValue(scalarOf(p), kAppScalarLimits, *p.Default); !st) {
        return Fail(Errorf("invalid App parameter default: %w", st.error()));
      }
    }
  }
  std::set<std::string_view> required;
  for (const std::string& name : contract->Required) {
    if (!contract->Properties.contains(name) || !required.insert(name).second) {
      return Fail(Error("App required parameter is invalid"));
    }
  }
  return Ok();
}

Status ValidateAppParameterSnapshot(std::string_view version, const std::optional<AppParameterValues>& values) {
  const size_t count = values ? values->size() : 0;
  if (!ValidText(version, 64, false) || count > kMaxAppParameters) {
    return Fail(Error("App parameter snapshot is invalid"));
  }
  if (count > 0 && version.empty()) return Fail(Error("App parameter snapshot requires its contract version"));
  auto encoded = EncodeCanonical(values);
  if (!encoded || encoded->size() > kMaxAppParameterSnapshotBytes) {
    return Fail(Error("App parameter snapshot exceeds its data limit"));
  }
  if (!values) return Ok();
  auto back = readBackJSON(appparams_impl::objectOf(*values));
  if (!back) return Fail(back.error());
  for (const json::Member& m : back->Members()) {
    const json::Value* value = &m.value;
    if (!ValidEntityID(m.key)) return Fail(Error("App parameter snapshot has an invalid name"));
    switch (value->kind()) {
      case json::Value::Kind::kString:
        if (!ValidText(value->Text(), kMaxAppParameterTextBytes, false)) {
          return Fail(Error("App parameter value is too long"));
        }
        break;
      case json::Value::Kind::kBool:
      case json::Value::Kind::kNumber:
        break;
      case json::Value::Kind::kObject:
        if (AppInputValue(*value).Valid) break;
        [[fallthrough]];
      default:
        return Fail(Error("App parameter values must be text, numbers, booleans or a chosen folder or file"));
    }
  }
  return Ok();
}

Status validateAppParameters(const std::optional<AppParameterContract>& contract, std::string_view version,
                             const std::optional<AppParameterValues>& values, bool enforceRequired) {
  using namespace appparams_impl;
  QUILLOMAR_TRY(ValidateAppParameterSnapshot(version, values));
  QUILLOMAR_TRY(ValidateAppParameterContract(contract));
  const bool hasValues = values && !values->empty();
  if (!contract) {
    if (!hasValues && version.empty()) return Ok();
    return Fail(Error("App has no business parameter contract"));
  }
  if (version != contract->Version) return Fail(Error("App parameter contract has changed"));
  const AppParameterValues empty;
  const AppParameterValues& given = values ? *values : empty;
  const json::Value instance = normalizedJSONValue(objectOf(given));
  if (auto st = jsonschema::ValidateJSONSchemaInstance(contractSchema(*contract, enforceRequired), instance); !st) {
    return Fail(Errorf("App parameters: %w", st.error()));
  }
  for (const auto& [name, value] : given) {
    auto p = contract->Properties.find(name);
    if (p == contract->Properties.end()) continue;
    if (p->second.IsInput()) {
      if (!AppInputValue(normalizedInputValue(value)).Valid) {
        return Failf("App parameter %q needs a %s inside the Doveza", name, p->second.Type);
      }
    } else if (p->second.Format == "date") {
      if (!value.IsString() || !validScalarParameterDate(value.Text())) {
        return Fail(Error("App date parameter must be an explicit date"));
      }
    }
  }
  return Ok();
}

Status ValidateAppParameters(const std::optional<AppParameterContract>& contract, std::string_view version,
                             const std::optional<AppParameterValues>& values) {
  return validateAppParameters(contract, version, values, true);
}

Status ValidateAppParameterPreparation(const std::optional<AppParameterContract>& contract, std::string_view version,
                                       const std::optional<AppParameterValues>& values) {
  return validateAppParameters(contract, version, values, false);
}

Result<std::string> AppParametersDigest(std::string_view version, const std::optional<AppParameterValues>& values) {
  return DigestJSONValue(AppParameterSnapshot{std::string(version), values});
}

std::vector<std::string> AppInputKeys(const std::optional<AppParameterContract>& contract) {
  std::vector<std::pair<int64_t, std::string>> inputs;
  if (contract) {
    for (const auto& [name, p] : contract->Properties) {
      if (p.IsInput()) inputs.emplace_back(p.Order, name);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  std::vector<std::string> names;
  names.reserve(inputs.size());
  for (auto& entry : inputs) names.push_back(std::move(entry.second));
  return names;
}

bool validInputShape(std::string_view reference, std::string_view path) {
  if (path.size() > kMaxAppParameterTextBytes) return false;
  if (!reference.empty()) {
    if (!ValidEntityID(reference)) return false;
    return path.empty() || ValidDeliveryFilePath(path);
  }
  return path == "." || ValidDeliveryFilePath(path);
}

AppInputRead AppInputValue(const json::Value& value) {
  if (!value.IsObject()) return {};
  const json::Value* path = nullptr;
  const json::Value* reference = nullptr;
  for (const json::Member& m : value.Members()) {
    if (m.key == "path") {
      path = &m.value;
    } else if (m.key == "reference") {
      reference = &m.value;
    } else {
      return {};
    }
  }
  if (!path || !path->IsString() || (reference && !reference->IsString())) return {};
  AppInputRead out{reference ? reference->Text() : std::string(), path->Text(), false};
  out.Valid = validInputShape(out.Reference, out.Path);
  return out;
}

AppInputRead AppInputValue(const AppInput& value) {
  return {value.Reference, value.Path, validInputShape(value.Reference, value.Path)};
}

json::Value normalizedInputValue(const json::Value& value) {
  if (value.IsObject()) return value;
  return normalizedJSONValue(value);
}

json::Value normalizedInputValue(const AppInput& value) {
  json::Value v = json::Value::Object();
  if (!value.Reference.empty()) v.Add("reference", json::Value::String(value.Reference));
  v.Add("path", json::Value::String(value.Path));
  return v;
}

std::optional<std::string> ResolveAppInput(std::string_view reference, std::string_view path,
                                           std::string_view type, const AppInputRange& range) {
  if (!validInputShape(reference, path) || (type != "folder" && type != "file")) return std::nullopt;
  if (range.Doveza) {
    if (!reference.empty() || (type == "file" && path == ".")) return std::nullopt;
    return std::string(path);
  }
  if (reference.empty()) return std::nullopt;
  auto entry = std::find_if(range.References.begin(), range.References.end(),
                            [&](const ScopeRef& r) { return r.ID == reference; });
  if (entry == range.References.end() || entry->Ref.empty()) return std::nullopt;
  const std::string cleaned = platform::CleanPath(entry->Ref);
  if (cleaned != "." && !ValidDeliveryFilePath(cleaned)) return std::nullopt;
  if (entry->Kind == "folder") {
    if (!path.empty()) return platform::JoinPath(cleaned, path);
    if (type == "folder") return cleaned;
    return std::nullopt;
  }
  if (entry->Kind == "file" && path.empty() && type == "file" && cleaned != ".") return cleaned;
  return std::nullopt;
}

AppInputScopes AppInputs(const std::optional<AppParameterContract>& contract,
                         const std::optional<AppParameterValues>& values, const AppInputRange& range) {
  AppInputScopes out;
  if (!contract || !values) return out;
  for (const std::string& name : AppInputKeys(contract)) {
    auto value = values->find(name);
    if (value == values->end() || value->second.IsNull()) continue;
    const AppParameter& p = contract->Properties.at(name);
    const AppInputRead input = AppInputValue(normalizedInputValue(value->second));
    std::optional<std::string> resolved;
    if (input.Valid) resolved = ResolveAppInput(input.Reference, input.Path, p.Type, range);
    if (resolved) {
      out.Scopes.push_back(ScopeRef{name, p.Type, *resolved, p.Label, ""});
    } else {
      out.Unresolved.push_back(name);
    }
  }
  return out;
}

std::optional<AppParameterSnapshot> WithoutFolderPathInputs(const std::optional<AppParameterSnapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  AppParameterSnapshot out{snapshot->ContractVersion, AppParameterValues{}};
  if (snapshot->Values) {
    for (const auto& [name, value] : *snapshot->Values) {
      const AppInputRead input = AppInputValue(value);
      if (input.Valid && input.Reference.empty()) continue;
      out.Values->emplace(name, value);
    }
  }
  return out;
}

void RemapAppInputReferences(std::vector<DeliveryObject>& objects, const std::map<std::string, std::string>& mapping) {
  for (DeliveryObject& o : objects) {
    if (!appparams_impl::hasParameterValues(o)) continue;
    for (auto& [name, value] : *o.Parameters->Values) {
      const AppInputRead input = AppInputValue(value);
      if (!input.Valid || input.Reference.empty()) continue;
      auto to = mapping.find(input.Reference);
      if (to == mapping.end()) continue;
      value = normalizedInputValue(AppInput{to->second, input.Path});
    }
  }
}

Status validatePresetInputs(const std::vector<DeliveryObject>& objects) {
  const std::set<std::string> ids = appparams_impl::referableIDs(objects);
  for (const DeliveryObject& o : objects) {
    if (!appparams_impl::hasParameterValues(o)) continue;
    for (const auto& [name, value] : *o.Parameters->Values) {
      const AppInputRead input = AppInputValue(value);
      if (input.Valid && !input.Reference.empty() && !ids.contains(input.Reference)) {
        return Failf("%s: input %s chooses a reference that isn't in this preset; choose it again", o.Title, name);
      }
    }
  }
  return Ok();
}

void DropUnkeptInputs(std::vector<DeliveryObject>& objects) {
  const std::set<std::string> ids = appparams_impl::referableIDs(objects);
  for (DeliveryObject& o : objects) {
    if (!appparams_impl::hasParameterValues(o)) continue;
    std::erase_if(*o.Parameters->Values, [&](const auto& entry) {
      const AppInputRead input = AppInputValue(entry.second);
      return input.Valid && !input.Reference.empty() && !ids.contains(input.Reference);
    });
  }
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppParameter)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppParameterContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppParameterSnapshot)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppInput)

}  // namespace quillomar::portable
