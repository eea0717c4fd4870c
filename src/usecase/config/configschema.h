// Configuration schemas: forms of settings for the front end (sections of typed fields with labels, options,
// defaults, validation rules, visibility conditions and bindings) and the rules a settings object must meet.
// ConfigManager registers schemas and validates settings objects against them; the binding helpers pull out the
// settings of one bound group.
//
// Thread-safety: ConfigManager may be used from any thread; registration takes the write lock, lookups the read
// lock, and validation runs outside the lock on the schema returned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::configservice {

struct SelectOption {
  std::string value;
  std::string label;
};

struct Validation {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<int64_t> minLength;
  std::optional<int64_t> maxLength;
  std::string pattern;
  std::string customFunc;  // the name of a registered validator
};

// Evaluated by the front end only.
struct Conditional {
  std::string field;
  std::string op;  // JSON "operator"
  json::Value value;
  std::vector<Conditional> conditions;
  std::shared_ptr<Conditional> condition;
  bool caseInsensitive = false;
};

struct ConfigField {
  std::string name;
  std::string label;
  std::string type;  // ConfigFieldType
  std::string description;
  bool required = false;
  std::string renderVariant;
  bool maskable = false;
  json::Value defaultValue;  // null: none
  std::string placeholder;
  std::vector<SelectOption> options;
  bool allowCustomValue = false;
  std::optional<Validation> validation;
  std::optional<Conditional> conditional;
  bool multiple = false;
  std::string accept;
  std::vector<ConfigField> objectFields;
  std::string addButtonLabel;
  std::string itemLabel;
};

struct ConfigBinding {
  std::string bindingKey;
  std::string prefix;
};

struct ConfigSection {
  std::string id;
  std::string title;
  std::string description;
  std::string icon;
  std::vector<ConfigField> fields;
  std::optional<ConfigBinding> binding;
  bool collapsible = false;
  bool collapsed = false;
};

struct ConfigSchema {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::vector<ConfigSection> sections;
};

// JSON forms, keys as the front end reads them; optional keys are left out when empty.
void ToJSON(json::Writer& w, const SelectOption& v);
void ToJSON(json::Writer& w, const Validation& v);
void ToJSON(json::Writer& w, const Conditional& v);
void ToJSON(json::Writer& w, const ConfigField& v);
void ToJSON(json::Writer& w, const ConfigBinding& v);
void ToJSON(json::Writer& w, const ConfigSection& v);
void ToJSON(json::Writer& w, const ConfigSchema& v);
Status FromJSON(const json::Value& v, SelectOption& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, Validation& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, Conditional& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ConfigField& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ConfigBinding& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ConfigSection& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ConfigSchema& out, const json::DecodeOptions& o);

// A settings object: a JSON object decoded into a map from key to value.
using Settings = std::map<std::string, json::Value>;

using CustomValidator = std::function<Status(const json::Value& value, const ConfigField& field)>;

// What a provider type's settings source offers.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual ConfigSchema GetConfigSchema() = 0;
  virtual Settings GetDefaultConfig() = 0;
  virtual Status ValidateConfig(const Settings& config) = 0;
};

class ConfigManager {
 public:
  Status RegisterSchema(const ConfigSchema& schema);
  // Adds the validator a field's `customFunc` names.
  void RegisterValidator(const std::string& name, CustomValidator validator);
  Result<ConfigSchema> GetSchema(const std::string& id) const;
  // The first failure of the settings against the schema's fields, in section and field order.
  Status ValidateConfig(const std::string& schemaID, const Settings& config) const;

 private:
  Status ValidateValue(const json::Value& value, const ConfigField& field) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ConfigSchema>> schemas_;
  std::map<std::string, CustomValidator> validators_;
};

std::unique_ptr<ConfigManager> NewConfigManager();

// The sections whose binding has exactly the key, in schema order: "schema is required", "binding key not found: %s".
Result<std::vector<ConfigSection>> GetSectionsByBindingKey(const ConfigSchema* schema, const std::string& bindingKey);
Result<std::vector<ConfigField>> GetFieldsByBindingKey(const ConfigSchema* schema, const std::string& bindingKey);
// The present keys of those fields with their values.
Result<Settings> GetConfigByBindingKey(const ConfigSchema* schema, const Settings& config,
                                       const std::string& bindingKey);
// As GetConfigByBindingKey, section by section, with each section's binding prefix taken off the names; a stripped
// name "enabled" and blank names are skipped.
Result<Settings> GetPrefixStrippedRuntimeConfigForBinding(const ConfigSchema* schema, const Settings& config,
                                                          const std::string& bindingKey);

}  // namespace quillomar::configservice
