#include "usecase/config/configschema.h"

#include <re2/re2.h>

#include <cmath>
#include <mutex>

#include "core/base/utf8.h"

namespace quillomar::configservice {
namespace configschema_impl {

// The type name a decoded JSON value shows in messages.
std::string TypeName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return "bool";
    case json::Value::Kind::kNumber:
      return "float64";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kArray:
      return "[]interface {}";
    case json::Value::Kind::kObject:
      return "map[string]interface {}";
  }
  return "unknown";
}

Status CheckType(const json::Value& value, const ConfigField& field) {
  if (value.IsNull()) return Ok();
  const std::string& t = field.type;
  if (t == "string" || t == "password" || t == "textarea") {
    if (!value.IsString()) return Failf("expected string, got %s", TypeName(value));
  } else if (t == "select" || t == "slider") {
    if (!value.IsString()) return Failf("expected string for %s field, got %s", t, TypeName(value));
  } else if (t == "number") {
    if (value.IsString()) return Failf("expected number, got string: %s", value.Text());
    if (!value.IsNumber()) return Failf("expected number, got %s", TypeName(value));
  } else if (t == "boolean") {
    if (!value.IsBool()) return Failf("expected boolean, got %s", TypeName(value));
  } else if (t == "object") {
    if (!value.IsObject()) return Failf("expected object, got %s", TypeName(value));
  } else if (t == "array" || t == "array-object") {
    if (!value.IsArray()) return Failf("expected array, got %s", TypeName(value));
  } else if (t == "id-value-array") {
    if (!value.IsArray()) return Failf("expected array, got %s", TypeName(value));
    const auto& items = value.Items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsObject()) return Failf("expected object at index %d, got %s", i, TypeName(items[i]));
      const json::Value* id = items[i].Find("id");
      if (id == nullptr || !id->IsString() || id->Text().empty()) {
        return Failf("expected non-empty string id at index %d", i);
      }
      const json::Value* val = items[i].Find("value");
      if (val == nullptr || !val->IsString() || val->Text().empty()) {
        return Failf("expected non-empty string value at index %d", i);
      }
    }
  }
  return Ok();
}

void WriteConditional(json::Writer& w, const Conditional& v);

}  // namespace configschema_impl

// ---- JSON ----

void ToJSON(json::Writer& w, const SelectOption& v) {
  w.BeginObject();
  w.Field("value", v.value);
  w.Field("label", v.label);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Validation& v) {
  w.BeginObject();
  w.FieldOmitEmpty("min", v.min);
  w.FieldOmitEmpty("max", v.max);
  w.FieldOmitEmpty("minLength", v.minLength);
  w.FieldOmitEmpty("maxLength", v.maxLength);
  w.FieldOmitEmpty("pattern", v.pattern);
  w.FieldOmitEmpty("customFunc", v.customFunc);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Conditional& v) {
  w.BeginObject();
  w.FieldOmitEmpty("field", v.field);
  w.Field("operator", v.op);
  w.FieldOmitEmpty("value", v.value);
  w.FieldOmitEmpty("conditions", v.conditions);
  w.FieldOmitEmpty("condition", v.condition);
  w.FieldOmitEmpty("caseInsensitive", v.caseInsensitive);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ConfigField& v) {
  w.BeginObject();
  w.Field("name", v.name);
  w.Field("label", v.label);
  w.Field("type", v.type);
  w.FieldOmitEmpty("description", v.description);
  w.Field("required", v.required);
  w.FieldOmitEmpty("renderVariant", v.renderVariant);
  w.FieldOmitEmpty("maskable", v.maskable);
  w.FieldOmitEmpty("defaultValue", v.defaultValue);
  w.FieldOmitEmpty("placeholder", v.placeholder);
  w.FieldOmitEmpty("options", v.options);
  w.FieldOmitEmpty("allowCustomValue", v.allowCustomValue);
  w.FieldOmitEmpty("validation", v.validation);
  w.FieldOmitEmpty("conditional", v.conditional);
  w.FieldOmitEmpty("multiple", v.multiple);
  w.FieldOmitEmpty("accept", v.accept);
  w.FieldOmitEmpty("objectFields", v.objectFields);
  w.FieldOmitEmpty("addButtonLabel", v.addButtonLabel);
  w.FieldOmitEmpty("itemLabel", v.itemLabel);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ConfigBinding& v) {
  w.BeginObject();
  w.Field("bindingKey", v.bindingKey);
  w.FieldOmitEmpty("prefix", v.prefix);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ConfigSection& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("title", v.title);
  w.FieldOmitEmpty("description", v.description);
  w.FieldOmitEmpty("icon", v.icon);
  w.Field("fields", v.fields);
  w.FieldOmitEmpty("binding", v.binding);
  w.FieldOmitEmpty("collapsible", v.collapsible);
  w.FieldOmitEmpty("collapsed", v.collapsed);
  w.EndObject();
}

