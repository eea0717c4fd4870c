// A TLS connection to an https proxy, presented as a plain socket: the TLS session runs on a relay thread between
// the proxy's socket and one end of a socket pair, and the caller gets the other end. The relay ends when either
// side closes.
#pragma once

#include <string>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::netproxy {

// Connects to hostPort, verifies the proxy's certificate for serverName (system trust, or caFile when given) and
// answers the plain end.
Result<int> DialTLSProxy(const Context& ctx, const std::string& hostPort, const std::string& serverName,
                         const std::string& caFile);

}  // namespace quillomar::netproxy
