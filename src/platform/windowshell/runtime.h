// The runtime-call dispatcher of the window shell: the bound service objects the page may call, numbered in the
// order they are registered (from 0), each with its methods numbered in the order they are declared (from 0).
//
// A call names an object number and a method number and carries `args`, a JSON array with one element per parameter
// of the method (absent or null means no arguments). The dispatcher decodes each element into its parameter with the
// project's JSON module, runs the method and hands back what it returned: nothing, or a value still to be encoded
// (the transport encodes it, so a value JSON cannot express is the transport's to report).
//
// Failures of the dispatcher itself (no such object or method, arguments of the wrong shape, a method that threw)
// come back as a call-error record {message, cause, kind}; an error a method returns comes back unchanged.
// A method that throws does not end the process: the call fails and the shell log gets, at error level,
// "panic in bound method <Service>.<Method>: <failure>" followed by the stack on further lines.
//
// Thread-safety: register every service before the first Dispatch; Dispatch and Table may then run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::windowshell {

// ---------------------------------------------------------------------------------------------------------------
// Shell log
// ---------------------------------------------------------------------------------------------------------------

// Levels of the shell's log records: steps of four, as structured loggers number them; anything above 7 is an error.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// Receives the shell's own log records. The default writes "<LEVEL> <text>" lines to standard error; the program
// replaces it with its logger bridge. The hook may be called from any thread.
using ShellLogHook = std::function<void(int level, std::string_view text)>;
// Replaces the hook (an empty function restores the default); returns the previous one.
ShellLogHook SetShellLogHook(ShellLogHook hook);
void ShellLog(int level, std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Call errors and requests
// ---------------------------------------------------------------------------------------------------------------

// Kinds of call errors the dispatcher makes.
inline constexpr std::string_view kReferenceError = "ReferenceError";  // no such object or method
inline constexpr std::string_view kTypeError = "TypeError";            // arguments of the wrong shape
inline constexpr std::string_view kRuntimeError = "RuntimeError";      // the method failed unexpectedly

// The call-error record, attached to an Error as its detail; its JSON form is {"message","cause","kind"} with
// `cause` left out when empty.
struct CallError : ErrorDetail {
  std::string message;
  std::string cause;
  std::string kind;
};
void ToJSON(json::Writer& w, const CallError& e);
// An Error whose message is `message` and whose detail is the record.
Error NewCallError(std::string message, std::string cause, std::string_view kind);
// The record inside err (err itself or anything it wraps), or nullptr.
const CallError* FindCallError(const Error& err);

// One call as the transport hands it over.
struct RuntimeRequest {
  uint32_t object = 0;
  uint32_t method = 0;
  std::optional<std::string> args;  // the raw JSON of `args`, when the call carried one
  uint32_t windowID = 0;            // 0 when no window is given
  std::string windowName;
  std::string clientID;
};

// What a method sees of its call besides its arguments.
struct CallInfo {
  Context ctx;
  uint32_t windowID = 0;
  std::string windowName;
  std::string clientID;
};

// What a method returned: nothing, or a value to encode.
class CallResult {
 public:
  CallResult() = default;
  template <class T>
  static CallResult Of(T value) {
    CallResult r;
    auto held = std::make_shared<const T>(std::move(value));
    r.write_ = [held](json::Writer& w) { w.Write(*held); };
    return r;
  }
  bool HasValue() const { return static_cast<bool>(write_); }
  // Writes the value; a value JSON cannot express makes the writer fail.
  void WriteTo(json::Writer& w) const {
    if (write_) write_(w);
  }
  // The value's whole text in a style ("null" when there is none).
  Result<std::string> Encode(const json::Style& style = json::kCompact) const;

 private:
  std::function<void(json::Writer&)> write_;
};

// The side of the shell that runs calls; the transport is given one at its start.
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual Result<CallResult> Dispatch(const Context& ctx, const RuntimeRequest& request) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------------------------------------------

// A method with its arguments still as JSON: `args` is always an array here.
using RawMethod = std::function<Result<CallResult>(const CallInfo& call, const json::Value& args)>;

namespace runtime_detail {
template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

Error ArgumentCountError(std::string_view method, size_t want, size_t got);
Error ArgumentError(std::string_view method, size_t index, const Error& cause);

template <class Ret>
Result<CallResult> WrapReturn(Ret&& r) {
  if constexpr (std::is_same_v<std::decay_t<Ret>, Status>) {
    if (!r) return Fail(std::move(r).error());
    return CallResult();
  } else if constexpr (IsResult<std::decay_t<Ret>>::value) {
    using V = typename IsResult<std::decay_t<Ret>>::Value;
    if (!r) return Fail(std::move(r).error());
    if constexpr (std::is_same_v<V, CallResult>) {
      return std::move(*r);
    } else {
      return CallResult::Of<V>(std::move(*r));
    }
  } else if constexpr (std::is_void_v<Ret>) {
    return CallResult();
  } else {
    return CallResult::Of<std::decay_t<Ret>>(std::forward<Ret>(r));
  }
}

template <class F, class Tuple, size_t... I>
Result<CallResult> CallTyped(const F& fn, std::string_view name, const CallInfo& call, const json::Value& args,
                             std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  if (args.size() != n) return Fail(ArgumentCountError(name, n, args.size()));
  std::tuple<std::decay_t<std::tuple_element_t<I + 1, Tuple>>...> params;
  Status st = Ok();
  auto decode = [&](auto index) -> bool {
    constexpr size_t i = decltype(index)::value;
    if (auto r = json::Decode(args.Items()[i], std::get<i>(params)); !r) {
      st = Fail(ArgumentError(name, i, r.error()));
      return false;
    }
    return true;
  };
  (void)decode;
  (void)(decode(std::integral_constant<size_t, I>{}) && ...);
  if (!st) return Fail(std::move(st).error());
  if constexpr (std::is_void_v<decltype(fn(call.ctx, std::move(std::get<I>(params))...))>) {
    fn(call.ctx, std::move(std::get<I>(params))...);
    return CallResult();
  } else {
    return WrapReturn(fn(call.ctx, std::move(std::get<I>(params))...));
  }
}
}  // namespace runtime_detail

// One bound service object: a name and its methods in declaration order.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // A typed method: fn takes (const Context&, P1, P2, ...) and returns void, Status, Result<T> or T. Each element of
  // `args` is decoded into its parameter with json::Decode (records through their FromJSON); a count that differs
  // from the parameters' is a TypeError call error.
  template <class F>
  Service& Method(std::string name, F fn) {
    using Traits = runtime_detail::FnTraits<std::decay_t<F>>;
    using Args = typename Traits::Args;
    static_assert(std::tuple_size_v<Args> >= 1, "a bound method takes the call's Context first");
    constexpr size_t params = std::tuple_size_v<Args> - 1;
    std::string full = name_ + "." + name;
    methods_.push_back({std::move(name), [fn = std::move(fn), full](const CallInfo& call, const json::Value& args) {
                          return runtime_detail::CallTyped<F, Args>(fn, full, call, args,
                                                                    std::make_index_sequence<params>());
                        }});
    return *this;
  }
  Service& Raw(std::string name, RawMethod fn) {
    methods_.push_back({std::move(name), std::move(fn)});
    return *this;
  }
  // Hooks run by StartServices / StopServices, in registration order.
  Service& OnStartup(std::function<Status(const Context&)> fn) {
    startup_ = std::move(fn);
    return *this;
  }
  Service& OnShutdown(std::function<void()> fn) {
    shutdown_ = std::move(fn);
    return *this;
  }

  const std::string& Name() const { return name_; }

 private:
  friend class Runtime;
  struct Entry {
    std::string name;
    RawMethod fn;
  };
  std::string name_;
  std::vector<Entry> methods_;
  std::function<Status(const Context&)> startup_;
  std::function<void()> shutdown_;
};

// The dispatcher over the registered services.
class Runtime : public MessageProcessor {
 public:
  // Registers a service and returns its object number.
  uint32_t Register(Service service);

  Result<CallResult> Dispatch(const Context& ctx, const RuntimeRequest& request) override;

  // The numbering, for the page's runtime client:
  //   {"services":[{"name":"ConfigAPI","object":1,"methods":{"GetConfig":0,...}},...]}
  json::Value Table() const;
  // Object and method numbers by name, for hosts and tests; nullopt when unknown.
  std::optional<std::pair<uint32_t, uint32_t>> Find(std::string_view service, std::string_view method) const;

  // Runs the startup hooks in registration order; the first failure stops the rest and is returned.
  Status StartServices(const Context& ctx);
  // Runs the shutdown hooks of the services whose startup ran, in registration order.
  void StopServices();

 private:
  mutable std::shared_mutex mu_;
  std::vector<Service> services_;
  size_t started_ = 0;
};

}  // namespace quillomar::windowshell
