// The desktop host: GTK 3 windows with a web view each. The page is served from quillomar-app://app/ through the
// shell's router; page calls reach the shell through a relay that lives in an isolated script world.
//
// Why the relay: a message handler registered in the page's own world could be called by any script the page runs,
// frames included. The handler is registered only in the world "quillomar-relay"; the user script in that world is
// injected into top-level documents only, checks that the document is the program's own page, and forwards the
// page's "quillomar-host-call" DOM events to the handler. A sandboxed frame can neither post to the handler (it has
// none) nor dispatch events into the top document (it is cross-origin to it).
//
// GTK owns the main thread. Everything that touches GTK or WebKit runs there; bound calls and asset requests run on
// worker threads, and their answers are posted back.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "platform/windowshell/hosts/hosts.h"
#include "platform/windowshell/pool.h"

namespace quillomar::windowshell {

namespace desktop_host_cpp {

constexpr const char* kScheme = "quillomar-app";
constexpr const char* kPageOrigin = "quillomar-app://app";
constexpr const char* kRelayWorld = "quillomar-relay";
constexpr const char* kHandlerName = "quillomarHost";

constexpr const char* kRelayScript = R"JS((() => {
  if (location.protocol !== 'quillomar-app:' || location.host !== 'app') return;
  const handler = window.webkit.messageHandlers.quillomarHost;
  document.addEventListener('quillomar-host-call', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  }, true);
})();)JS";

// Runs fn on the GTK thread (through the default main context) without waiting. Always queued: an invoke on the
// default context would run fn at once on a thread that happens to acquire the context while the GTK thread is
// between iterations (or done with the loop), and GTK must only ever be touched on its own thread.
void Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Streams a handler's answer into the web view: the status and header fields go over when the header is written,
// the body through a pipe whose read end the web view reads. Writes block on the pipe, never on the GTK thread.
class PipeWriter : public ResponseWriter {
 public:
  PipeWriter(WebKitURISchemeRequest* request, bool head) : request_(request), head_(head) {}
  ~PipeWriter() override { Finish(); }
  HttpHeaders& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot make a pipe");
      Post([req = request_, err] {
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        g_object_unref(req);
      });
      request_ = nullptr;
      return;
    }
    write_fd_ = fds[1];
    gint64 length = -1;
    if (auto cl = header_.Find("Content-Length")) length = std::strtoll(cl->c_str(), nullptr, 10);
    if (head_) length = 0;
    auto fields = header_.Fields();
    Post([req = request_, read_fd = fds[0], status, length, fields] {
      GInputStream* stream = g_unix_input_stream_new(read_fd, TRUE);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
      std::string_view reason = StatusText(status);
      webkit_uri_scheme_response_set_status(resp, status, reason.empty() ? nullptr : std::string(reason).c_str());
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, v] : fields) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
        soup_message_headers_append(h, k.c_str(), v.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership of h
      webkit_uri_scheme_request_finish_with_response(req, resp);
      g_object_unref(resp);
      g_object_unref(stream);
      g_object_unref(req);
    });
    request_ = nullptr;
  }
  bool Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    if (write_fd_ < 0) return false;
    if (head_) return true;
    while (!data.empty()) {
      ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(write_fd_);
        write_fd_ = -1;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool HeaderWritten() const override { return written_; }
  void Finish() {
    if (!written_) WriteHeader(200);
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
  }

 private:
  WebKitURISchemeRequest* request_;  // owned reference until the header goes over
  bool head_;
  bool written_ = false;
  int write_fd_ = -1;
  HttpHeaders header_;
};

class DesktopApp;

