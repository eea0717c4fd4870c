// Integrated proxy sign-in: a provider starts a session for a scheme ("Negotiate", "NTLM") and a proxy host; the
// session answers the proxy's challenge tokens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace quillomar::netproxy {

using Bytes = std::vector<unsigned char>;

class authSession {
 public:
  virtual ~authSession() = default;
  // The answer to a challenge token (empty: the exchange is complete).
  virtual Result<Bytes> next(const Bytes& challenge) = 0;
  virtual void close() = 0;
};

class integratedAuth {
 public:
  virtual ~integratedAuth() = default;
  struct Started {
    std::unique_ptr<authSession> session;
    Bytes first;
  };
  virtual Result<Started> start(const std::string& scheme, const std::string& proxyHost) = 0;
};

// The platform provider: Negotiate over GSS-API with the user's Kerberos tickets; NTLM is refused.
std::shared_ptr<integratedAuth> NewPlatformAuth();

}  // namespace quillomar::netproxy
