#include "platform/inotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace quillomar::platform {

Result<std::unique_ptr<DirWatcher>> DirWatcher::New() {
  std::unique_ptr<DirWatcher> w(new DirWatcher());
  w->fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->fd_ < 0) return Fail(Errorf("inotify: %w", ErrnoError(errno)));
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("inotify: %w", ErrnoError(errno)));
  w->wakeRead_ = p[0];
  w->wakeWrite_ = p[1];
  return w;
}

DirWatcher::~DirWatcher() {
  (void)Close();
  if (fd_ >= 0) ::close(fd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

Status DirWatcher::Add(const std::string& dir) {
  const std::string clean = CleanPath(dir);
  const int wd = inotify_add_watch(fd_, clean.c_str(),
                                   IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_ONLYDIR);
  if (wd < 0) return Fail(PathErrno("watch", clean, errno));
  std::lock_guard<std::mutex> g(mu_);
  watches_.emplace_back(wd, clean);
  return Ok();
}

Result<std::vector<WatchEvent>> DirWatcher::Read() {
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return std::vector<WatchEvent>{};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("inotify: %w", ErrnoError(errno)));
    }
    if (fds[1].revents != 0) return std::vector<WatchEvent>{};
    const ssize_t got = ::read(fd_, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errorf("inotify: %w", ErrnoError(errno)));
    }
    std::vector<WatchEvent> out;
    std::lock_guard<std::mutex> g(mu_);
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += ssize_t(sizeof(inotify_event) + e->len);
      std::string dir;
      for (const auto& w : watches_) {
        if (w.first == e->wd) dir = w.second;
      }
      if (dir.empty()) continue;
      WatchEvent ev;
      ev.path = e->len > 0 ? JoinPath(dir, e->name) : dir;
      ev.created = (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      ev.written = (e->mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
      ev.removed = (e->mask & IN_DELETE) != 0;
      ev.renamed = (e->mask & IN_MOVED_FROM) != 0;
      out.push_back(std::move(ev));
    }
    if (!out.empty()) return out;
  }
}

Status DirWatcher::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return Ok();
  closed_ = true;
  const char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
  return Ok();
}

}  // namespace quillomar::platform