class DesktopWindow : public AppWindow, public std::enable_shared_from_this<DesktopWindow> {
 public:
  DesktopWindow(uint32_t id, DesktopApp* app, WindowOptions options) : id_(id), app_(app), opts_(std::move(options)) {}
  uint32_t ID() const override { return id_; }
  std::string Name() const override { return opts_.name; }
  void ExecJS(std::string statement) override {
    auto self = shared_from_this();
    Post([self, statement = std::move(statement)] {
      if (!self->view_) return;
      webkit_web_view_evaluate_javascript(self->view_, statement.c_str(), static_cast<gssize>(statement.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  void SendEvent(std::string message) override { ExecJS("window._quillomarHostEvent?.(" + message + ")"); }
  void Show() override {
    auto self = shared_from_this();
    Post([self] {
      if (!self->window_) return;
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_widget_show_all(self->window_);
      gtk_window_present(GTK_WINDOW(self->window_));
    });
  }
  void Hide() override {
    auto self = shared_from_this();
    Post([self] {
      if (self->window_) gtk_widget_hide(self->window_);
    });
  }
  void ShowWithActivationToken(std::string token) override {
    auto self = shared_from_this();
    Post([self, token = std::move(token)] {
      if (!self->window_) return;
      if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(self->window_), token.c_str());
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_widget_show_all(self->window_);
      gtk_window_present(GTK_WINDOW(self->window_));
    });
  }

  // GTK thread only.
  void Create(WebKitWebContext* context);
  void Destroy() {
    if (window_) gtk_widget_destroy(window_);
  }
  const WindowOptions& options() const { return opts_; }
  GtkWindow* GtkHandle() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  static void OnDestroy(GtkWidget*, gpointer data);
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

  uint32_t id_;
  DesktopApp* app_;
  WindowOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class DesktopApp : public App {
 public:
  explicit DesktopApp(AppOptions options)
      : App(std::move(options)),
        pool_([this](const std::string& what, const std::string& stack) { Panic(what, stack); }) {
    signal(SIGPIPE, SIG_IGN);
    gtk_thread_ = std::this_thread::get_id();
  }
  ~DesktopApp() override { pool_.Stop(); }

  std::shared_ptr<AppWindow> NewWindow(WindowOptions options) override {
    auto w = std::make_shared<DesktopWindow>(NextWindowID(), this, std::move(options));
    AddWindow(w);
    if (running_) {
      Post([this, w] {
        w->Create(Context());
        if (!w->options().hidden) w->Show();
      });
    }
    return w;
  }

  Status Run() override {
    gtk_thread_ = std::this_thread::get_id();
    SetIcon();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    loop_alive_ = true;
    if (auto st = StartAll(ctx); !st) {
      loop_alive_ = false;
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      return st;
    }
    for (const auto& w : Windows()) {
      auto* dw = static_cast<DesktopWindow*>(w.get());
      dw->Create(Context());
      if (!dw->options().hidden) dw->Show();
    }
    running_ = true;
    if (!quit_requested_) gtk_main();
    running_ = false;
    RunShutdownHookOnce();
    for (const auto& w : Windows()) static_cast<DesktopWindow*>(w.get())->Destroy();
    // The services stop on a helper thread while this thread keeps serving the main context: a call still in
    // flight may post work here (a Quit, a dialog) and wait for it, and the transport's Stop waits for that call.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      cancel_();
      StopAll();
      stopped = true;
      g_main_context_wakeup(nullptr);
    });
    while (!stopped) g_main_context_iteration(nullptr, TRUE);
    stopper.join();
    loop_alive_ = false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    pool_.Stop();
    return Ok();
  }

  void Quit() override {
    RunOnUIThread([this] {
      RunShutdownHookOnce();
      if (!quit_requested_) {
        quit_requested_ = true;
        if (running_) gtk_main_quit();
      }
    });
  }

  void Hide() override {
    for (const auto& w : Windows()) w->Hide();
  }

  Result<std::string> FileDialog(const FileDialogOptions& o) override {
    std::string path;
    RunOnUIThread([&] { path = RunDialog(o); });
    return path;
  }

  bool Confirm(const std::string& title, const std::string& question) override {
    bool yes = false;
    RunOnUIThread([&] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                                 "%s", question.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
      gtk_widget_destroy(dialog);
    });
    return yes;
  }

  Status OpenURL(std::string_view url) override {
    std::string u(url);
    Status out = Ok();
    RunOnUIThread([&] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        out = Failf("open %q: %s", u, err ? err->message : "unknown failure");
        if (err) g_error_free(err);
      }
    });
    return out;
  }

  WindowSize UsableScreenArea() override {
    WindowSize out;
    RunOnUIThread([&] {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return;
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      if (!monitor) return;
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      // The work area comes in application pixels; with the monitor's scale they are device pixels at 96 x scale.
      int scale = gdk_monitor_get_scale_factor(monitor);
      if (scale < 1) scale = 1;
      out = WorkAreaIn96Dpi(area.width * scale, area.height * scale, 96 * scale);
    });
    return out;
  }

