// The names under which one build presents itself. Production, staging and development builds differ in every name
// that could let two of them meet: home directory, URL scheme, single-instance identity.
#pragma once

#include <string>
#include <string_view>

namespace quillomar::deployment {

struct DeploymentRecord {
  std::string ProductName;
  std::string AppID;
  std::string HomeDirName;
  std::string URLScheme;
  std::string SingleInstanceID;
  std::string Environment;
};

// The record of a build flavour: exactly "staging" or "dev" select those variants, anything else is production.
DeploymentRecord RecordForFlavor(std::string_view flavor);

// The record of this build (flavour fixed at build time by QUILLOMAR_BUILD_FLAVOR), a fresh copy on every call.
DeploymentRecord Current();

}  // namespace quillomar::deployment
