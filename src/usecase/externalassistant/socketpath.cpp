#include "usecase/externalassistant/socketpath.h"

#include <stdlib.h>
#include <unistd.h>

#include "core/base/sha256.h"
#include "platform/fs.h"

namespace quillomar::externalassistant {

std::string SocketPath(std::string_view localHome) {
  std::string path = platform::JoinPath(platform::JoinPath(localHome, "run"), "assistants.sock");
  if (path.size() <= kMaxSocketPathBytes) return path;
  const std::string name = Sha256Hex(platform::CleanPath(localHome)).substr(0, 16) + ".sock";
  const char* tmp = ::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return platform::JoinPath(platform::JoinPath(base, "quillomar-" + std::to_string(::getuid())), name);
}

Status RunBridge(const Context&, std::string_view, std::string_view) {
  return Fail(Error("outside-assistant bridge is not available"));
}

}  // namespace quillomar::externalassistant
