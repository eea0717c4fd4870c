// A SOCKS5 client (RFC 1928) with user name and password sign-in (RFC 1929): CONNECT to a host name or address
// over an already connected socket to the proxy; the target name is resolved by the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::netproxy {

Status Socks5Connect(const Context& ctx, int fd, const std::string& host, uint16_t port,
                     const std::optional<std::pair<std::string, std::string>>& userPassword);

}  // namespace quillomar::netproxy
