#include "internal/updater/silent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/duration.h"
#include "core/base/format.h"
#include "core/base/textlog.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

extern char** environ;

namespace quillomar::updater {

namespace silent_detail {

std::string installerName(int64_t build) { return Format("%d.exe", build); }

bool parsePositive(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return v > 0;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace silent_detail

using namespace silent_detail;

const Error& ErrInstallerMismatch() {
  static const Error e("installer does not match the feed");
  return e;
}

std::string failedKey(const AppcastItem& item, int64_t build) {
  return Format("%d %d %s", build, item.Enclosure.Length, TrimSpace(item.Enclosure.Signature));
}

std::unique_ptr<silentUpdater> newSilentUpdater(std::string feed, std::string_view keyText, std::string_view build,
                                                std::string dir, ReportFunc report, RunFunc run) {
  int64_t b = 0;
  if (!parsePositive(TrimSpace(build), b) || feed.empty() || dir.empty()) return nullptr;
  auto key = publicKey(keyText);
  if (!key) return nullptr;
  std::unique_ptr<silentUpdater> u(new silentUpdater());
  u->feed_ = std::move(feed);
  u->key_ = *key;
  u->build_ = b;
  u->dir_ = std::move(dir);
  u->report_ = std::move(report);
  u->run_ = std::move(run);
  u->transport_ = &httpclient::DefaultTransport();
  return u;
}

silentUpdater::~silentUpdater() { stop(); }

std::optional<readyInstaller> silentUpdater::ready() {
  std::lock_guard<std::mutex> g(mu_);
  return ready_;
}

void silentUpdater::start() {
  std::lock_guard<std::mutex> g(mu_);
  if (cancel_ || installing_) return;
  auto p = WithCancel(Context::Background());
  cancel_ = p.second;
  if (thread_.joinable()) thread_.join();  // a loop that ended on its own
  thread_ = std::thread([this, ctx = p.first] { loop(ctx); });
}

void silentUpdater::stop() {
  CancelFunc cancel;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    cancel = std::move(cancel_);
    cancel_ = CancelFunc();
    t = std::move(thread_);
  }
  if (cancel) cancel();
  if (t.joinable()) t.join();
}

void silentUpdater::checkNow() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!cancel_) return;
  }
  std::lock_guard<std::mutex> g(wakeMu_);
  wake_ = true;
  wakeCv_.notify_all();
}

bool silentUpdater::waitWake(const Context& ctx, std::chrono::milliseconds d) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(wakeMu_);
    wakeCv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(wakeMu_);
  wakeCv_.wait_for(lk, d, [&] { return wake_ || ctx.Done(); });
  wake_ = false;
  return !ctx.Done();
}

void silentUpdater::loop(Context ctx) {
  while (true) {
    std::chrono::milliseconds wait = interval_;
    Status st = check(ctx);
    if (!st) {
      if (ctx.Done()) return;
      if (!Is(st.error(), ErrInstallerMismatch())) wait = retry_;
      textlog::Printf("updater: automatic update failed, retrying in %s: %v",
                      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)), st.error());
    }
    if (!waitWake(ctx, wait)) return;
  }
}

void silentUpdater::disable() {
  std::lock_guard<std::mutex> install(installMu_);
  stop();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (installing_) return;
    ready_.reset();
  }
  removeAll(dir_);
  if (report_) report_("idle", "");
}

bool silentUpdater::recentlyFailed(const AppcastItem& item, int64_t build) {
  std::lock_guard<std::mutex> g(mu_);
  return !failed_.empty() && failed_ == failedKey(item, build) && now_() - failedAt_ < interval_;
}

Status silentUpdater::badInstaller(const AppcastItem& item, int64_t build, Error err) {
  bool none = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    failed_ = failedKey(item, build);
    failedAt_ = now_();
    none = !ready_.has_value();
  }
  if (none && report_) report_("idle", "");
  return Fail(std::move(err));
}

void silentUpdater::cleanup(const std::vector<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return;
  std::vector<std::string> remove;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (!kept) remove.push_back(e.path().string());
  }
  for (const auto& p : remove) removeAll(p);
}

