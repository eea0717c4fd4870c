#include "core/PortableContractLib/model/runtimeconfig.h"

#include <array>

#include "core/PortableContractLib/model/patterns.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace runtimeconfig_impl {

// Directories of the sandbox's system, packages, runtime and work area that configuration files may not touch.
constexpr std::array<std::string_view, 15> kProtectedDirectories = {
    "/bin", "/sbin", "/lib",      "/lib64",    "/usr",      "/etc",      "/proc", "/sys",
    "/dev", "/run",  "/tmp",      "/var",      "/opt",      "/artifact", "/workspace"};

Status validateRuntimeValue(const RuntimeValue& v) {
  if (v.Literal && v.Literal->find('\0') != std::string::npos) {
    return Fail(Error("runtime values cannot contain NUL"));
  }
  if (!v.Secret.empty() && !MatchPattern(Pattern::kEnvironmentName, v.Secret)) {
    return Fail(Error("invalid local secret reference"));
  }
  const int set = (v.Literal ? 1 : 0) + (v.Secret.empty() ? 0 : 1) + (v.Omit ? 1 : 0);
  if (set != 1) return Fail(Error("runtime value must specify exactly one of literal, secret or omit"));
  return Ok();
}

template <class EnvMap, class FileMap, class GetValue>
Status validateRuntimeKeys(const EnvMap& environment, const FileMap& files, GetValue value) {
  if (environment.size() + files.size() > kMaxRuntimeSettings) return Fail(Error("too many runtime settings"));
  for (const auto& [name, entry] : environment) {
    if (!ValidateRuntimeEnvironmentName(name)) return Failf("invalid or reserved environment name %q", name);
    if (auto st = validateRuntimeValue(value(entry)); !st) return Failf("environment %s: %w", name, st.error());
  }
  for (const auto& [path, entry] : files) {
    QUILLOMAR_TRY(ValidateRuntimeConfigurationPath(path));
    if (auto st = validateRuntimeValue(value(entry)); !st) return Failf("configuration file %s: %w", path, st.error());
    // The map is sorted, so every path below this one follows it.
    for (auto it = files.upper_bound(path); it != files.end() && it->first.starts_with(path); ++it) {
      if (it->first.size() > path.size() && it->first[path.size()] == '/') {
        return Fail(Error("configuration file paths overlap"));
      }
    }
  }
  return Ok();
}

template <class T>
Status runtimeBudget(const T& record) {
  auto text = EncodeCanonical(record);
  if (!text) return Fail(text.error());
  if (text->size() > kMaxRuntimeConfigurationBytes) {
    return Fail(Error("runtime configuration exceeds its byte budget"));
  }
  return Ok();
}

}  // namespace runtimeconfig_impl

Status ValidateRuntimeEnvironmentName(std::string_view name) {
  constexpr std::string_view kReserved = "QUILLOMAR_";
  bool reserved = name.size() >= kReserved.size();
  for (size_t i = 0; reserved && i < kReserved.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    reserved = c == kReserved[i];
  }
  if (!MatchPattern(Pattern::kEnvironmentName, name) || reserved) {
    return Fail(Error("invalid or reserved runtime environment name"));
  }
  return Ok();
}

Status ValidateRuntimeConfigurationPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || platform::CleanPath(path) != path ||
      path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) {
    return Fail(Error("configuration destination must be an absolute sandbox file path"));
  }
  for (std::string_view dir : runtimeconfig_impl::kProtectedDirectories) {
    if (path == dir || (path.starts_with(dir) && path[dir.size()] == '/')) {
      return Fail(Error("configuration destination overlaps a protected runtime, system, package or /workspace path"));
    }
  }
  if (path.rfind('/') == 0) return Fail(Error("configuration destination must be inside a sandbox data directory"));
  return Ok();
}

Status ValidateRuntimeConfigurationValues(const RuntimeConfigurationValues& values) {
  using namespace runtimeconfig_impl;
  QUILLOMAR_TRY(validateRuntimeKeys(values.Environment, values.Files, [](const RuntimeValue& v) -> const RuntimeValue& {
    return v;
  }));
  return runtimeBudget(values);
}

Status ValidateRuntimeConfiguration(const std::optional<RuntimeConfiguration>& declaration) {
  using namespace runtimeconfig_impl;
  if (!declaration) return Ok();
  QUILLOMAR_TRY(validateRuntimeKeys(declaration->Environment, declaration->Files,
                                    [](const RuntimeSetting& s) -> const RuntimeValue& { return s.Value; }));
  return runtimeBudget(*declaration);
}

Status ValidateRuntimeConfigurationOverrides(const std::optional<RuntimeConfiguration>& declaration,
                                             const RuntimeConfigurationValues& overrides) {
  QUILLOMAR_TRY(ValidateRuntimeConfiguration(declaration));
  QUILLOMAR_TRY(ValidateRuntimeConfigurationValues(overrides));
  static const RuntimeConfiguration kNone;
  const RuntimeConfiguration& declared = declaration ? *declaration : kNone;
  for (const auto& [name, value] : overrides.Environment) {
    const auto it = declared.Environment.find(name);
    if (it == declared.Environment.end() || !it->second.Overridable) {
      return Failf("runtime setting %q is not overridable", name);
    }
  }
  for (const auto& [path, value] : overrides.Files) {
    const auto it = declared.Files.find(path);
    if (it == declared.Files.end() || !it->second.Overridable) {
      return Failf("runtime setting %q is not overridable", path);
    }
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(RuntimeValue)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(RuntimeSetting)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(RuntimeConfiguration)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(RuntimeConfigurationValues)

}  // namespace quillomar::portable
