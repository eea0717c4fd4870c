// OpenSSL is included here only.
#include "internal/netproxy/tlsdial.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/netproxy/dial.h"

namespace quillomar::netproxy {

namespace tlsdial {

std::string SSLErrorText() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "TLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Writes all of buf through the session on the non-blocking socket, waiting for the socket as TLS asks.
bool WriteAllTLS(SSL* ssl, int raw, const char* buf, int n) {
  while (true) {
    const int w = SSL_write(ssl, buf, n);
    if (w > 0) return true;
    const int err = SSL_get_error(ssl, w);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{raw, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, 30000) <= 0) return false;
  }
}

// The socket to the proxy is non-blocking: a TLS record that carries no data (a session ticket) must not leave the
// relay blocked in a read while the other direction has bytes to send.
void Relay(SSL_CTX* sslCtx, SSL* ssl, int raw, int plain) {
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{raw, POLLIN, 0}, {plain, POLLIN, 0}};
    if (SSL_pending(ssl) == 0 && poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      while (open) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          const int err = SSL_get_error(ssl, n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) open = false;
          break;
        }
        for (int off = 0; off < n;) {
          const ssize_t w = send(plain, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          off += static_cast<int>(w);
        }
      }
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(plain, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAllTLS(ssl, raw, buf, static_cast<int>(n))) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(sslCtx);
  close(raw);
  close(plain);
}

}  // namespace tlsdial

Result<int> DialTLSProxy(const Context& ctx, const std::string& hostPort, const std::string& serverName,
                         const std::string& caFile) {
  auto raw = DialTCP(ctx, hostPort, std::chrono::seconds(30));
  if (!raw) return Fail(raw.error());
  SSL_CTX* sslCtx = SSL_CTX_new(TLS_client_method());
  if (sslCtx == nullptr) {
    close(*raw);
    return Fail(Error("tls: cannot make a TLS context"));
  }
  SSL_CTX_set_min_proto_version(sslCtx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, nullptr);
  const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(sslCtx)
                                    : SSL_CTX_load_verify_locations(sslCtx, caFile.c_str(), nullptr);
  SSL* ssl = loaded == 1 ? SSL_new(sslCtx) : nullptr;
  if (ssl == nullptr) {
    SSL_CTX_free(sslCtx);
    close(*raw);
    return Fail(Error("tls: cannot load trusted certificates"));
  }
  SSL_set_fd(ssl, *raw);
  if (ParseIP(serverName)) {
    // An address is checked against the certificate's IP entries and sent without a server name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  auto watch = ctx.OnCancel([fd = *raw] { shutdown(fd, SHUT_RDWR); });
  if (SSL_connect(ssl) != 1) {
    std::string why = tlsdial::SSLErrorText();
    SSL_free(ssl);
    SSL_CTX_free(sslCtx);
    close(*raw);
    if (auto err = ctx.Err()) return Fail(*err);
    return Failf("tls: %s", why);
  }
  if (!watch.Stop() && ctx.Done()) {
    SSL_free(ssl);
    SSL_CTX_free(sslCtx);
    close(*raw);
    return Fail(*ctx.Err());
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int e = errno;
    SSL_free(ssl);
    SSL_CTX_free(sslCtx);
    close(*raw);
    return Fail(Errorf("tls: %w", ErrnoError(e)));
  }
  fcntl(*raw, F_SETFL, fcntl(*raw, F_GETFL) | O_NONBLOCK);
  std::thread(tlsdial::Relay, sslCtx, ssl, *raw, pair[1]).detach();
  return pair[0];
}

}  // namespace quillomar::netproxy