Status silentUpdater::check(const Context& ctx) {
  auto items = fetchFeed(ctx);
  if (!items) return Fail(items.error());
  const PickResult pick = pickRelease(*items, build_, platform_, osVersion_);
  std::optional<readyInstaller> current = ready();
  std::vector<std::string> keep;
  if (current) keep.push_back(std::filesystem::path(current->path).filename().string());
  if (!pick.chosen || (current && current->build >= pick.build) || recentlyFailed(pick.item, pick.build)) {
    cleanup(keep);
    if (!current && report_) report_("idle", "");
    return Ok();
  }
  const std::string name = installerName(pick.build);
  keep.push_back(name);
  keep.push_back(name + ".partial");
  cleanup(keep);
  auto url = enclosureURL(feed_, pick.item);
  if (!url) return Fail(url.error());
  const int64_t length = pick.item.Enclosure.Length;
  if (length < 1 || length > kMaxInstallerBytes) {
    return badInstaller(pick.item, pick.build,
                        Errorf("%w: build %d has an unusable length %d", ErrInstallerMismatch(), pick.build, length));
  }
  if (!current && report_) report_("available", pick.item.Version);
  textlog::Printf("updater: downloading %s (build %d)", pick.item.Version, pick.build);
  auto path = download(ctx, *url, platform::JoinPath(dir_, name), length, std::string(TrimSpace(pick.item.Enclosure.Signature)));
  if (!path) {
    if (Is(path.error(), ErrInstallerMismatch())) return badInstaller(pick.item, pick.build, path.error());
    return Fail(path.error());
  }
  std::string old;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ready_ && ready_->path != *path) old = ready_->path;
    ready_ = readyInstaller{*path, pick.item.Version, std::string(TrimSpace(pick.item.Enclosure.Signature)), length,
                            pick.build};
  }
  if (!old.empty()) ::unlink(old.c_str());
  textlog::Printf("updater: %s (build %d) is downloaded and verified", pick.item.Version, pick.build);
  if (report_) report_("ready", pick.item.Version);
  return Ok();
}

Result<std::vector<AppcastItem>> silentUpdater::fetchFeed(const Context& ctx) {
  auto bounded = WithTimeout(ctx, std::chrono::seconds(30));
  httpclient::Request req;
  req.method = "GET";
  req.url = feed_;
  auto resp = transport_->RoundTrip(bounded.first, std::move(req));
  if (!resp) {
    bounded.second();
    return Fail(resp.error());
  }
  struct Closer {
    httpclient::Response& r;
    ~Closer() {
      if (r.body) (void)r.body->Close();
    }
  } closer{*resp};
  if (resp->code != 200) {
    bounded.second();
    return Failf("feed answered HTTP %d", resp->code);
  }
  std::string body;
  if (resp->body) {
    char buf[64 * 1024];
    while (body.size() <= kMaxFeedBytes) {
      auto n = resp->body->Read(buf, std::min(sizeof(buf), kMaxFeedBytes + 1 - body.size()));
      if (!n) {
        bounded.second();
        return Fail(n.error());
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  bounded.second();
  if (body.size() > kMaxFeedBytes) return Fail(Error("feed is too large"));
  return ParseFeed(body);
}

Result<std::string> silentUpdater::download(const Context& ctx, const std::string& url, const std::string& target,
                                            int64_t length, const std::string& signature) {
  if (verifyFile(target, length, signature, key_)) return target;
  ::unlink(target.c_str());
  if (auto st = platform::MkdirAll(dir_, 0700); !st) return Fail(st.error());
  const std::string partial = target + ".partial";
  int64_t offset = 0;
  struct stat st {};
  if (::lstat(partial.c_str(), &st) == 0) offset = int64_t(st.st_size);
  if (offset > length) {
    ::unlink(partial.c_str());
    offset = 0;
  }
  if (offset < length) {
    if (auto f = fetchInstaller(ctx, url, partial, offset, length); !f) return Fail(f.error());
  }
  if (auto v = verifyFile(partial, length, signature, key_); !v) {
    ::unlink(partial.c_str());
    return Failf("%w: %v", ErrInstallerMismatch(), v.error());
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) return Fail(LinkError("rename", partial, target, ErrnoError(errno)));
  return target;
}

bool contentRangeStartsAt(std::string_view header, int64_t offset) {
  return header.starts_with(Format("bytes %d-", offset));
}

Status silentUpdater::fetchInstaller(const Context& ctx, const std::string& url, const std::string& partial,
                                     int64_t offset, int64_t length) {
  auto bounded = WithTimeout(ctx, std::chrono::minutes(30));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{bounded.second};
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  if (offset > 0) req.headers.emplace_back("Range", Format("bytes=%d-", offset));
  auto resp = transport_->RoundTrip(bounded.first, std::move(req));
  if (!resp) return Fail(resp.error());
  struct Closer {
    httpclient::Response& r;
    ~Closer() {
      if (r.body) (void)r.body->Close();
    }
  } closer{*resp};
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (offset > 0 && resp->code == 206) {
    const std::string cr = httpclient::HeaderValue(resp->headers, "Content-Range");
    if (!contentRangeStartsAt(cr, offset)) {
      ::unlink(partial.c_str());
      return Failf("installer resumed at the wrong place (%q)", cr);
    }
    flags |= O_APPEND;
  } else if (resp->code != 200) {
    ::unlink(partial.c_str());
    return Failf("installer download answered HTTP %d", resp->code);
  } else {
    flags |= O_TRUNC;
    offset = 0;
  }
  auto file = platform::OpenFile(partial, flags, 0600);
  if (!file) return Fail(file.error());
  const int64_t limit = length - offset + 1;
  int64_t copied = 0;
  Status copyErr = Ok();
  if (resp->body) {
    std::vector<char> buf(256 * 1024);
    while (copied < limit) {
      auto n = resp->body->Read(buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), limit - copied)));
      if (!n) {
        copyErr = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto w = file->WriteAll(std::string_view(buf.data(), *n)); !w) {
        copyErr = w;
        break;
      }
      copied += int64_t(*n);
    }
  }
  Status closed = file->Close();
  offset += copied;
  if (offset > length) {
    ::unlink(partial.c_str());
    return Failf("%w: installer is longer than the feed's %d bytes", ErrInstallerMismatch(), length);
  }
  if (!copyErr) return copyErr;
  if (!closed) return closed;
  if (offset < length) return Failf("installer download ended at %d of %d bytes", offset, length);
  return Ok();
}

