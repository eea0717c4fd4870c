#include "usecase/windowshypervisor/hypervisor.h"

namespace quillomar::windowshypervisor {

int Checker::runCommand(const Context&, const std::vector<std::string>& args, const Writer& out,
                        const std::function<std::string()>&) const {
  if (args.size() == 1 && args[0] == "check") {
    out("not_windows\n");
    return 0;
  }
  if (args.size() == 1 && args[0] == "enable") {
    out("not_windows\n");
    return 1;
  }
  if (!args.empty() && args[0] == "enable-elevated") return 1;
  out(std::string(kUsage) + "\n");
  return 2;
}

std::vector<std::string> RemoveInstallCaches(std::string_view) { return {}; }

}  // namespace quillomar::windowshypervisor
