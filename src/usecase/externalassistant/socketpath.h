// Where the running program and the "mcp" mode meet: the outside-assistant socket, derived from the local home alone
// so that both sides find it without configuration.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::externalassistant {

// The longest socket path used as it is; longer ones move to the temporary directory.
inline constexpr size_t kMaxSocketPathBytes = 100;

// "<home>/run/assistants.sock" when that is at most 100 bytes; otherwise "<16 hex digits of the SHA-256 of the
// cleaned home>.sock" in "quillomar-<uid>" under the system temporary directory ($TMPDIR, else /tmp).
std::string SocketPath(std::string_view localHome);

// Serves one MCP session on standard input and output and relays it to the running program through the socket.
// The relay is not part of this build yet: it fails with "outside-assistant bridge is not available".
Status RunBridge(const Context& ctx, std::string_view socketPath, std::string_view version);

}  // namespace quillomar::externalassistant
