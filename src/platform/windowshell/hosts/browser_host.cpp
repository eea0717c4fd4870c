// The browser host: the page is served on a loopback TCP port and talks to the shell over one WebSocket per tab.
//
// A TCP port on loopback is reachable by every local process and by any web page the person visits (DNS rebinding,
// cross-site requests), so each request must prove it comes from the person's own tab of this launch:
//   - Host must name exactly this listener ("127.0.0.1:P"): a rebound name reaches the port with a foreign Host;
//   - every request but the one token exchange carries the launch's session cookie (HttpOnly, SameSite=Strict), which
//     only the address printed at start can obtain, and that address works once;
//   - the runtime endpoints and the WebSocket carry this listener's own Origin ("null" is refused); the WebSocket
//     must carry one, since browsers always send it there.
#include <civetweb.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>

#include "core/base/random.h"
#include "core/base/utf8.h"
#include "platform/windowshell/hosts/hosts.h"
#include "platform/windowshell/pool.h"

extern char** environ;

namespace quillomar::windowshell {

namespace browser_host_cpp {

constexpr std::string_view kCookieName = "quillomar_session";

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  (void)FillRandom(buf);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CookieValue(const HttpHeaders& h, std::string_view name) {
  for (const auto& header : h.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (part.starts_with(' ')) part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return {};
}

Request ReadRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  Request r;
  r.method = info->request_method ? info->request_method : "";
  r.path = info->local_uri ? info->local_uri : "/";
  r.raw_path = info->local_uri_raw ? info->local_uri_raw : r.path;
  r.raw_query = info->query_string ? info->query_string : "";
  for (int i = 0; i < info->num_headers; ++i) {
    r.headers.Add(info->http_headers[i].name, info->http_headers[i].value ? info->http_headers[i].value : "");
  }
  r.host = r.headers.Get("Host");
  r.remote_addr = std::string(info->remote_addr) + ":" + std::to_string(info->remote_port);
  // The shell's endpoints take small bodies only; a larger one is cut (and the handlers refuse what they expect).
  constexpr long long kMaxBody = 1 << 20;
  if (info->content_length > 0) {
    long long want = std::min(info->content_length, kMaxBody);
    r.body.resize(static_cast<size_t>(want));
    int got = mg_read(conn, r.body.data(), r.body.size());
    r.body.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  return r;
}

// Hands each piece straight to the socket: a large file goes out as it is read.
class CivetWriter : public ResponseWriter {
 public:
  CivetWriter(mg_connection* conn, bool head) : conn_(conn), head_(head) {}
  HttpHeaders& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    std::string_view reason = StatusText(status);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Status" : reason) +
                      "\r\n";
    header_.Set("Connection", "close");
    for (const auto& [k, v] : header_.Fields()) {
      // A header value never carries a line end into the answer.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k + ": " + v + "\r\n";
    }
    out += "\r\n";
    ok_ = mg_write(conn_, out.data(), out.size()) > 0;
  }
  bool Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    if (!ok_) return false;
    if (head_ || data.empty()) return true;
    ok_ = mg_write(conn_, data.data(), data.size()) > 0;
    return ok_;
  }
  bool HeaderWritten() const override { return written_; }

 private:
  mg_connection* conn_;
  bool head_;
  bool written_ = false;
  bool ok_ = true;
  HttpHeaders header_;
};

class BrowserApp;

// One tab's WebSocket: the window that page calls come from and replies go to.
class SocketWindow : public AppWindow {
 public:
  SocketWindow(uint32_t id, mg_connection* conn) : id_(id), conn_(conn) {}
  uint32_t ID() const override { return id_; }
  std::string Name() const override { return "main"; }
  void ExecJS(std::string statement) override {
    std::string frame = ReplyStatementToFrame(statement);
    if (!frame.empty()) Send(frame);
  }
  void SendEvent(std::string message) override { Send(message); }
  void Show() override {}
  void Hide() override {}
  void Close() {
    std::lock_guard l(mu_);
    conn_ = nullptr;
  }

 private:
  void Send(const std::string& text) {
    std::lock_guard l(mu_);
    if (conn_) mg_websocket_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
  }
  uint32_t id_;
  std::mutex mu_;
  mg_connection* conn_;
};

// The main window of the browser host stands for every open tab: events go to each of them.
class BroadcastWindow : public AppWindow {
 public:
  BroadcastWindow(uint32_t id, BrowserApp* app, std::string name) : id_(id), app_(app), name_(std::move(name)) {}
  uint32_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void ExecJS(std::string statement) override;
  void SendEvent(std::string message) override;
  void Show() override {}
  void Hide() override {}

