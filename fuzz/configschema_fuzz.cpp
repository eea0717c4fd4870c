// libFuzzer target for ValidateConfig: a schema and a settings object, both read from the input (first line the
// schema's JSON, the rest the settings), are validated without crashing whatever they hold (patterns included).
#include <cstdint>
#include <string>
#include <string_view>

#include "usecase/config/configschema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto schemaValue = json::Parse(input.substr(0, nl));
  auto settingsValue = json::Parse(input.substr(nl + 1));
  if (!schemaValue || !settingsValue || !settingsValue->IsObject()) return 0;
  configservice::ConfigSchema schema;
  if (!json::Decode(*schemaValue, schema)) return 0;
  schema.id = "fuzz";
  configservice::Settings settings;
  for (const auto& m : settingsValue->Members()) settings[m.key] = m.value;
  configservice::ConfigManager manager;
  if (!manager.RegisterSchema(schema)) return 0;
  (void)manager.ValidateConfig("fuzz", settings);
  (void)configservice::GetPrefixStrippedRuntimeConfigForBinding(&schema, settings, "b");
  return 0;
}
