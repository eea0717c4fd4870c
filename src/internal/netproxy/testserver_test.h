// A loopback TCP server for the proxy tests: each accepted connection is handed to the handler on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillomar::netproxy::testserver {

class Server {
 public:
  explicit Server(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    stop_ = true;
    acceptor_.join();
    close(fd_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard l(mu_);
      workers_.emplace_back([this, c] {
        handler_(c);
        close(c);
      });
    }
  }
  std::function<void(int)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Reads one request head (up to the blank line); empty at the end of the stream.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return "";
    head.push_back(c);
  }
  return head;
}

inline void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The value of a header in a request head, empty when absent.
inline std::string HeaderOf(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace quillomar::netproxy::testserver

namespace quillomar::netproxy::testserver {

// Copies bytes both ways between two sockets until either side ends.
inline void Pipe(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      SendAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
    }
  }
}

// A CONNECT proxy that forwards every target to one loopback port; with negotiate set it first answers 407
// "Negotiate" and accepts the second request of a connection that carries a Negotiate token.
class ForwardingProxy {
 public:
  ForwardingProxy(int targetPort, bool negotiate)
      : targetPort_(targetPort), negotiate_(negotiate), server_([this](int fd) { Serve(fd); }) {}
  int port() const { return server_.port(); }
  std::string hostPort() const { return server_.hostPort(); }

 private:
  void Serve(int fd) {
    while (true) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      const std::string auth = HeaderOf(head, "Proxy-Authorization");
      if (negotiate_ && auth.rfind("Negotiate ", 0) != 0) {
        SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                    "Content-Length: 0\r\n\r\n");
        continue;
      }
      int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(targetPort_));
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(up);
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      Pipe(fd, up);
      close(up);
      return;
    }
  }
  int targetPort_;
  bool negotiate_;
  Server server_;
};

}  // namespace quillomar::netproxy::testserver