 private:
  uint32_t id_;
  BrowserApp* app_;
  std::string name_;
};

class BrowserApp : public App {
 public:
  explicit BrowserApp(AppOptions options) : App(std::move(options)) {}
  ~BrowserApp() override {
    if (ctx_) mg_stop(ctx_);
  }

  std::shared_ptr<AppWindow> NewWindow(WindowOptions options) override {
    auto w = std::make_shared<BroadcastWindow>(NextWindowID(), this, options.name);
    AddWindow(w);
    return w;
  }

  Status Run() override {
    ui_thread_ = std::this_thread::get_id();
    token_ = RandomHex(16);
    session_ = RandomHex(32);
    const char* opts[] = {"listening_ports", "127.0.0.1:0", "num_threads", "64", "enable_keep_alive", "no",
                          "websocket_timeout_ms", "3600000", nullptr};
    mg_callbacks callbacks{};
    ctx_ = mg_start(&callbacks, this, opts);
    if (!ctx_) return Failf("browser host: cannot listen on 127.0.0.1");
    mg_server_port ports[4]{};
    int n = mg_get_server_ports(ctx_, 4, ports);
    if (n < 1) return Failf("browser host: no listening port");
    port_ = ports[0].port;
    authority_ = "127.0.0.1:" + std::to_string(port_);
    mg_set_websocket_handler(ctx_, std::string(kRuntimeSocketPath).c_str(), &BrowserApp::OnWSConnect,
                             &BrowserApp::OnWSReady, &BrowserApp::OnWSData, &BrowserApp::OnWSClose, this);
    mg_set_request_handler(ctx_, "/", &BrowserApp::OnRequest, this);

    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    if (auto st = StartAll(ctx); !st) {
      StopServer();
      return st;
    }
    std::string url = "http://" + authority_ + "/?t=" + token_;
    if (options_.on_browser_address) {
      options_.on_browser_address(url);
    } else {
      std::printf("%s: open %s\n", options_.name.c_str(), url.c_str());
      std::fflush(stdout);
    }
    // The loop: run posted work until Quit.
    running_ = true;
    std::unique_lock l(qmu_);
    for (;;) {
      qcv_.wait(l, [&] { return !queue_.empty() || quit_; });
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        fn();
        l.lock();
      }
      if (quit_) break;
    }
    l.unlock();
    running_ = false;
    RunShutdownHookOnce();
    StopServer();
    cancel_();
    StopAll();
    return Ok();
  }

  void Quit() override {
    RunOnUIThread([this] {
      RunShutdownHookOnce();
      std::lock_guard l(qmu_);
      quit_ = true;
      qcv_.notify_all();
    });
  }

  void Hide() override {}

  Result<std::string> FileDialog(const FileDialogOptions&) override { return std::string(); }