void ToJSON(json::Writer& w, const ConfigSchema& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("name", v.name);
  w.FieldOmitEmpty("description", v.description);
  w.Field("version", v.version);
  w.Field("sections", v.sections);
  w.EndObject();
}

Status FromJSON(const json::Value& v, SelectOption& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("value", &out.value).Field("label", &out.label).Finish();
}

Status FromJSON(const json::Value& v, Validation& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("min", &out.min)
      .Field("max", &out.max)
      .Field("minLength", &out.minLength)
      .Field("maxLength", &out.maxLength)
      .Field("pattern", &out.pattern)
      .Field("customFunc", &out.customFunc)
      .Finish();
}

Status FromJSON(const json::Value& v, Conditional& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("field", &out.field)
      .Field("operator", &out.op)
      .Field("value", &out.value)
      .Field("conditions", &out.conditions)
      .Field("condition", &out.condition)
      .Field("caseInsensitive", &out.caseInsensitive)
      .Finish();
}

Status FromJSON(const json::Value& v, ConfigField& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("name", &out.name)
      .Field("label", &out.label)
      .Field("type", &out.type)
      .Field("description", &out.description)
      .Field("required", &out.required)
      .Field("renderVariant", &out.renderVariant)
      .Field("maskable", &out.maskable)
      .Field("defaultValue", &out.defaultValue)
      .Field("placeholder", &out.placeholder)
      .Field("options", &out.options)
      .Field("allowCustomValue", &out.allowCustomValue)
      .Field("validation", &out.validation)
      .Field("conditional", &out.conditional)
      .Field("multiple", &out.multiple)
      .Field("accept", &out.accept)
      .Field("objectFields", &out.objectFields)
      .Field("addButtonLabel", &out.addButtonLabel)
      .Field("itemLabel", &out.itemLabel)
      .Finish();
}

Status FromJSON(const json::Value& v, ConfigBinding& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("bindingKey", &out.bindingKey).Field("prefix", &out.prefix).Finish();
}

Status FromJSON(const json::Value& v, ConfigSection& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &out.id)
      .Field("title", &out.title)
      .Field("description", &out.description)
      .Field("icon", &out.icon)
      .Field("fields", &out.fields)
      .Field("binding", &out.binding)
      .Field("collapsible", &out.collapsible)
      .Field("collapsed", &out.collapsed)
      .Finish();
}

Status FromJSON(const json::Value& v, ConfigSchema& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("id", &out.id)
      .Field("name", &out.name)
      .Field("description", &out.description)
      .Field("version", &out.version)
      .Field("sections", &out.sections)
      .Finish();
}

// ---- manager ----

std::unique_ptr<ConfigManager> NewConfigManager() { return std::make_unique<ConfigManager>(); }

Status ConfigManager::RegisterSchema(const ConfigSchema& schema) {
  if (schema.id.empty()) return Fail(Error("schema ID is required"));
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (schemas_.count(schema.id) != 0) return Failf("schema with ID '%s' already registered", schema.id);
  schemas_.emplace(schema.id, std::make_shared<const ConfigSchema>(schema));
  return Ok();
}

void ConfigManager::RegisterValidator(const std::string& name, CustomValidator validator) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  validators_[name] = std::move(validator);
}

Result<ConfigSchema> ConfigManager::GetSchema(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = schemas_.find(id);
  if (it == schemas_.end()) return Failf("schema not found: %s", id);
  return *it->second;
}

Status ConfigManager::ValidateConfig(const std::string& schemaID, const Settings& config) const {
  std::shared_ptr<const ConfigSchema> schema;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = schemas_.find(schemaID);
    if (it == schemas_.end()) return Failf("schema not found: %s", schemaID);
    schema = it->second;
  }
  for (const ConfigSection& section : schema->sections) {
    for (const ConfigField& field : section.fields) {
      auto it = config.find(field.name);
      if (it == config.end()) {
        if (field.required) return Failf("Field '%s' is required", field.name);
        continue;
      }
      if (auto st = ValidateValue(it->second, field); !st) {
        return Failf("validation failed for field %s: %w", field.name, st.error());
      }
    }
  }
  return Ok();
}

