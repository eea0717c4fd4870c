// The names under which one build presents itself. Three flavours exist (production, staging, development), each with
// its own product name, home directory, URL scheme and single-instance identity, so builds of different flavours
// never share them. The flavour is fixed when the program is built (the CMake cache value QUILLOMAR_FLAVOUR).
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

// The record of a flavour: "staging" and "dev" exactly (case matters, no trimming); anything else is production.
DeploymentRecord ForFlavour(std::string_view flavour);
// The record of this build, a fresh copy on every call.
DeploymentRecord Current();
// The flavour text this build was made with.
std::string_view BuildFlavour();
// Gives the storage layer this build's home directory name. The program calls it first thing at start, before any
// other thread exists.
void InstallHomeDirName();

}  // namespace quillomar::deployment
