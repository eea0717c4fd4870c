#include "internal/telemetry/errorreport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/uuid.h"
#include "core/json/json.h"

namespace quillomar::telemetry {

namespace errorreport_detail {

void WriteStack(json::Writer& w, const Stacktrace& st) {
  w.BeginObject();
  w.Key("frames");
  w.BeginArray();
  for (const StackFrame& f : st.frames) {
    w.BeginObject();
    w.FieldOmitEmpty("function", f.function);
    w.FieldOmitEmpty("module", f.module);
    w.FieldOmitEmpty("filename", f.filename);
    w.FieldOmitEmpty("abs_path", f.absPath);
    w.FieldOmitEmpty("package", f.package);
    w.FieldOmitEmpty("lineno", f.lineno);
    w.FieldOmitEmpty("colno", f.colno);
    w.Field("in_app", f.inApp);
    w.FieldOmitEmpty("pre_context", f.preContext);
    w.FieldOmitEmpty("context_line", f.contextLine);
    w.FieldOmitEmpty("post_context", f.postContext);
    if (!f.vars.IsNull()) w.Field("vars", f.vars);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace errorreport_detail

std::string EncodeErrorEvent(const ErrorEvent& e) {
  using errorreport_detail::WriteStack;
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("event_id", e.eventID);
  w.Field("timestamp", FormatRFC3339Nano(e.timestamp.UTC()));
  w.Field("level", e.level);
  w.Field("platform", e.platform);
  w.FieldOmitEmpty("logger", e.logger);
  w.FieldOmitEmpty("server_name", e.serverName);
  w.FieldOmitEmpty("release", e.release);
  w.FieldOmitEmpty("environment", e.environment);
  if (!e.message.empty()) {
    w.Key("message");
    w.BeginObject();
    w.Field("formatted", e.message);
    w.EndObject();
  }
  w.FieldOmitEmpty("transaction", e.transaction);
  w.Field("tags", e.tags);
  if (!e.contexts.empty()) {
    w.Key("contexts");
    w.BeginObject();
    for (const auto& [k, v] : e.contexts) w.Field(k, v);
    w.EndObject();
  }
  w.Key("user");
  w.BeginObject();
  w.FieldOmitEmpty("id", e.user.id);
  w.FieldOmitEmpty("email", e.user.email);
  w.FieldOmitEmpty("username", e.user.username);
  w.FieldOmitEmpty("ip_address", e.user.ipAddress);
  w.FieldOmitEmpty("name", e.user.name);
  w.EndObject();
  if (!e.exceptions.empty()) {
    w.Key("exception");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const ExceptionInfo& x : e.exceptions) {
      w.BeginObject();
      w.Field("type", x.type);
      w.Field("value", x.value);
      w.FieldOmitEmpty("module", x.module);
      if (x.stacktrace) {
        w.Key("stacktrace");
        WriteStack(w, *x.stacktrace);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  if (!e.threads.empty()) {
    w.Key("threads");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const ThreadInfo& t : e.threads) {
      w.BeginObject();
      w.FieldOmitEmpty("name", t.name);
      if (t.stacktrace) {
        w.Key("stacktrace");
        WriteStack(w, *t.stacktrace);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.FieldOmitEmpty("fingerprint", e.fingerprint);
  if (!e.breadcrumbs.IsNull()) {
    w.Key("breadcrumbs");
    w.BeginObject();
    w.Field("values", e.breadcrumbs);
    w.EndObject();
  }
  if (!e.modules.IsNull()) w.Field("modules", e.modules);
  if (!e.request.IsNull()) w.Field("request", e.request);
  w.EndObject();
  if (!w.Finish()) return "{}";
  return out;
}

namespace errorreport_detail {

struct Dsn {
  std::string publicKey;
  std::string endpoint;
};

Result<Dsn> ParseDsn(std::string_view dsn) {
  const size_t scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return Fail(Error("error-report address has no scheme"));
  const std::string_view proto = dsn.substr(0, scheme);
  if (proto != "http" && proto != "https") return Fail(Error("error-report address has an unsupported scheme"));
  std::string_view rest = dsn.substr(scheme + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return Fail(Error("error-report address has no key"));
  std::string_view key = rest.substr(0, at);
  key = key.substr(0, key.find(':'));
  rest = rest.substr(at + 1);
  const size_t slash = rest.find('/');
  if (key.empty() || slash == std::string_view::npos || slash == 0) {
    return Fail(Error("error-report address is incomplete"));
  }
  const std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t last = path.rfind('/');
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  const std::string_view prefix = last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  if (project.empty()) return Fail(Error("error-report address has no project"));
  Dsn d;
  d.publicKey = std::string(key);
  d.endpoint = std::string(proto) + "://" + std::string(host) + "/" + std::string(prefix) + "api/" +
               std::string(project) + "/envelope/";
  return d;
}

std::string EventID() {
  auto u = NewV4();
  std::string s = u ? u->String() : std::string(32, '0');
  std::string out;
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

class Client final : public ErrorReportClient {
 public:
  Client(ErrorReportOptions options, Dsn dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {
    worker_ = std::thread([this] { Run(); });
  }
  ~Client() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    stop_.second();
    worker_.join();
  }

  void Capture(ErrorEvent e) override {
    e.eventID = EventID();
    if (e.timestamp.IsZero()) e.timestamp = Time::Now();
    if (e.release.empty()) e.release = options_.release;
    if (e.environment.empty()) e.environment = options_.environment;
    e.serverName = options_.serverName;
    if (options_.beforeSend && !options_.beforeSend(e)) return;
    const std::string body = EncodeErrorEvent(e);
    std::string envelope = "{\"event_id\":\"" + e.eventID + "\",\"dsn\":";
    json::AppendQuoted(envelope, options_.dsn);
    envelope += ",\"sent_at\":\"" + FormatRFC3339Nano(Time::Now().UTC()) + "\"}\n";
    envelope += "{\"type\":\"event\",\"length\":" + std::to_string(body.size()) + "}\n";
    envelope += body;
    envelope += "\n";
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= options_.maxQueued) return;
      queue_.push_back(std::move(envelope));
    }
    cv_.notify_all();
  }

  bool Flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && inFlight_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::string envelope = std::move(queue_.front());
      queue_.pop_front();
      ++inFlight_;
      lock.unlock();
      Send(envelope);
      lock.lock();
      --inFlight_;
      if (queue_.empty() && inFlight_ == 0) idle_.notify_all();
    }
  }

  void Send(const std::string& envelope) {
    auto [ctx, cancel] = WithTimeout(stop_.first, std::chrono::seconds(10));
    httpclient::Request req;
    req.method = "POST";
    req.url = dsn_.endpoint;
    req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                   {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn_.publicKey +
                                         ", sentry_client=quillomar-native/1.0"}};
    req.contentLength = static_cast<int64_t>(envelope.size());
    req.body = httpclient::StringBody(envelope);
    auto r = options_.transport->RoundTrip(ctx, std::move(req));
    if (r && r->body) (void)httpclient::ReadAll(*r->body, 1 << 20);
    cancel();
  }

  ErrorReportOptions options_;
  Dsn dsn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  int inFlight_ = 0;
  bool stopping_ = false;
  // Cancels a send in progress when the client goes away.
  std::pair<Context, CancelFunc> stop_ = WithCancel(Context::Background());
  std::thread worker_;
};

}  // namespace errorreport_detail

Result<std::unique_ptr<ErrorReportClient>> NewErrorReportClient(ErrorReportOptions options) {
  auto dsn = errorreport_detail::ParseDsn(options.dsn);
  if (!dsn) return Fail(std::move(dsn).error());
  if (!options.transport) return Fail(Error("error-report client needs a transport"));
  return std::unique_ptr<ErrorReportClient>(new errorreport_detail::Client(std::move(options), std::move(*dsn)));
}

}  // namespace quillomar::telemetry
