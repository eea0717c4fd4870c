// The hypervisor feature command and the removal of install-folder caches, as far as they exist on Linux: the
// feature is Windows's own, so its state here is always "not_windows".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"

namespace quillomar::windowshypervisor {

inline constexpr std::string_view kUsage = "usage: windows-hypervisor check|enable";

class Checker {
 public:
  using Writer = std::function<void(std::string_view)>;
  // Runs the command words after "windows-hypervisor" and returns the exit status: "check" writes the state and a
  // line end and returns 0; "enable" writes the state and returns 1 (nothing can be enabled here);
  // "enable-elevated" returns 1; anything else writes the usage line and returns 2.
  int runCommand(const Context& ctx, const std::vector<std::string>& args, const Writer& out,
                 const std::function<std::string()>& dismPath) const;
};

// Removes the idle runtime homes and the shared image cache of the installation in `exeDir` and returns the texts of
// what was kept. The sandbox runtime keeps no install-folder caches on Linux yet, so nothing is kept.
std::vector<std::string> RemoveInstallCaches(std::string_view exeDir);

}  // namespace quillomar::windowshypervisor
