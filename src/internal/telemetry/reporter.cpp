#include "internal/telemetry/reporter.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/utf8.h"
#include "internal/telemetry/build.h"
#include "internal/telemetry/gate.h"

namespace quillomar::telemetry {

namespace reporter_detail {

std::atomic<std::shared_ptr<Reporter>> gCurrent;
std::atomic<bool> gWebContentReported{false};

constexpr size_t kCrashValueBytes = 16384;

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// The stack of the capturing thread, innermost frame last (the service's order).
Stacktrace CaptureStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  Stacktrace st;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return st;
  for (int i = n - 1; i >= 1; --i) {  // frame 0 is this function
    StackFrame f;
    const std::string_view text = symbols[i];
    const size_t open = text.find('(');
    const size_t plus = text.find('+', open == std::string_view::npos ? 0 : open);
    const size_t close = text.find(')', open == std::string_view::npos ? 0 : open);
    f.package = std::string(text.substr(0, open));
    if (open != std::string_view::npos && close != std::string_view::npos) {
      const size_t end = plus != std::string_view::npos && plus < close ? plus : close;
      const std::string mangled(text.substr(open + 1, end - open - 1));
      f.function = mangled.empty() ? std::string() : Demangle(mangled.c_str());
    }
    f.inApp = true;
    st.frames.push_back(std::move(f));
  }
  std::free(symbols);
  return st;
}

std::string ExceptionTypeName(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name());
  } catch (...) {
    if (auto* t = abi::__cxa_current_exception_type()) return Demangle(t->name());
  }
  return "unknown";
}

std::string ExceptionText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

std::string Load(const std::atomic<std::shared_ptr<const std::string>>& a) {
  auto p = a.load();
  return p ? *p : std::string();
}

}  // namespace reporter_detail

std::shared_ptr<Reporter> Init(ReporterConfig config) {
  std::shared_ptr<Reporter> r(new Reporter());
  r->deviceID_ = std::string(TrimSpace(config.deviceID));
  r->local_ = localRedactions();
  r->enabled_->store(config.enabled);
  httpclient::RoundTripper* base = config.transport ? config.transport.get() : &httpclient::DefaultTransport();
  auto gate = std::make_shared<GateTransport>(base, config.transport, r->enabled_);

  const std::string_view dsn = TrimSpace(config.errorReportAddress);
  if (!dsn.empty()) {
    ErrorReportOptions o;
    o.dsn = std::string(dsn);
    o.release = ReleaseText();
    o.environment = EnvironmentText();
    o.serverName = "-";
    o.transport = gate;
    std::weak_ptr<Reporter> weak = r;
    o.beforeSend = [weak](ErrorEvent& e) {
      auto self = weak.lock();
      if (!self || !self->Enabled()) return false;
      self->scrubErrorEvent(e);
      return true;
    };
    auto client = NewErrorReportClient(std::move(o));
    if (client) r->errors_ = std::move(*client);
  }
  const std::string_view key = TrimSpace(config.analyticsKey);
  if (!key.empty()) {
    AnalyticsOptions o;
    o.key = std::string(key);
    o.endpoint = std::string(TrimSpace(config.analyticsAddress));
    o.batchSize = 50;
    o.shutdownTimeout = std::chrono::seconds(1);
    o.uploadTimeout = std::chrono::seconds(10);
    if (config.analyticsFlushInterval.count() > 0) o.flushInterval = config.analyticsFlushInterval;
    o.transport = gate;
    auto client = NewAnalyticsClient(std::move(o));
    if (client) r->analytics_ = std::move(*client);
  }
  reporter_detail::gCurrent.store(r);
  return r;
}

std::shared_ptr<Reporter> CurrentReporter() { return reporter_detail::gCurrent.load(); }

void ResetReporterForTesting() {
  reporter_detail::gCurrent.store(nullptr);
  reporter_detail::gWebContentReported.store(false);
}

Reporter::~Reporter() = default;

bool Reporter::Active() const { return errors_ != nullptr || analytics_ != nullptr; }
std::string Reporter::UserID() const { return reporter_detail::Load(userID_); }
std::string Reporter::TeamID() const { return reporter_detail::Load(teamID_); }

void Reporter::SetUser(std::string_view user) {
  auto next = std::make_shared<const std::string>(TrimSpace(user));
  auto prev = userID_.exchange(next);
  if (next->empty() || (prev && *prev == *next) || !Enabled() || !analytics_) return;
  AnalyticsMessage identify;
  identify.type = "identify";
  identify.event = "$identify";
  identify.distinctID = *next;
  identify.properties = json::Value::Object();
  identify.properties.Add("device_id", json::Value::String(deviceID_));
  analytics_->Enqueue(std::move(identify));
  if (!deviceID_.empty()) {
    AnalyticsMessage alias;
    alias.type = "alias";
    alias.event = "$create_alias";
    alias.distinctID = *next;
    alias.properties = json::Value::Object();
    alias.properties.Add("distinct_id", json::Value::String(*next));
    alias.properties.Add("alias", json::Value::String(deviceID_));
    analytics_->Enqueue(std::move(alias));
  }
}

void Reporter::SetTeam(std::string_view team) { teamID_.store(std::make_shared<const std::string>(TrimSpace(team))); }

