#include "platform/windowshell/runtime.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "core/base/format.h"

namespace quillomar::windowshell {

namespace runtime_cpp {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
ShellLogHook& Hook() {
  static ShellLogHook hook;
  return hook;
}

std::string_view LevelName(int level) {
  if (level >= kLevelError) return "ERROR";
  if (level >= kLevelWarn) return "WARN";
  if (level >= kLevelInfo) return "INFO";
  return "DEBUG";
}

// The stack of the thread that caught the failure, one frame per line. The frames of the throw itself are gone by
// the time a catch runs; what is left still names the call path into the method.
std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += Format("%x", reinterpret_cast<uintptr_t>(frames[i]));
    }
  }
  std::free(symbols);
  return out;
}

std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace runtime_cpp

ShellLogHook SetShellLogHook(ShellLogHook hook) {
  std::lock_guard lock(runtime_cpp::HookMutex());
  ShellLogHook previous = std::move(runtime_cpp::Hook());
  runtime_cpp::Hook() = std::move(hook);
  return previous;
}

void ShellLog(int level, std::string_view text) {
  ShellLogHook hook;
  {
    std::lock_guard lock(runtime_cpp::HookMutex());
    hook = runtime_cpp::Hook();
  }
  if (hook) {
    hook(level, text);
    return;
  }
  std::string line = std::string(runtime_cpp::LevelName(level)) + " " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void ToJSON(json::Writer& w, const CallError& e) {
  w.BeginObject();
  w.Field("message", e.message);
  w.FieldOmitEmpty("cause", e.cause);
  w.Field("kind", e.kind);
  w.EndObject();
}

Error NewCallError(std::string message, std::string cause, std::string_view kind) {
  auto detail = std::make_shared<CallError>();
  detail->message = message;
  detail->cause = std::move(cause);
  detail->kind = std::string(kind);
  return Error(std::move(message)).WithDetail(std::move(detail));
}

const CallError* FindCallError(const Error& err) { return As<CallError>(err); }

Result<std::string> CallResult::Encode(const json::Style& style) const {
  std::string out;
  json::Writer w(out, style);
  if (write_) {
    write_(w);
  } else {
    w.Null();
  }
  QUILLOMAR_TRY(w.Finish());
  return out;
}

namespace runtime_detail {
Error ArgumentCountError(std::string_view method, size_t want, size_t got) {
  return NewCallError(Format("%s expects %d arguments, received %d", method, want, got), "", kTypeError);
}
Error ArgumentError(std::string_view method, size_t index, const Error& cause) {
  return NewCallError(Format("%s: cannot decode argument %d", method, index), cause.Message(), kTypeError);
}
}  // namespace runtime_detail

uint32_t Runtime::Register(Service service) {
  std::unique_lock lock(mu_);
  services_.push_back(std::move(service));
  return static_cast<uint32_t>(services_.size() - 1);
}

Result<CallResult> Runtime::Dispatch(const Context& ctx, const RuntimeRequest& request) {
  RawMethod fn;
  std::string full;
  {
    std::shared_lock lock(mu_);
    if (request.object >= services_.size()) {
      return Fail(NewCallError(Format("unknown bound object %d", request.object), "", kReferenceError));
    }
    const Service& service = services_[request.object];
    if (request.method >= service.methods_.size()) {
      return Fail(NewCallError(Format("unknown method %d of %s", request.method, service.name_), "",
                               kReferenceError));
    }
    // Copied out: a later Register may move the services.
    fn = service.methods_[request.method].fn;
    full = service.name_ + "." + service.methods_[request.method].name;
  }

  json::Value args = json::Value::Array();
  if (request.args) {
    auto parsed = json::Parse(*request.args);
    if (!parsed) {
      return Fail(NewCallError(Format("%s: arguments are not valid JSON", full), parsed.error().Message(), kTypeError));
    }
    if (parsed->IsArray()) {
      args = std::move(*parsed);
    } else if (!parsed->IsNull()) {
      return Fail(NewCallError(Format("%s: arguments must be a JSON array", full), "", kTypeError));
    }
  }

  CallInfo call{ctx, request.windowID, request.windowName, request.clientID};
  try {
    return fn(call, args);
  } catch (...) {
    // A failing method answers its own call with a failure and stops nothing else.
    std::string failure = runtime_cpp::ExceptionText(std::current_exception());
    ShellLog(kLevelError,
             Format("panic in bound method %s: %s", full, failure) + "\n" + runtime_cpp::CurrentStack());
    return Fail(NewCallError(Format("%s failed unexpectedly", full), failure, kRuntimeError));
  }
}

json::Value Runtime::Table() const {
  std::shared_lock lock(mu_);
  json::Value list = json::Value::Array();
  for (size_t i = 0; i < services_.size(); ++i) {
    json::Value methods = json::Value::Object();
    for (size_t m = 0; m < services_[i].methods_.size(); ++m) {
      methods.Add(services_[i].methods_[m].name, json::Value::Uint(m));
    }
    json::Value entry = json::Value::Object();
    entry.Add("name", json::Value::String(services_[i].name_));
    entry.Add("object", json::Value::Uint(i));
    entry.Add("methods", std::move(methods));
    list.Append(std::move(entry));
  }
  json::Value table = json::Value::Object();
  table.Add("services", std::move(list));
  return table;
}

std::optional<std::pair<uint32_t, uint32_t>> Runtime::Find(std::string_view service, std::string_view method) const {
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < services_.size(); ++i) {
    if (services_[i].name_ != service) continue;
    for (size_t m = 0; m < services_[i].methods_.size(); ++m) {
      if (services_[i].methods_[m].name == method) return std::make_pair(uint32_t(i), uint32_t(m));
    }
  }
  return std::nullopt;
}

Status Runtime::StartServices(const Context& ctx) {
  std::vector<std::function<Status(const Context&)>> hooks;
  {
    std::shared_lock lock(mu_);
    for (const Service& s : services_) hooks.push_back(s.startup_);
  }
  for (size_t i = 0; i < hooks.size(); ++i) {
    if (hooks[i]) {
      if (auto st = hooks[i](ctx); !st) {
        std::unique_lock lock(mu_);
        started_ = i;
        return st;
      }
    }
  }
  std::unique_lock lock(mu_);
  started_ = hooks.size();
  return Ok();
}

void Runtime::StopServices() {
  std::vector<std::function<void()>> hooks;
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < started_ && i < services_.size(); ++i) hooks.push_back(services_[i].shutdown_);
    started_ = 0;
  }
  for (auto& h : hooks) {
    if (h) h();
  }
}

}  // namespace quillomar::windowshell