Status ConfigManager::ValidateValue(const json::Value& value, const ConfigField& field) const {
  QUILLOMAR_TRY(configschema_impl::CheckType(value, field));
  if ((field.type == "select" || field.type == "slider") && !field.options.empty() && value.IsString()) {
    bool found = false;
    for (const SelectOption& o : field.options) found = found || o.value == value.Text();
    if (!found) return Failf("invalid option: %s", value.Text());
  }
  if (!field.validation) return Ok();
  const Validation& rules = *field.validation;
  if (value.IsString()) {
    const int64_t length = static_cast<int64_t>(RuneCount(value.Text()));
    if (rules.minLength && length < *rules.minLength) {
      return Failf("length must be at least %d characters", *rules.minLength);
    }
    if (rules.maxLength && length > *rules.maxLength) {
      return Failf("length must be at most %d characters", *rules.maxLength);
    }
    if (!rules.pattern.empty()) {
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(rules.pattern, options);
      if (!re.ok()) return Failf("invalid pattern: %w", Error(re.error()));
      if (!RE2::PartialMatch(value.Text(), re)) return Failf("value does not match pattern %s", rules.pattern);
    }
  } else if (value.IsNumber()) {
    auto number = value.ToDouble();
    if (number) {
      if (rules.min && *number < *rules.min) return Failf("value must be at least %.0f", *rules.min);
      if (rules.max && *number > *rules.max) return Failf("value must be at most %.0f", *rules.max);
    }
  } else if (value.IsArray()) {
    const int64_t n = static_cast<int64_t>(value.Items().size());
    if (rules.minLength && n < *rules.minLength) return Failf("array must contain at least %d items", *rules.minLength);
    if (rules.maxLength && n > *rules.maxLength) return Failf("array must contain at most %d items", *rules.maxLength);
  }
  if (!rules.customFunc.empty()) {
    CustomValidator validator;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = validators_.find(rules.customFunc);
      if (it != validators_.end()) validator = it->second;
    }
    if (validator) return validator(value, field);
  }
  return Ok();
}

// ---- bindings ----

Result<std::vector<ConfigSection>> GetSectionsByBindingKey(const ConfigSchema* schema, const std::string& bindingKey) {
  if (schema == nullptr) return Fail(Error("schema is required"));
  std::vector<ConfigSection> out;
  for (const ConfigSection& s : schema->sections) {
    if (s.binding && s.binding->bindingKey == bindingKey) out.push_back(s);
  }
  if (out.empty()) return Failf("binding key not found: %s", bindingKey);
  return out;
}

Result<std::vector<ConfigField>> GetFieldsByBindingKey(const ConfigSchema* schema, const std::string& bindingKey) {
  auto sections = GetSectionsByBindingKey(schema, bindingKey);
  if (!sections) return Fail(sections.error());
  std::vector<ConfigField> out;
  for (const ConfigSection& s : *sections) out.insert(out.end(), s.fields.begin(), s.fields.end());
  return out;
}

Result<Settings> GetConfigByBindingKey(const ConfigSchema* schema, const Settings& config,
                                       const std::string& bindingKey) {
  auto fields = GetFieldsByBindingKey(schema, bindingKey);
  if (!fields) return Fail(fields.error());
  Settings out;
  for (const ConfigField& f : *fields) {
    if (auto it = config.find(f.name); it != config.end()) out[f.name] = it->second;
  }
  return out;
}

Result<Settings> GetPrefixStrippedRuntimeConfigForBinding(const ConfigSchema* schema, const Settings& config,
                                                          const std::string& bindingKey) {
  auto sections = GetSectionsByBindingKey(schema, bindingKey);
  if (!sections) return Fail(sections.error());
  Settings out;
  for (const ConfigSection& s : *sections) {
    const std::string prefix = s.binding ? s.binding->prefix : std::string();
    for (const ConfigField& f : s.fields) {
      auto it = config.find(f.name);
      if (it == config.end()) continue;
      std::string name = f.name;
      if (!prefix.empty() && name.rfind(prefix, 0) == 0) {
        name = name.substr(prefix.size());
        if (name == "enabled") continue;
      }
      if (TrimSpace(name).empty()) continue;
      out[name] = it->second;
    }
  }
  return out;
}

}  // namespace quillomar::configservice
