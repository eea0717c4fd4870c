#include "platform/windowshell/app.h"

#include <cstdio>
#include <cstdlib>

#include "core/json/json.h"

namespace quillomar::windowshell {

std::string EventMessage(std::string_view name, std::string_view payload_json) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.EndObject();
  (void)w.Finish();
  // The payload is already JSON; it is spliced in as the one data item.
  out.pop_back();
  out += ",\"data\":[";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += "]}";
  return out;
}

namespace app_cpp {

Handler ShellHandler(Runtime* runtime, Handler assets) {
  return [runtime, assets = std::move(assets)](ResponseWriter& w, const Request& r) {
    if (!IsRuntimePath(r.path)) {
      assets(w, r);
      return;
    }
    if (r.path == kRuntimeTablePath) {
      if (r.method != "GET" && r.method != "HEAD") {
        HttpError(w, "method not allowed", 405);
        return;
      }
      auto text = json::Write(runtime->Table(), json::kCompact);
      if (!text) {
        HttpError(w, text.error().Message(), 500);
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Content-Length", std::to_string(text->size()));
      w.WriteHeader(200);
      if (r.method == "GET") w.Write(*text);
      return;
    }
    HttpError(w, "404 page not found", 404);
  };
}

}  // namespace app_cpp

App::App(AppOptions options)
    : options_(std::move(options)),
      logger_(options_.log_handler ? options_.log_handler : NewTextLogHandler(kLevelInfo)) {
  if (!options_.panic_handler) options_.panic_handler = NewShellPanicHandler(nullptr);
  Handler shell = app_cpp::ShellHandler(&runtime_, NewAssetServer(options_.assets));
  router_ = options_.asset_middleware ? options_.asset_middleware(std::move(shell)) : std::move(shell);
  // The dispatcher's own lines (a bound method that threw, among them) go through the shell's logger, so the
  // logger bridge writes and reports them.
  SetShellLogHook([handler = logger_.handler()](int level, std::string_view text) {
    Logger(handler).Log(level, std::string(text));
  });
}

App::~App() { SetShellLogHook(nullptr); }

void App::Emit(std::string_view name, std::string_view payload_json) {
  std::string message = EventMessage(name, payload_json);
  for (const auto& w : Windows()) w->SendEvent(message);
}

void App::Panic(const std::string& what, const std::string& stack) {
  options_.panic_handler(PanicInfo{what, stack, std::chrono::system_clock::now()});
}

void App::AddWindow(std::shared_ptr<AppWindow> w) {
  std::lock_guard l(mu_);
  windows_.push_back(std::move(w));
}

void App::RemoveWindow(const AppWindow* w) {
  std::lock_guard l(mu_);
  std::erase_if(windows_, [&](const auto& p) { return p.get() == w; });
}

std::vector<std::shared_ptr<AppWindow>> App::Windows() const {
  std::lock_guard l(mu_);
  return windows_;
}

Context App::AppContext() const {
  std::lock_guard l(mu_);
  return app_ctx_;
}

Status App::StartAll(const Context& ctx) {
  if (!options_.transport) return Failf("window shell: no message transport");
  {
    std::lock_guard l(mu_);
    app_ctx_ = ctx;
  }
  QUILLOMAR_TRY(options_.transport->Start(ctx, &runtime_));
  return runtime_.StartServices(ctx);
}

void App::RunShutdownHookOnce() {
  std::call_once(shutdown_once_, [&] {
    if (options_.on_shutdown) options_.on_shutdown();
  });
}

void App::StopAll() {
  std::call_once(stop_once_, [&] {
    runtime_.StopServices();
    if (options_.transport) {
      if (auto st = options_.transport->Stop(); !st) {
        logger_.Logf(kLevelWarn, "stop message transport: %s", st.error().Message());
      }
    }
  });
}

}  // namespace quillomar::windowshell
