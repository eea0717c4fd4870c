#include <cstdlib>
#include <string>

#include "platform/windowshell/hosts/hosts.h"

namespace quillomar::windowshell {

namespace choose_cpp {
bool Set(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  for (const char* p = v; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return true;
  }
  return false;
}
}  // namespace choose_cpp

HostKind ChooseHost() {
  const char* shell = std::getenv("QUILLOMAR_SHELL");
  if (shell && std::string(shell) == "browser") return HostKind::kBrowser;
  if (choose_cpp::Set("DISPLAY") || choose_cpp::Set("WAYLAND_DISPLAY")) return HostKind::kDesktop;
  return HostKind::kBrowser;
}

Result<std::unique_ptr<App>> NewApp(AppOptions options) {
  if (ChooseHost() == HostKind::kDesktop) return NewDesktopApp(std::move(options));
  return NewBrowserApp(std::move(options));
}

std::string ReplyStatementToFrame(std::string_view statement) {
  constexpr std::string_view kPrefix = "window._quillomarHostReply?.(";
  if (!statement.starts_with(kPrefix) || !statement.ends_with(")")) return {};
  std::string out = "[";
  out += statement.substr(kPrefix.size(), statement.size() - kPrefix.size() - 1);
  out += "]";
  return out;
}

}  // namespace quillomar::windowshell