void Reporter::SetUsageOffTeams(const std::vector<std::string>& teams) {
  auto next = std::make_shared<std::set<std::string>>();
  for (const auto& t : teams) {
    const std::string_view s = TrimSpace(t);
    if (!s.empty()) next->emplace(s);
  }
  auto prev = usageOff_.exchange(next);
  if (prev && *prev == *next) return;
  if (auto save = saveUsageOff_.load()) {
    // A std::set iterates in ascending byte order.
    (*save)(std::vector<std::string>(next->begin(), next->end()));
  }
}

void Reporter::OnUsageOffTeamsChanged(std::function<void(const std::vector<std::string>&)> save) {
  if (!save) return;
  saveUsageOff_.store(std::make_shared<const std::function<void(const std::vector<std::string>&)>>(std::move(save)));
}

void Reporter::SetFolderRedactions(FolderNamesAndRoots folders) {
  if (!folders) return;
  folders_.store(std::make_shared<const FolderNamesAndRoots>(std::move(folders)));
}

bool Reporter::UsageAllowed() const {
  if (!Enabled()) return false;
  auto off = usageOff_.load();
  return !(off && off->count(TeamID()) > 0);
}

Redactions Reporter::redactions() const {
  auto f = folders_.load();
  return WithFolders(local_, f ? *f : FolderNamesAndRoots());
}

std::map<std::string, std::string> Reporter::identityTags() const {
  std::map<std::string, std::string> tags{
      {"device_id", deviceID_}, {"app_version", AppVersion()}, {"os", std::string(kPlatform)}};
  if (auto u = UserID(); !u.empty()) tags["user_id"] = u;
  if (auto t = TeamID(); !t.empty()) tags["team_id"] = t;
  return tags;
}

void Reporter::scrubErrorEvent(ErrorEvent& e) const { ScrubErrorEvent(e, redactions(), identityTags(), UserID()); }

void Reporter::CaptureEvent(ErrorEvent e) {
  if (!errors_ || !Enabled()) return;
  errors_->Capture(std::move(e));
}

bool Reporter::FlushErrors(std::chrono::milliseconds timeout) { return errors_ && errors_->Flush(timeout); }

void Reporter::CaptureError(const Error& err, std::string_view where) {
  if (!errors_ || !Enabled()) return;
  ErrorEvent e;
  e.level = "error";
  if (!where.empty()) e.tags["where"] = std::string(where);
  ExceptionInfo x;
  const std::string_view code = FindCode(err);
  x.type = code.empty() ? std::string("error") : std::string(code);
  x.value = err.Message();
  x.stacktrace = reporter_detail::CaptureStack();
  e.exceptions.push_back(std::move(x));
  errors_->Capture(std::move(e));
}

void Reporter::CapturePanic(std::exception_ptr value, std::string_view where) {
  if (!errors_ || !value || !Enabled()) return;
  ErrorEvent e;
  e.level = "fatal";
  if (!where.empty()) e.tags["where"] = std::string(where);
  ExceptionInfo x;
  x.type = reporter_detail::ExceptionTypeName(value);
  x.value = reporter_detail::ExceptionText(value);
  x.stacktrace = reporter_detail::CaptureStack();
  e.exceptions.push_back(std::move(x));
  errors_->Capture(std::move(e));
  if (errors_->Flush(std::chrono::seconds(2))) markCrashReported();
}

std::string crashSummary(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  size_t pos = 0;
  while (pos <= trimmed.size()) {
    const size_t nl = trimmed.find('\n', pos);
    const std::string_view line = TrimSpace(trimmed.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with("panic:") || line.starts_with("fatal error:")) return std::string(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

void Reporter::ReportPreviousCrash(Logs* logs) {
  if (logs == nullptr || logs->PreviousCrash().empty() || !errors_ || !Enabled()) return;
  const std::string text = logs->TakePreviousCrash();
  if (text.empty()) return;
  ErrorEvent e;
  e.level = "fatal";
  e.tags["where"] = "previous-run";
  e.message = crashSummary(text);
  ExceptionInfo x;
  x.type = "crash";
  x.value = text.substr(0, reporter_detail::kCrashValueBytes);
  e.exceptions.push_back(std::move(x));
  errors_->Capture(std::move(e));
}

void Reporter::Close() {
  std::call_once(closed_, [this] {
    if (errors_ && Enabled()) errors_->Flush(std::chrono::seconds(1));
    if (analytics_) analytics_->Close();
  });
}

std::thread StartGuarded(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { RecoverPanic(name, fn); });
}

void ReportWebContentTerminated(std::string_view reason) {
  if (auto logs = CurrentLogs()) logs->Printf("ERROR", "web content process terminated %s", reason);
  auto r = CurrentReporter();
  if (!r || !r->HasErrorClient() || !r->Enabled()) return;
  if (reporter_detail::gWebContentReported.exchange(true)) return;
  Error err("web content process terminated");
  if (!reason.empty()) err = Error("web content process terminated (" + std::string(reason) + ")");
  r->CaptureError(err, "webview");
  r->FlushErrors(std::chrono::seconds(2));
}

}  // namespace quillomar::telemetry
