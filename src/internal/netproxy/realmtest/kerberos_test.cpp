// Negotiate sign-in at a CONNECT proxy, for real: a Kerberos realm with its own KDC on loopback, a user with a
// ticket, and an in-test proxy that accepts the SPNEGO token with its service key.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "core/base/base64.h"
#include "internal/netproxy/dial.h"
#include "internal/netproxy/resolver.h"
#include "internal/netproxy/testserver_test.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillomar::netproxy {
namespace {

constexpr const char* kRealm = "PROXY.QUILLOMAR.TEST";

bool Exists(const char* path) { return access(path, X_OK) == 0; }

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Accepts one SPNEGO token with the service key of the keytab named by KRB5_KTNAME.
bool Accept(const std::string& token) {
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  const OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                 &client, nullptr, &out, nullptr, nullptr, nullptr);
  bool ok = major == GSS_S_COMPLETE;
  if (ok) {
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    gss_display_name(&minor, client, &name, nullptr);
    ok = std::string(static_cast<char*>(name.value), name.length) == std::string("alice@") + kRealm;
    gss_release_buffer(&minor, &name);
  }
  gss_release_buffer(&minor, &out);
  if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
  if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  return ok;
}

TEST(KerberosRealm, NegotiateSignInAtTheProxy) {
  if (!Exists("/usr/sbin/krb5kdc") || !Exists("/usr/sbin/kdb5_util") || !Exists("/usr/sbin/kadmin.local") ||
      !Exists("/usr/bin/kinit")) {
    GTEST_SKIP() << "the Kerberos realm tools are not installed";
  }
  testing::TempDir dir("netproxy-realm");
  const int kdcPort = FreePort();
  {
    std::ofstream conf(dir.Path("krb5.conf"));
    conf << "[libdefaults]\n default_realm = " << kRealm << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
         << " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
         << "[realms]\n " << kRealm << " = {\n  kdc = 127.0.0.1:" << kdcPort << "\n }\n"
         << "[domain_realm]\n localhost = " << kRealm << "\n";
    std::ofstream kdc(dir.Path("kdc.conf"));
    kdc << "[kdcdefaults]\n kdc_ports = " << kdcPort << "\n kdc_tcp_ports = " << kdcPort << "\n"
        << "[realms]\n " << kRealm << " = {\n  database_name = " << dir.Path("principal") << "\n"
        << "  key_stash_file = " << dir.Path("stash") << "\n  acl_file = " << dir.Path("kadm5.acl") << "\n }\n";
  }
  setenv("KRB5_CONFIG", dir.Path("krb5.conf").c_str(), 1);
  setenv("KRB5_KDC_PROFILE", dir.Path("kdc.conf").c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + dir.Path("ccache")).c_str(), 1);
  setenv("KRB5_KTNAME", ("FILE:" + dir.Path("http.keytab")).c_str(), 1);
  const std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(Shell("kdb5_util create -s -r " + std::string(kRealm) + " -P master-pw" + quiet), 0);
  ASSERT_EQ(Shell("kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -pw alice-pw alice'" + quiet), 0);
  ASSERT_EQ(Shell("kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -randkey HTTP/localhost'" + quiet), 0);
  ASSERT_EQ(Shell("kadmin.local -r " + std::string(kRealm) + " -q 'ktadd -k " + dir.Path("http.keytab") +
                " HTTP/localhost'" + quiet),
            0);
  pid_t kdc = 0;
  {
    std::vector<std::string> argv = {"/usr/sbin/krb5kdc", "-n", "-r", kRealm};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&kdc, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  struct KDCStopper {
    pid_t pid;
    ~KDCStopper() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stopper{kdc};
  int kinit = 1;
  for (int i = 0; i < 50 && kinit != 0; ++i) {
    kinit = Shell("echo alice-pw | kinit alice" + quiet);
    if (kinit != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(kinit, 0) << "kinit against the test KDC failed";

  std::atomic<bool> accepted{false};
  testserver::Server proxy([&](int fd) {
    while (true) {
      const std::string head = testserver::ReadHead(fd);
      if (head.empty()) return;
      const std::string auth = testserver::HeaderOf(head, "Proxy-Authorization");
      if (auth.rfind("Negotiate ", 0) == 0) {
        auto token = Base64Decode(auth.substr(10));
        if (token && Accept(*token)) {
          accepted = true;
          testserver::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
          return;
        }
      }
      testserver::SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                              "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    }
  });
  Options o;
  o.getenv = [](std::string_view) { return std::string(); };
  o.environmentOnly = true;  // the platform provider is the default
  auto r = Resolver::New(o);
  DialFunc dial = [](const Context& ctx, const std::string& hp) { return DialTCP(ctx, hp, std::chrono::seconds(5)); };
  auto conn = r->connectTunnel(Context::Background(), dial, *ParseURL("http://localhost:" + std::to_string(proxy.port())),
                               "target.example:443");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(accepted.load());
  EXPECT_EQ(r->rememberedScheme("localhost:" + std::to_string(proxy.port())), "Negotiate");

  // Without a ticket Negotiate cannot start and NTLM is not offered by this platform: a clear refusal.
  setenv("KRB5CCNAME", ("FILE:" + dir.Path("empty-ccache")).c_str(), 1);
  auto r2 = Resolver::New(o);
  auto refused = r2->connectTunnel(Context::Background(), dial,
                                   *ParseURL("http://localhost:" + std::to_string(proxy.port())), "target.example:443");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("the proxy refused the Windows sign-in (NTLM): starting NTLM sign-in: "
                                           "unsupported sign-in scheme \"NTLM\" (proxy offers: Negotiate, NTLM)"),
            std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace quillomar::netproxy
