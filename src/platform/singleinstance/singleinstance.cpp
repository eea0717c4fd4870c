#include "platform/singleinstance/singleinstance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "platform/fs.h"
#include "platform/usertemp.h"

namespace quillomar::platform {

namespace singleinstance_cpp {

void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetLE32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Milliseconds left until the deadline, never negative.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events` or the deadline passes.
Status WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return Ok();
    if (n == 0) return Fail(ErrDeadlineExceeded());
    if (errno != EINTR) return Fail(ErrnoError(errno));
  }
}

Status WriteAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    QUILLOMAR_TRY(WaitReady(fd, POLLOUT, deadline));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads exactly n bytes, or fails (a peer that closes early gives "unexpected end of hand-over").
Status ReadFullBefore(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    QUILLOMAR_TRY(WaitReady(fd, POLLIN, deadline));
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError(errno));
    }
    if (r == 0) return Fail(Error("unexpected end of hand-over"));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(ErrnoError(errno));
  return cred.uid;
}

Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr.sun_path) || path.find('\0') != std::string_view::npos) {
    return Failf("socket path %q is too long", std::string(path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The private directory: a real directory of ours that nobody else may enter.
Status CheckPrivateDirectory(const std::string& dir) {
  auto st = Mkdir(dir, 0700);
  if (!st && !IsAlreadyExists(st.error())) return st;
  auto info = Lstat(dir);
  if (!info) return Fail(info.error());
  if (!info->IsDir()) return Failf("single-instance directory %q is not a directory", dir);
  struct stat raw{};
  if (::lstat(dir.c_str(), &raw) != 0) return Fail(PathErrno("lstat", dir, errno));
  if (raw.st_uid != ::getuid()) return Failf("single-instance directory %q belongs to another user", dir);
  if ((raw.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(PathErrno("chmod", dir, errno));
  return Ok();
}

}  // namespace singleinstance_cpp

using namespace singleinstance_cpp;

Result<std::string> EncodeHandOverText(const HandOver& handOver) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Key("args");
  w.BeginArray();
  for (const auto& a : handOver.args) w.String(a);
  w.EndArray();
  w.Field("workingDir", handOver.workingDir);
  if (!handOver.additionalData.empty()) {
    w.Key("additionalData");
    w.BeginObject();
    for (const auto& [k, v] : handOver.additionalData) w.Field(k, v);
    w.EndObject();
  }
  w.EndObject();
  QUILLOMAR_TRY(w.Finish());
  return out;
}

Result<HandOver> DecodeHandOverText(std::string_view text) {
  json::ParseOptions opts;
  opts.limits = json::Limits{kMaxHandOverBytes, 100000, kMaxHandOverBytes, 4};
  auto value = json::Parse(text, opts);
  if (!value) return Fail(Errorf("decode hand-over: %w", value.error()));
  if (!value->IsObject()) return Failf("decode hand-over: not an object");
  HandOver out;
  bool sawArgs = false;
  for (const auto& m : value->Members()) {
    if (m.key == "args") {
      if (!m.value.IsArray()) return Failf("decode hand-over: args is not a list");
      for (const auto& item : m.value.Items()) {
        if (!item.IsString()) return Failf("decode hand-over: an argument is not a text");
        out.args.push_back(item.Text());
      }
      sawArgs = true;
    } else if (m.key == "workingDir") {
      if (!m.value.IsString()) return Failf("decode hand-over: workingDir is not a text");
      out.workingDir = m.value.Text();
    } else if (m.key == "additionalData") {
      if (m.value.IsNull()) continue;
      if (!m.value.IsObject()) return Failf("decode hand-over: additionalData is not an object");
      for (const auto& d : m.value.Members()) {
        if (!d.value.IsString()) return Failf("decode hand-over: additionalData holds a value that is not a text");
        out.additionalData[d.key] = d.value.Text();
      }
    } else {
      return Failf("decode hand-over: unknown field %q", m.key);
    }
  }
  if (!sawArgs) return Failf("decode hand-over: args is missing");
  return out;
}

std::string EncodeHandOverFrame(std::string_view text) {
  std::string out;
  out.reserve(kHandOverHeaderBytes + text.size());
  PutLE32(out, kHandOverTag);
  PutLE32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  return out;
}

Result<HandOver> DecodeHandOverFrame(std::string_view frame) {
  if (frame.size() < kHandOverHeaderBytes) return Failf("hand-over frame is too short");
  if (GetLE32(frame) != kHandOverTag) return Failf("hand-over frame has tag %d", GetLE32(frame));
  uint32_t len = GetLE32(frame.substr(4));
  if (len > kMaxHandOverBytes) return Failf("hand-over text of %d bytes exceeds the limit", len);
  if (frame.size() - kHandOverHeaderBytes != len) return Failf("hand-over frame length does not match its text");
  return DecodeHandOverText(frame.substr(kHandOverHeaderBytes));
}

Result<std::string> SingleInstanceDirectory() {
  std::string dir;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  std::string_view runtimeDir = runtime ? TrimSpace(runtime) : std::string_view();
  // A relative XDG_RUNTIME_DIR is invalid by the base-directory rules and would move with the working directory.
  if (!runtimeDir.empty() && runtimeDir.front() == '/') {
    dir = JoinPath(runtimeDir, "quillomar");
  } else {
    auto root = UserTempRoot();
    if (!root) return Fail(root.error());
    dir = JoinPath(*root, "single-instance");
  }
  QUILLOMAR_TRY(CheckPrivateDirectory(dir));
  return dir;
}

Result<SingleInstancePaths> SingleInstancePathsFor(std::string_view name) {
  auto dir = SingleInstanceDirectory();
  if (!dir) return Fail(dir.error());
  SingleInstancePaths paths;
  paths.directory = *dir;
  paths.lockPath = JoinPath(*dir, std::string(name) + "-startup.lock");
  paths.socketPath = JoinPath(*dir, std::string(name) + "-siw.sock");
  if (paths.socketPath.size() + 1 > kUnixSocketPathBytes) {
    paths.socketPath = JoinPath(*dir, Sha256Hex(name).substr(0, 16) + "-siw.sock");
    if (paths.socketPath.size() + 1 > kUnixSocketPathBytes) {
      return Failf("single-instance directory %q is too long for a socket path", *dir);
    }
  }
  return paths;
}

StartupLock::StartupLock(StartupLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StartupLock& StartupLock::operator=(StartupLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StartupLock::~StartupLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StartupLock> StartupLock::Acquire(std::string_view lockPath) {
  auto file = OpenFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file) return Fail(file.error());
  for (;;) {
    if (::flock(file->Fd(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Fail(PathError("lock", lockPath, ErrnoError(EEXIST)));
    }
    return Fail(PathErrno("lock", lockPath, errno));
  }
  return StartupLock(file->Release());
}

Result<SendOutcome> SendHandOver(std::string_view socketPath, std::string_view text,
                                 std::chrono::milliseconds timeout) {
  auto addr = UnixAddress(socketPath);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("hand-over socket: %w", ErrnoError(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // No file, or a socket whose listener is gone: nobody to hand over to (yet).
    if (errno == ENOENT || errno == ECONNREFUSED) return SendOutcome::kNoListener;
    return Fail(PathErrno("connect", socketPath, errno));
  }
  auto uid = PeerUid(fd);
  if (!uid) return Fail(uid.error());
  if (*uid != ::getuid()) return Failf("hand-over listener %q belongs to another user", std::string(socketPath));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto sent = WriteAllBefore(fd, EncodeHandOverFrame(text), deadline);
  if (!sent) return Fail(Errorf("send hand-over: %w", sent.error()));
  // The answer only tells that the instance took it; an instance that is busy or hung still has the frame.
  char ack = 0;
  (void)ReadFullBefore(fd, &ack, 1, std::chrono::steady_clock::now() + timeout);
  return SendOutcome::kDelivered;
}

HandOverListener::~HandOverListener() { Stop(); }

Result<std::unique_ptr<HandOverListener>> HandOverListener::Start(std::string_view socketPath, bool ownsStartupLock,
                                                                 Handler handler) {
  auto addr = UnixAddress(socketPath);
  if (!addr) return Fail(addr.error());
  std::unique_ptr<HandOverListener> l(new HandOverListener());
  l->path_ = std::string(socketPath);
  l->handler_ = std::move(handler);
  l->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->listenFd_ < 0) return Fail(PathErrno("listen", socketPath, errno));
  auto bindOnce = [&]() { return ::bind(l->listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)); };
  if (bindOnce() != 0) {
    int err = errno;
    if (err != EADDRINUSE || !ownsStartupLock) return Fail(PathErrno("listen", socketPath, err));
    // Only the holder of the start-up lock may take the name over: the instance that bound it has died.
    auto info = Lstat(socketPath);
    if (!info || info->Kind() != FileKind::kSocket) return Fail(PathErrno("listen", socketPath, err));
    if (::unlink(l->path_.c_str()) != 0 && errno != ENOENT) return Fail(PathErrno("listen", socketPath, errno));
    if (bindOnce() != 0) return Fail(PathErrno("listen", socketPath, errno));
  }
  if (::listen(l->listenFd_, 16) != 0) {
    int err = errno;
    ::unlink(l->path_.c_str());
    return Fail(PathErrno("listen", socketPath, err));
  }
  l->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wakeFd_ < 0) {
    int err = errno;
    ::unlink(l->path_.c_str());
    return Fail(PathErrno("listen", socketPath, err));
  }
  l->thread_ = std::thread([raw = l.get()] { raw->Run(); });
  return l;
}

void HandOverListener::Stop() {
  if (stopped_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

void HandOverListener::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    Serve(conn);
    ::close(conn);
  }
}

void HandOverListener::Serve(int conn) {
  auto uid = PeerUid(conn);
  if (!uid || *uid != ::getuid()) return;
  auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  std::string frame(kHandOverHeaderBytes, '\0');
  if (!ReadFullBefore(conn, frame.data(), kHandOverHeaderBytes, deadline)) return;
  uint32_t len = GetLE32(std::string_view(frame).substr(4));
  if (GetLE32(frame) != kHandOverTag || len > kMaxHandOverBytes) return;
  frame.resize(kHandOverHeaderBytes + len);
  if (!ReadFullBefore(conn, frame.data() + kHandOverHeaderBytes, len, deadline)) return;
  auto handOver = DecodeHandOverFrame(frame);
  if (!handOver) return;
  if (handler_) handler_(std::move(*handOver));
  char ack = 1;
  (void)WriteAllBefore(conn, std::string_view(&ack, 1), deadline);
}

}  // namespace quillomar::platform