bool silentUpdater::install(bool relaunch) {
  std::lock_guard<std::mutex> install(installMu_);
  bool running = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!ready_ || installing_) return false;
    installing_ = true;
    running = static_cast<bool>(cancel_);
  }
  stop();
  std::optional<readyInstaller> r = ready();
  auto fail = [&](const Error& err, bool keep) {
    {
      std::lock_guard<std::mutex> g(mu_);
      installing_ = false;
      if (!keep) ready_.reset();
    }
    if (r) {
      textlog::Printf("updater: not installing %s: %v", r->version, err);
      if (!keep) {
        ::unlink(r->path.c_str());
        if (report_) report_("idle", "");
      }
    }
    if (running) start();
    return false;
  };
  if (!r) return fail(Error("nothing is ready"), false);
  // The file is verified and started through one descriptor, so what runs is what was checked.
  const int fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(PathErrno("open", r->path, errno), false);
  if (auto v = verifyDescriptor(fd, r->length, r->signature, key_); !v) {
    ::close(fd);
    return fail(v.error(), false);
  }
  // Executable only now that it has been checked.
  if (::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(PathErrno("chmod", r->path, err), true);
  }
  std::vector<std::string> args{"/S"};
  if (relaunch) args.push_back("/relaunch");
  textlog::Printf("updater: installing %s (build %d) %s", r->version, r->build, relaunch ? "/S /relaunch" : "/S");
  Status st = run_ ? run_(fd, r->path, args) : Fail(Error("no way to start the installer"));
  ::close(fd);
  if (!st) return fail(st.error(), true);
  return true;
}

Status startInstaller(int fd, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  for (const auto& a : args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = platform::DirName(path);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(ErrnoError(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Fail(ErrnoError(err));
  }
  if (child == 0) {
    // First child: a new session, then a grandchild that the init process adopts, so nobody waits for it and it
    // outlives us.
    ::setsid();
    const pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    int err = 0;
    if (::chdir(dir.c_str()) != 0) err = errno;
    // A script runs through /dev/fd/N: the descriptor must survive the exec.
    if (err == 0) {
      const int flags = ::fcntl(fd, F_GETFD);
      ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
      ::fexecve(fd, argv.data(), environ);
      err = errno;
    }
    (void)!::write(pipefd[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == ssize_t(sizeof(err))) return Failf("start installer %s: %w", path, ErrnoError(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failf("start installer %s: fork failed", path);
  return Ok();
}

}  // namespace quillomar::updater
