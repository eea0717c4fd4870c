// Negotiate (SPNEGO) sign-in with the user's Kerberos ticket cache, through GSS-API: the client side of one
// exchange with the service "HTTP@host".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillomar::platform::negotiate {

using Bytes = std::vector<unsigned char>;

class Client {
 public:
  virtual ~Client() = default;
  // Feeds the server's token (empty for the first step) and answers the token to send (empty when complete).
  virtual Result<Bytes> Step(const Bytes& in) = 0;
};

// Acquires the user's default credentials and starts a context for "HTTP@" + host.
Result<std::unique_ptr<Client>> Start(const std::string& host);

}  // namespace quillomar::platform::negotiate