  Status OpenURL(std::string_view url) override {
    std::string u(url);
    const char* argv[] = {"xdg-open", u.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
    if (rc != 0) return Fail(Errorf("open %q: %w", u, ErrnoError(rc)));
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return Ok();
  }

  WindowSize UsableScreenArea() override { return {}; }

  void RunOnUIThread(std::function<void()> fn) override {
    if (std::this_thread::get_id() == ui_thread_ || !running_) {
      fn();
      return;
    }
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    {
      std::lock_guard l(qmu_);
      if (quit_) return;
      queue_.push_back([fn = std::move(fn), done, finished] {
        fn();
        std::lock_guard dl(done->first);
        *finished = true;
        done->second.notify_all();
      });
      qcv_.notify_all();
    }
    std::unique_lock dl(done->first);
    done->second.wait(dl, [&] { return *finished; });
  }

  void Broadcast(const std::string& message) {
    std::vector<std::shared_ptr<SocketWindow>> sockets;
    {
      std::lock_guard l(smu_);
      for (const auto& [c, w] : sockets_) sockets.push_back(w);
    }
    for (const auto& s : sockets) s->SendEvent(message);
  }

 private:
  void StopServer() {
    if (ctx_) {
      mg_stop(ctx_);
      ctx_ = nullptr;
    }
  }

  std::string OwnOrigin() const { return "http://" + authority_; }

  // The checks every request passes before the router; empty when it may go on, else the refusal's status.
  int Refusal(const Request& r, bool websocket) {
    if (!EqualFoldASCII(r.host, authority_)) return 403;
    auto origin = r.headers.Find("Origin");
    if (origin && !EqualFoldASCII(*origin, OwnOrigin()) && (websocket || IsRuntimePath(r.path))) return 403;
    if (websocket && !origin) return 403;
    if (!ConstantTimeEqual(CookieValue(r.headers, kCookieName), session_)) return 401;
    return 0;
  }

  // "/?t=<token>": the one request without the cookie. The token works once.
  bool TokenExchange(ResponseWriter& w, const Request& r) {
    if (r.path != "/" || r.QueryValue("t").empty() || !EqualFoldASCII(r.host, authority_)) return false;
    bool ok;
    {
      std::lock_guard l(smu_);
      ok = !token_used_ && ConstantTimeEqual(r.QueryValue("t"), token_);
      if (ok) token_used_ = true;
    }
    if (!ok) {
      HttpError(w, StatusText(403), 403);
      return true;
    }
    w.Header().Set("Set-Cookie", std::string(kCookieName) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
    w.Header().Set("Location", "/");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(303);
    return true;
  }

  static int OnRequest(mg_connection* conn, void* data) {
    auto* self = static_cast<BrowserApp*>(data);
    Request r = ReadRequest(conn);
    r.ctx = self->AppContext();
    CivetWriter w(conn, r.method == "HEAD");
    try {
      if (self->TokenExchange(w, r)) return 1;
      if (int status = self->Refusal(r, false)) {
        HttpError(w, StatusText(status), status);
        return 1;
      }
      self->router()(w, r);
      if (!w.HeaderWritten()) w.WriteHeader(200);
    } catch (const std::exception& e) {
      self->Panic(e.what(), CurrentStack());
    }
    return 1;
  }

  static int OnWSConnect(const mg_connection* cconn, void* data) {
    auto* self = static_cast<BrowserApp*>(data);
    auto* conn = const_cast<mg_connection*>(cconn);
    Request r = ReadRequest(conn);
    if (self->Refusal(r, true) || !FromAppPage(r)) return 1;
    return 0;
  }

  static void OnWSReady(mg_connection* conn, void* data) {
    auto* self = static_cast<BrowserApp*>(data);
    auto w = std::make_shared<SocketWindow>(self->NextWindowID(), conn);
    std::lock_guard l(self->smu_);
    self->sockets_[conn] = w;
  }

  static int OnWSData(mg_connection* conn, int bits, char* data, size_t len, void* cb) {
    auto* self = static_cast<BrowserApp*>(cb);
    int opcode = bits & 0xf;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    std::shared_ptr<SocketWindow> w;
    {
      std::lock_guard l(self->smu_);
      auto it = self->sockets_.find(conn);
      if (it == self->sockets_.end()) return 0;
      w = it->second;
    }
    MessageOrigin origin{self->OwnOrigin(), self->OwnOrigin(), true};
    self->options_.transport->HandleMessage(w, std::string(data, len), origin);
    return 1;
  }

  static void OnWSClose(const mg_connection* conn, void* data) {
    auto* self = static_cast<BrowserApp*>(data);
    std::lock_guard l(self->smu_);
    auto it = self->sockets_.find(conn);
    if (it == self->sockets_.end()) return;
    it->second->Close();
    self->sockets_.erase(it);
  }

  mg_context* ctx_ = nullptr;
  int port_ = 0;
  std::string authority_;
  std::string token_;
  std::string session_;
  CancelFunc cancel_;
  std::thread::id ui_thread_;
  std::atomic<bool> running_{false};

  std::mutex smu_;
  bool token_used_ = false;
  std::map<const mg_connection*, std::shared_ptr<SocketWindow>> sockets_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

void BroadcastWindow::ExecJS(std::string) {
  // Replies go to the tab that made the call (its SocketWindow); a statement for every tab has no frame form.
}

void BroadcastWindow::SendEvent(std::string message) { app_->Broadcast(message); }

}  // namespace browser_host_cpp

Result<std::unique_ptr<App>> NewBrowserApp(AppOptions options) {
  mg_init_library(0);
  if (!mg_check_feature(16)) return Failf("browser host: the HTTP library was built without WebSocket support");
  return std::unique_ptr<App>(std::make_unique<browser_host_cpp::BrowserApp>(std::move(options)));
}

}  // namespace quillomar::windowshell
