// The shell's structured logger and the bridge that turns its records into lines of the program's own log and into
// error reports.
//
// A record is a level, a message and attributes in order. A loose argument (a value logged without a key) carries the
// key "!BADKEY"; the bridge folds such arguments back into a printf-style message ("load %s" with x reads "load x"),
// so the shell's printf-style log calls stay readable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::windowshell {

inline constexpr std::string_view kBadKey = "!BADKEY";

struct LogAttr {
  std::string key;
  std::string value;  // the value's text form
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int level = 0;  // -4 debug, 0 info, 4 warn, 8 error; steps between are allowed
  std::string message;
  std::vector<LogAttr> attrs;
};

// The four operations of a structured-log handler. Handlers are immutable and thread-safe.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual Status Handle(const LogRecord& record) const = 0;
  virtual std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const = 0;
  virtual std::shared_ptr<const LogHandler> WithGroup(std::string name) const = 0;
};

// Writes "time level message key=value..." lines to a sink (standard error by default) at `min_level` and above.
std::shared_ptr<const LogHandler> NewTextLogHandler(int min_level,
                                                    std::function<void(std::string_view line)> sink = nullptr);

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is the lower name with a signed offset ("INFO+2").
std::string LevelName(int level);

// The record's one-line text: the message (printf-formatted with the loose arguments when it holds "%"), then
// " key=value" for each attribute, then " !BADKEY=value" for loose arguments that were not formatted in.
std::string ShellRecordText(const LogRecord& record);

// What the bridge writes into and reports through; each seam may be empty.
struct LogBridgeSeams {
  // Writes `text` under `level_name` into the program's current log.
  std::function<void(const std::string& level_name, const std::string& text)> write_log;
  // Reports an error with its place ("bound-call").
  std::function<void(const Error& err, const std::string& place)> capture_error;
  // Reports that the page's web content process ended ("WebView2 kind <kind>"); called on a task of its own.
  std::function<void(const std::string& what)> report_web_content_terminated;
  // Reports a panic of the shell with its place.
  std::function<void(const Error& err, const std::string& place)> capture_panic;
};

std::shared_ptr<const LogHandler> NewShellLogHandler(std::shared_ptr<const LogHandler> delegate,
                                                     std::shared_ptr<const LogBridgeSeams> seams);

// The error a bound-method panic is reported as: its message is method + ": " + failure.
struct BoundCallError : ErrorDetail {
  std::string method;
  std::string failure;
};
Error NewBoundCallError(std::string method, std::string failure);

// The method and failure of a text "panic in bound method M: failure\n<stack>", or nothing for any other text.
std::optional<BoundCallError> BoundCallPanic(std::string_view text);
// The kind of a text holding "webview2: process failed (kind=K)", trimmed, or nothing.
std::optional<std::string> WebViewFailureKind(std::string_view text);

// A throw out of one of the shell's tasks (a bound call, the message bridge, a request handler).
struct PanicInfo {
  std::string error;
  std::string stack;
  std::chrono::system_clock::time_point time;
};
using PanicHandler = std::function<void(const PanicInfo&)>;

// The place panic reports of the window shell carry.
inline constexpr std::string_view kShellPanicPlace = "webview";

// The shell's panic handler: reports the panic (capture_panic, place "webview"), writes "panic error: <error>", a
// line end, the stack and a line end to standard error, writes "panic error: <error>" at ERROR into the program's
// log, and ends the process with status 1 (through `exit_process`, a seam for tests).
PanicHandler NewShellPanicHandler(std::shared_ptr<const LogBridgeSeams> seams,
                                  std::function<void(int status)> exit_process = nullptr);

// The logger the shell and the facade log through.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const LogHandler> handler) : handler_(std::move(handler)) {}
  void Log(int level, std::string message, std::vector<LogAttr> attrs = {}) const;
  // A printf-style line: each argument becomes a loose argument that the bridge formats into the message.
  template <class... Args>
  void Logf(int level, std::string message, const Args&... args) const {
    std::vector<LogAttr> attrs;
    (attrs.push_back({std::string(kBadKey), Format("%v", args)}), ...);
    Log(level, std::move(message), std::move(attrs));
  }
  const std::shared_ptr<const LogHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const LogHandler> handler_;
};

}  // namespace quillomar::windowshell