  void RunOnUIThread(std::function<void()> fn) override {
    if (std::this_thread::get_id() == gtk_thread_) {
      fn();
      return;
    }
    if (!loop_alive_) {
      // Before the loop runs (or after it ended) nothing else touches GTK; the work waits for no one.
      std::lock_guard l(pre_loop_mu_);
      fn();
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }

  // GTK thread: the shared web context with the page's scheme registered.
  WebKitWebContext* Context() {
    if (context_) return context_;
    if (!options_.webview_data_dir.empty()) {
      std::string cache = options_.webview_data_dir + "/cache";
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", options_.webview_data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      context_ = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(context_, kScheme, &DesktopApp::OnScheme, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
    return context_;
  }

  void HandleMessage(std::shared_ptr<DesktopWindow> w, std::string message, MessageOrigin origin) {
    options_.transport->HandleMessage(std::move(w), std::move(message), std::move(origin));
  }

  void WindowClosed(DesktopWindow* w) {
    RemoveWindow(w);
    if (options_.quit_on_last_window_closed && Windows().empty() && running_ && !quit_requested_) {
      RunShutdownHookOnce();
      quit_requested_ = true;
      gtk_main_quit();
    }
  }

 private:
  void SetIcon() {
    if (options_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.icon_png.data()),
                                options_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
  }

  std::string RunDialog(const FileDialogOptions& o) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (o.kind == FileDialogOptions::Kind::kOpenDirectory) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (o.kind == FileDialogOptions::Kind::kSaveFile) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    }
    // Owned by the main window (the first one made) while it exists.
    GtkWindow* parent = nullptr;
    auto windows = Windows();
    if (!windows.empty()) parent = static_cast<DesktopWindow*>(windows.front().get())->GtkHandle();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.c_str(), parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (o.kind != FileDialogOptions::Kind::kOpenFile) gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (o.kind == FileDialogOptions::Kind::kSaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!o.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, o.suggested_name.c_str());
    }
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(chooser, o.directory.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.display_name.c_str());
      std::string_view patterns = f.pattern;
      while (!patterns.empty()) {
        size_t semi = patterns.find(';');
        std::string one(patterns.substr(0, semi));
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        out = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return out;
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    Request r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // quillomar-app://app/path?query#fragment
    std::string_view rest = uri;
    if (size_t p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    size_t slash = rest.find('/');
    r.host = std::string(rest.substr(0, slash));
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    target = target.substr(0, target.find('#'));
    size_t q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    auto decoded = PercentDecode(r.raw_path, false);
    r.path = decoded ? *decoded : r.raw_path;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name;
      const char* value;
      while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.Add(name, value);
    }
    r.ctx = self->AppContext();
    g_object_ref(request);
    self->pool_.Submit([self, request, r = std::move(r)] {
      PipeWriter w(request, r.method == "HEAD");
      self->router()(w, r);
      w.Finish();
    });
  }

  ElasticPool pool_;
  std::thread::id gtk_thread_;
  std::atomic<bool> running_{false};     // gtk_main is running
  std::atomic<bool> loop_alive_{false};  // the main context is served (from the loop's start to the services' stop)
  bool quit_requested_ = false;  // GTK thread only
  CancelFunc cancel_;
  WebKitWebContext* context_ = nullptr;
  std::mutex pre_loop_mu_;

  friend class DesktopWindow;
};

void DesktopWindow::Create(WebKitWebContext* context) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kHandlerName, kRelayWorld);
  g_signal_connect(ucm, (std::string("script-message-received::") + kHandlerName).c_str(), G_CALLBACK(OnMessage),
                   this);
  WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld,
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                       nullptr));
  g_object_unref(ucm);
  GdkRGBA bg{opts_.background_r / 255.0, opts_.background_g / 255.0, opts_.background_b / 255.0,
             opts_.background_a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnTerminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.min_width;
  hints.min_height = opts_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  // The window object outlives its GTK widgets while the app lists it; the destroy handler unlists it.
  std::string url = std::string(kPageOrigin) + (opts_.url.starts_with("/") ? opts_.url : "/" + opts_.url);
  webkit_web_view_load_uri(view_, url.c_str());
}

void DesktopWindow::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->app_->WindowClosed(self);
}

void DesktopWindow::OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (!self->view_ || !value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The relay runs only in top-level documents of the page's own address; the origin is read from the view.
  MessageOrigin origin;
  origin.pageOrigin = kPageOrigin;
  origin.mainFrame = true;
  const char* uri = webkit_web_view_get_uri(self->view_);
  std::string_view u = uri ? uri : "";
  std::string prefix = std::string(kPageOrigin) + "/";
  if (u.starts_with(prefix)) origin.origin = kPageOrigin;
  self->app_->HandleMessage(self->shared_from_this(), std::move(message), std::move(origin));
}

void DesktopWindow::OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  const char* kind = "unknown";
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: kind = "crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: kind = "exceeded-memory-limit"; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: kind = "terminated-by-api"; break;
  }
  // The log bridge recognises this text and reports the ended web content process.
  self->app_->logger().Logf(kLevelError, "webview2: process failed (kind=%s)", kind);
}

}  // namespace desktop_host_cpp

Result<std::unique_ptr<App>> NewDesktopApp(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Failf("desktop host: cannot open the display");
  return std::unique_ptr<App>(std::make_unique<desktop_host_cpp::DesktopApp>(std::move(options)));
}

}  // namespace quillomar::windowshell
