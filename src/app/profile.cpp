#include "app/profile.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/uuid.h"
#include "platform/fs.h"
#include "platform/usertemp.h"
#include "platform/windowshell/http.h"

namespace quillomar::app {

namespace profile_cpp {

constexpr size_t kMaxRequestBytes = 8192;
constexpr int kMaxConnections = 8;
constexpr std::chrono::seconds kRequestTimeout{5};

// One profile at a time: the profiler is process-wide.
std::mutex gProfileMu;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Answer(int fd, int status, std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(windowshell::StatusText(status)) +
                     "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (SendAll(fd, head)) SendAll(fd, body);
}

// Reads the request head (up to the empty line) within the time limit.
bool ReadHead(int fd, std::string& head) {
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestBytes) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    head.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// True once the client has closed its side or the connection failed.
bool ClientGone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace profile_cpp

using namespace profile_cpp;

int ProfileSeconds(std::string_view value) {
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    neg = value[0] == '-';
    i = 1;
  }
  if (i == value.size()) return 30;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return 30;
    v = v * 10 + (c - '0');
    if (v > 1000000) return 30;
  }
  if (neg) v = -v;
  return (v >= 1 && v <= 600) ? static_cast<int>(v) : 30;
}

ProfileServer::~ProfileServer() { Stop(); }

Result<std::unique_ptr<ProfileServer>> ProfileServer::Listen() {
  std::unique_ptr<ProfileServer> s(new ProfileServer());
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Fail(Errorf("listen tcp 127.0.0.1:0: %w", ErrnoError(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s->listenFd_, 16) != 0) {
    return Fail(Errorf("listen tcp 127.0.0.1:0: %w", ErrnoError(errno)));
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("listen tcp 127.0.0.1:0: %w", ErrnoError(errno)));
  }
  s->address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd_ < 0) return Fail(Errorf("listen tcp 127.0.0.1:0: %w", ErrnoError(errno)));
  s->thread_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

void ProfileServer::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void ProfileServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (active_.load() >= kMaxConnections) {
      Answer(conn, 503, "busy\n");
      ::close(conn);
      continue;
    }
    ++active_;
    std::thread([this, conn] {
      Serve(conn);
      ::close(conn);
      --active_;
    }).detach();
  }
}

void ProfileServer::Serve(int conn) {
  std::string head;
  if (!ReadHead(conn, head)) return;
  // "GET /cpu?seconds=5 HTTP/1.1"
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return Answer(conn, 400, "bad request\n");
  std::string method = head.substr(0, sp1);
  std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  windowshell::Request req;
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  if (req.path != "/cpu") return Answer(conn, 404, "404 page not found\n");
  if (method != "GET") return Answer(conn, 405, "method not allowed\n");
  const int seconds = ProfileSeconds(req.QueryValue("seconds"));

  std::unique_lock<std::mutex> busy(gProfileMu, std::try_to_lock);
  if (!busy.owns_lock() || ProfilingIsEnabledForAllThreads()) {
    return Answer(conn, 409, "Could not enable CPU profiling: cpu profiling already in use\n");
  }
  auto root = platform::UserTempRoot();
  auto id = NewV4();
  if (!root || !id) return Answer(conn, 500, "Could not enable CPU profiling: no temporary directory\n");
  const std::string file = platform::JoinPath(*root, "cpu-" + id->String() + ".prof");
  if (!ProfilerStart(file.c_str())) {
    return Answer(conn, 409, "Could not enable CPU profiling: the profiler did not start\n");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline && !stopping_.load() && !ClientGone(conn)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ProfilerStop();
  auto data = storagefile::readRegularFileBoundedWithOpener(file, int64_t(1) << 30, storagefile::openStoreFile);
  ::unlink(file.c_str());
  if (!data) return Answer(conn, 500, "could not read the profile\n");
  Answer(conn, 200, *data, "application/octet-stream");
}

std::unique_ptr<ProfileServer> StartProfileHook(const char* envValue, const char* addrDir) {
  if (envValue == nullptr || std::string_view(envValue) != "1") return nullptr;
  auto server = ProfileServer::Listen();
  if (!server) {
    std::fprintf(stderr, "profile hook: %s\n", server.error().Message().c_str());
    return nullptr;
  }
  std::string dir = addrDir != nullptr ? addrDir : "";
  if (dir.empty()) {
    if (auto root = platform::UserTempRoot()) dir = *root;
  }
  if (!dir.empty() && platform::MkdirAll(dir, 0700)) {
    (void)storagefile::writeAtomic(platform::JoinPath(dir, kProfileAddrFile), (*server)->Address(), 0600);
  }
  return std::move(*server);
}

}  // namespace quillomar::app
