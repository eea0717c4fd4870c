// A small program that runs the window shell with the built-in page and a test service, for the browser-host and
// desktop-window tests. It is not the desktop program: it has no registry and opens no home directory of its own.
//
//   window_harness --home DIR [--record FILE] [--selftest] [--quit-after-ms N] [--serve-file PATH]
//                  [--preview-file PATH]
//
// --home is the local home of the configuration database that the real ConfigAPI reads. --serve-file answers
// /preview/bench/file with that file, streamed in pieces (for the streaming benchmark). --preview-file registers a
// file with the program's preview file server, when the build has one, and prints "preview: <address>" (or
// "preview: unavailable").
//
// --record writes every reply statement the transport hands to a window, one per line, so a test can compare the
// bytes the two hosts send. --selftest (desktop) posts calls from the page once it has loaded, as the page's runtime
// would, and quits after they are answered; the results go to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/config/baseconfig.h"
#include "core/json/json.h"
#include "frontend_dist.h"
#include "internal/webviewhost/bridge.h"
#include "platform/windowshell/hosts/hosts.h"
#include "usecase/config/configapi.h"
#ifdef QUILLOMAR_HAVE_PREVIEWS
#include "services/previewfiles.h"
#endif

using namespace quillomar;
using namespace quillomar::windowshell;

namespace {

std::mutex g_record_mu;
std::FILE* g_record = nullptr;

class RecordingWindow : public Window {
 public:
  explicit RecordingWindow(std::shared_ptr<Window> inner) : inner_(std::move(inner)) {}
  uint32_t ID() const override { return inner_->ID(); }
  std::string Name() const override { return inner_->Name(); }
  void ExecJS(std::string statement) override {
    {
      std::lock_guard l(g_record_mu);
      if (g_record) {
        std::fprintf(g_record, "%s\n", statement.c_str());
        std::fflush(g_record);
      }
    }
    inner_->ExecJS(std::move(statement));
  }

 private:
  std::shared_ptr<Window> inner_;
};

class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Status Start(const Context& ctx, MessageProcessor* p) override { return inner_->Start(ctx, p); }
  std::string JSClient() const override { return inner_->JSClient(); }
  Status Stop() override { return inner_->Stop(); }
  void HandleMessage(std::shared_ptr<Window> w, std::string m, MessageOrigin o) override {
    inner_->HandleMessage(std::make_shared<RecordingWindow>(std::move(w)), std::move(m), std::move(o));
  }

 private:
  std::shared_ptr<Transport> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  std::string home;
  std::string serve_file;
  std::string preview_file;
  bool selftest = false;
  long quit_after_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) record = argv[++i];
    else if (a == "--home" && i + 1 < argc) home = argv[++i];
    else if (a == "--serve-file" && i + 1 < argc) serve_file = argv[++i];
    else if (a == "--preview-file" && i + 1 < argc) preview_file = argv[++i];
    else if (a == "--selftest") selftest = true;
    else if (a == "--quit-after-ms" && i + 1 < argc) quit_after_ms = std::atol(argv[++i]);
  }
  if (!record.empty()) g_record = std::fopen(record.c_str(), "a");

  std::shared_ptr<Transport> transport = std::make_shared<webviewhost::hostTransport>();
  if (g_record) transport = std::make_shared<RecordingTransport>(transport);

  AppOptions o;
  o.name = "Quillomar";
  o.description = "Quillomar";
  o.icon_png = frontend::Icon();
  o.assets = frontend::DistFiles();
  Handler preview;
  if (!serve_file.empty()) {
    preview = [serve_file](ResponseWriter& w, const Request& r) {
      if (r.path != "/preview/bench/file") {
        HttpError(w, "404 page not found", 404);
        return;
      }
      int fd = ::open(serve_file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        HttpError(w, "404 page not found", 404);
        return;
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(st.st_size));
      w.WriteHeader(200);
      std::vector<char> buf(1 << 20);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      }
      ::close(fd);
    };
  }
#ifdef QUILLOMAR_HAVE_PREVIEWS
  auto previews = std::make_shared<services::PreviewFileServer>();
  if (!preview_file.empty()) {
    std::string name = preview_file.substr(preview_file.rfind('/') + 1);
    auto address = previews->RegisterPreviewFile(preview_file, name, "text/html");
    std::printf("preview: %s\n", address ? address->c_str() : address.error().Message().c_str());
    std::fflush(stdout);
    preview = [previews](ResponseWriter& w, const Request& r) { previews->ServeHTTP(w, r); };
  }
#else
  if (!preview_file.empty()) {
    std::printf("preview: unavailable\n");
    std::fflush(stdout);
  }
