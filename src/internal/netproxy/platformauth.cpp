// The platform's integrated sign-in: Negotiate with the user's Kerberos tickets. Sign-in with the logon password
// (NTLM) has no equivalent here, so a tunnel moves on to the next offered scheme or reports the refusal.
#include "internal/netproxy/auth.h"
#include "internal/netproxy/proxyurl.h"
#include "platform/negotiate/negotiate.h"

namespace quillomar::netproxy {

namespace platformauth {

class negotiateSession final : public authSession {
 public:
  explicit negotiateSession(std::unique_ptr<platform::negotiate::Client> c) : client_(std::move(c)) {}
  Result<Bytes> next(const Bytes& challenge) override {
    if (!client_) return Fail(Error("sign-in session closed"));
    return client_->Step(challenge);
  }
  void close() override { client_.reset(); }

 private:
  std::unique_ptr<platform::negotiate::Client> client_;
};

class platformAuth final : public integratedAuth {
 public:
  Result<Started> start(const std::string& scheme, const std::string& proxyHost) override {
    const std::string s = Lower(scheme);
    if (s != "negotiate") return Failf("unsupported sign-in scheme %q", scheme);
    auto client = platform::negotiate::Start(Lower(proxyHost));
    if (!client) return Fail(client.error());
    auto first = (*client)->Step({});
    if (!first) return Fail(first.error());
    Started out;
    out.first = *first;
    out.session = std::make_unique<negotiateSession>(std::move(*client));
    return out;
  }
};

}  // namespace platformauth

std::shared_ptr<integratedAuth> NewPlatformAuth() { return std::make_shared<platformauth::platformAuth>(); }

}  // namespace quillomar::netproxy
