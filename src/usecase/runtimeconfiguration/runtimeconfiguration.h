// What one run of a Data & skills item receives from its runtime settings: Compose overlays the per-use overrides on
// the declaration, Resolve replaces secret references by this device's secrets and keeps the names to remove from
// the environment, Encode writes the runtime configuration envelope for the runtime helper program, and
// ApplyEnvironment applies a resolved result to an environment. All pure functions.
//
// Envelope: the JSON of Resolved, compact, object keys in ascending byte order, "<", ">" and "&" (and U+2028,
// U+2029) escaped, `omittedEnvironment` null when nothing is omitted; at most 65536 bytes:
//   {"environment":{"A":"1"},"files":{"/etc/x.conf":"..."},"omittedEnvironment":null}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/runtimeconfig.h"
#include "core/base/result.h"

namespace quillomar::runtimeconfiguration {

inline constexpr size_t kMaxEnvelopeBytes = 65536;
inline constexpr size_t kMaxSecretEnvironmentNames = 64;

using ValueMap = std::map<std::string, portable::RuntimeValue>;

struct Composed {
  std::optional<ValueMap> environment;  // absent when neither the declaration nor the overrides hold a variable
  std::optional<ValueMap> files;
};

struct Resolved {
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> files;
  std::vector<std::string> omittedEnvironment;

  // Deletes every omitted name, then sets every resolved variable.
  void ApplyEnvironment(std::map<std::string, std::string>& env) const;
};

Result<Composed> Compose(const std::optional<portable::RuntimeConfiguration>& declaration,
                         const ValueMap& environmentOverrides, const ValueMap& fileOverrides);
Result<Resolved> Resolve(const ValueMap& environment, const ValueMap& files,
                         const std::vector<std::string>& approvedSecrets,
                         const std::map<std::string, std::string>& availableSecrets);
Result<std::string> Encode(const std::map<std::string, std::string>& environment,
                           const std::map<std::string, std::string>& files,
                           const std::vector<std::string>& omittedEnvironment);
// Trims, checks (A-Z, "_", digits after the first position, 1 to 128 bytes, no "QUILLOMAR_" prefix), drops repeats
// and sorts; at most 64 names.
Result<std::vector<std::string>> NormalizeSecretEnvironmentNames(const std::vector<std::string>& names);

}  // namespace quillomar::runtimeconfiguration