#endif
  o.asset_middleware = [preview](Handler next) { return PageOnlyRuntime(PreviewRoute(preview)(std::move(next))); };
  o.transport = transport;
  o.on_browser_address = [](const std::string& url) {
    std::printf("quillomar: open %s\n", url.c_str());
    std::fflush(stdout);
  };
  auto made = NewApp(std::move(o));
  if (!made) {
    std::fprintf(stderr, "window_harness: %s\n", made.error().Message().c_str());
    return 2;
  }
  App* app = made->get();

  config::BaseConfig cfg;
  if (!home.empty()) {
    auto opened = config::NewBaseConfigWithDir(Context::Background(), home);
    if (!opened) {
      std::fprintf(stderr, "window_harness: %s\n", opened.error().Message().c_str());
      return 2;
    }
    cfg = std::move(*opened);
    auto api = std::make_shared<configservice::ConfigAPI>(std::make_shared<configservice::Service>(cfg.DB()),
                                                          cfg.ConfigDir());
    api->Initialize(Context::Background());
    app->RegisterService(api->Bind(api));
  }

  Service test("ShellTestAPI");
  test.Method("Echo", [](const Context&, json::Value v) { return v; });
  test.Method("Slow", [](const Context& ctx, int64_t ms, json::Value v) {
    ctx.WaitFor(std::chrono::milliseconds(ms));
    return v;
  });
  test.Method("Emit", [app](const Context&, std::string name, json::Value payload) {
    auto text = json::Write(payload, json::kCompact);
    app->Emit(name, text ? *text : "null");
  });
  test.Method("Quit", [app](const Context&) { app->Quit(); });
  test.Method("Report", [](const Context&, std::string line) {
    std::printf("report: %s\n", line.c_str());
    std::fflush(stdout);
  });
  app->RegisterService(std::move(test));

  WindowOptions w;
  w.title = "Quillomar";
  WindowSize size = MainWindowSize(app->UsableScreenArea());
  w.width = size.width;
  w.height = size.height;
  w.background_r = 248;
  w.background_g = 247;
  w.background_b = 243;
  auto window = app->NewWindow(w);

  std::thread quitter;
  if (quit_after_ms > 0) {
    quitter = std::thread([app, quit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(quit_after_ms));
      app->Quit();
    });
  }
  if (selftest) {
    // Posts calls the way the page's runtime does (a DOM event the relay forwards) and reports each reply back
    // through the same channel; the test reads the "report:" lines.
    std::thread([window] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      window->ExecJS(R"JS((async () => {
  const table = await (await fetch('/quillomar/runtime/table')).json();
  const svc = table.services.find((s) => s.name === 'ShellTestAPI');
  const post = (call) => document.dispatchEvent(new CustomEvent('quillomar-host-call', { detail: JSON.stringify(call) }));
  const report = (line) => post({ id: 'r' + Math.random(), object: svc.object, method: svc.methods.Report, args: [line] });
  const seen = new Map();
  window._quillomarHostReply = (id, ok, payload) => {
    if (id.startsWith('r')) return;
    seen.set(id, JSON.stringify([ok, payload]));
  };
  post({ id: 'echo', object: svc.object, method: svc.methods.Echo, args: [{ text: '<b>&', n: 1.5 }] });
  // A sandboxed frame tries to reach the shell: it has no handler and cannot dispatch into this document.
  const f = document.createElement('iframe');
  f.setAttribute('sandbox', 'allow-scripts');
  f.srcdoc = `<script>
    try { window.webkit.messageHandlers.quillomarHost.postMessage('{"id":"frame","object":${svc.object},"method":${svc.methods.Echo},"args":[1]}'); } catch (e) {}
    try { parent.document.dispatchEvent(new CustomEvent('quillomar-host-call', { detail: '{"id":"frame2","object":${svc.object},"method":${svc.methods.Echo},"args":[1]}' })); } catch (e) {}
  <\/script>`;
  document.body.append(f);
  // 1000 calls at once, the slow ones first: every one is answered.
  for (let i = 0; i < 1000; i++) {
    const slow = i < 100;
    post({ id: 'm' + i, object: svc.object, method: slow ? svc.methods.Slow : svc.methods.Echo, args: slow ? [300, i] : [i] });
  }
  const start = Date.now();
  while (Date.now() - start < 20000) {
    let all = seen.has('echo');
    for (let i = 0; all && i < 1000; i++) all = seen.has('m' + i);
    if (all) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 500));
  let answered = 0;
  for (let i = 0; i < 1000; i++) if (seen.get('m' + i) === JSON.stringify([true, i])) answered++;
  // A large answer streams through the host (a pipe the web view reads) rather than through memory at once.
  const big = await fetch('/preview/bench/file');
  report('streamed=' + (big.ok ? (await big.arrayBuffer()).byteLength : big.status));
  // The handler lives in the relay's world only: the page's own scripts cannot post to it.
  report('pageHandler=' + (window.webkit?.messageHandlers?.quillomarHost ? 'reachable' : 'none'));
  report('title=' + document.title);
  report('echo=' + seen.get('echo'));
  report('answered=' + answered);
  report('frame=' + (seen.has('frame') || seen.has('frame2') ? 'answered' : 'none'));
  report('done');
  // Quit through a bound call: from a worker thread, so it is posted to the UI thread and waited for.
  await new Promise((r) => setTimeout(r, 3000));
  post({ id: 'quit', object: svc.object, method: svc.methods.Quit, args: [] });
})();)JS");
    }).detach();
  }
  Status st = app->Run();
  if (quitter.joinable()) quitter.join();
  made->reset();
  if (!home.empty()) (void)cfg.Close();
  if (!st) {
    std::fprintf(stderr, "window_harness: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
