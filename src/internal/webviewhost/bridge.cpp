#include "internal/webviewhost/bridge.h"

#include <limits>

#include "core/base/format.h"

namespace quillomar::webviewhost {

namespace bridge_cpp {

std::string QuotedJSON(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text, true);
  return out;
}

// The payload of a failed call: the call-error record when there is one, else the failure's text.
std::string FailurePayload(const Error& err) {
  if (const windowshell::CallError* record = windowshell::FindCallError(err)) {
    if (auto encoded = json::Marshal(*record, json::kCompact)) return *encoded;
  }
  return QuotedJSON(err.Message());
}

}  // namespace bridge_cpp

Result<hostCall> DecodeHostCall(std::string_view message) {
  auto v = json::Parse(message);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Failf("host call is not a JSON object");
  hostCall call;
  json::Value args;
  bool hasArgs = v->Find("args") != nullptr;
  QUILLOMAR_TRY(json::ObjectReader(*v)
                    .Field("id", &call.id)
                    .Field("object", &call.object)
                    .Field("method", &call.method)
                    .Field("args", &args)
                    .Field("windowName", &call.windowName)
                    .Field("clientId", &call.clientId)
                    .AllowUnknownFields()
                    .Finish());
  if (hasArgs) call.args = std::move(args);
  return call;
}

std::string ReplyStatement(std::string_view id, bool ok, std::string_view payload) {
  std::string out = "window._quillomarHostReply?.(";
  json::AppendQuoted(out, id, true);
  out += ok ? ",true," : ",false,";
  out += payload;
  out += ')';
  return out;
}

hostTransport::~hostTransport() { (void)Stop(); }

Status hostTransport::Start(const Context& ctx, windowshell::MessageProcessor* processor) {
  ctx_ = ctx;
  processor_ = processor;
  return Ok();
}

Status hostTransport::Stop() {
  std::map<uint64_t, std::thread> workers;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    work_.notify_all();
    // Workers finish the queued messages before they end.
    drained_.wait(lock, [this] { return finished_.size() == workers_.size(); });
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
  return Ok();
}

void hostTransport::ReapLocked() {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();  // the worker has left its loop; joining only collects the thread
    workers_.erase(it);
  }
  finished_.clear();
}

void hostTransport::Work(uint64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopped_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty() || stopped_; });
    --idle_;
    if (!woken) break;
  }
  finished_.push_back(id);
  drained_.notify_all();
}

void hostTransport::HandleMessage(std::shared_ptr<windowshell::Window> window, std::string message,
                                  windowshell::MessageOrigin origin) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  ReapLocked();
  queue_.push_back([this, window = std::move(window), message = std::move(message), origin = std::move(origin)] {
    handleMessage(window.get(), message, origin);
  });
  // Every queued message needs a worker of its own that is not busy: start one when the idle ones are all spoken for.
  if (queue_.size() > idle_) {
    const uint64_t id = nextWorker_++;
    workers_.emplace(id, std::thread([this, id] { Work(id); }));
  } else {
    work_.notify_one();
  }
}

void hostTransport::handleMessage(windowshell::Window* window, std::string_view message,
                                  const windowshell::MessageOrigin& origin) {
  if (!windowshell::FromOwnTopLevelPage(origin)) return;
  auto call = DecodeHostCall(message);
  if (!call || call->id.empty()) return;
  auto [ok, payload] = run(window, *call);
  if (window != nullptr) window->ExecJS(ReplyStatement(call->id, ok, payload));
}

std::pair<bool, std::string> hostTransport::run(windowshell::Window* window, const hostCall& call) {
  if (!call.object || !call.method) return {false, bridge_cpp::QuotedJSON("runtime call without object or method")};
  if (processor_ == nullptr) return {false, bridge_cpp::QuotedJSON("runtime call before the bridge started")};
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  if (*call.object < 0 || *call.object > kMax || *call.method < 0 || *call.method > kMax) {
    Error err = windowshell::NewCallError(Format("unknown bound object %d or method %d", *call.object, *call.method),
                                          "", windowshell::kReferenceError);
    return {false, bridge_cpp::FailurePayload(err)};
  }
  windowshell::RuntimeRequest request;
  request.object = static_cast<uint32_t>(*call.object);
  request.method = static_cast<uint32_t>(*call.method);
  if (call.args) {
    auto raw = json::Write(*call.args, json::kPlain);
    if (!raw) return {false, bridge_cpp::FailurePayload(raw.error())};
    request.args = std::move(*raw);
  }
  request.windowID = window != nullptr ? window->ID() : 0;
  request.windowName = call.windowName;
  request.clientID = call.clientId;

  auto result = processor_->Dispatch(ctx_, request);
  if (!result) return {false, bridge_cpp::FailurePayload(result.error())};
  if (!result->HasValue()) return {true, "{}"};
  auto encoded = result->Encode(json::kCompact);
  if (!encoded) return {false, bridge_cpp::QuotedJSON("unable to encode the result: " + encoded.error().Message())};
  return {true, std::move(*encoded)};
}

}  // namespace quillomar::webviewhost
