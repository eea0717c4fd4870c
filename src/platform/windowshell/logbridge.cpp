#include "platform/windowshell/logbridge.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/base/format.h"

namespace quillomar::windowshell {

std::string LevelName(int level) {
  struct Named {
    int level;
    const char* name;
  };
  static constexpr Named kNames[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  for (const auto& n : kNames) {
    if (level >= n.level || n.level == -4) {
      int offset = level - n.level;
      if (offset == 0) return n.name;
      return Format("%s%s%d", n.name, offset > 0 ? "+" : "", offset);
    }
  }
  return "INFO";
}

std::string ShellRecordText(const LogRecord& record) {
  std::vector<std::string> parts;
  std::vector<std::string> loose;
  for (const auto& a : record.attrs) {
    if (a.key == kBadKey) {
      loose.push_back(a.value);
    } else {
      parts.push_back(a.key + "=" + a.value);
    }
  }
  std::string message = record.message;
  if (!loose.empty() && message.find('%') != std::string::npos) {
    std::vector<FormatArg> args(loose.begin(), loose.end());
    message = FormatList(message, args);
  } else {
    for (const auto& v : loose) parts.push_back(std::string(kBadKey) + "=" + v);
  }
  std::string out = message;
  for (const auto& p : parts) {
    out += ' ';
    out += p;
  }
  return out;
}

Error NewBoundCallError(std::string method, std::string failure) {
  auto detail = std::make_shared<BoundCallError>();
  detail->method = std::move(method);
  detail->failure = std::move(failure);
  std::string message = detail->method + ": " + detail->failure;
  return Error(std::move(message)).WithDetail(std::move(detail));
}

std::optional<BoundCallError> BoundCallPanic(std::string_view text) {
  constexpr std::string_view kPrefix = "panic in bound method ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('\n'));
  BoundCallError out;
  size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) {
    out.method = std::string(rest);
  } else {
    out.method = std::string(rest.substr(0, sep));
    out.failure = std::string(rest.substr(sep + 2));
  }
  return out;
}

std::optional<std::string> WebViewFailureKind(std::string_view text) {
  constexpr std::string_view kMarker = "webview2: process failed (kind=";
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(')'));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

namespace logbridge_cpp {

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

class TextHandler : public LogHandler {
 public:
  TextHandler(int min_level, std::function<void(std::string_view)> sink, std::vector<LogAttr> attrs, std::string group)
      : min_level_(min_level), sink_(std::move(sink)), attrs_(std::move(attrs)), group_(std::move(group)) {}
  bool Enabled(int level) const override { return level >= min_level_; }
  Status Handle(const LogRecord& record) const override {
    std::string line = LocalStamp(record.time) + " " + LevelName(record.level) + " " + record.message;
    auto add = [&](const LogAttr& a) { line += " " + (group_.empty() ? a.key : group_ + "." + a.key) + "=" + a.value; };
    for (const auto& a : attrs_) add(a);
    for (const auto& a : record.attrs) add(a);
    line += "\n";
    if (sink_) {
      sink_(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return Ok();
  }
  std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const override {
    auto all = attrs_;
    for (auto& a : attrs) all.push_back({group_.empty() ? a.key : group_ + "." + a.key, std::move(a.value)});
    return std::make_shared<TextHandler>(min_level_, sink_, std::move(all), group_);
  }
  std::shared_ptr<const LogHandler> WithGroup(std::string name) const override {
    return std::make_shared<TextHandler>(min_level_, sink_, attrs_, group_.empty() ? name : group_ + "." + name);
  }

 private:
  int min_level_;
  std::function<void(std::string_view)> sink_;
  std::vector<LogAttr> attrs_;
  std::string group_;
};

class ShellHandler : public LogHandler {
 public:
  ShellHandler(std::shared_ptr<const LogHandler> delegate, std::shared_ptr<const LogBridgeSeams> seams)
      : delegate_(std::move(delegate)), seams_(std::move(seams)) {}
  bool Enabled(int level) const override { return delegate_->Enabled(level); }
  Status Handle(const LogRecord& record) const override {
    std::string text = ShellRecordText(record);
    if (seams_->write_log) seams_->write_log(LevelName(record.level), text);
    if (auto kind = WebViewFailureKind(text); kind && seams_->report_web_content_terminated) {
      // A slow report must never hold up the shell's logging.
      std::thread([seams = seams_, what = "WebView2 kind " + *kind] { seams->report_web_content_terminated(what); })
          .detach();
    }
    if (record.level > 7 && seams_->capture_error) {
      if (auto panic = BoundCallPanic(text)) {
        seams_->capture_error(NewBoundCallError(panic->method, panic->failure), "bound-call");
      }
    }
    return delegate_->Handle(record);
  }
  std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const override {
    return std::make_shared<ShellHandler>(delegate_->WithAttrs(std::move(attrs)), seams_);
  }
  std::shared_ptr<const LogHandler> WithGroup(std::string name) const override {
    return std::make_shared<ShellHandler>(delegate_->WithGroup(std::move(name)), seams_);
  }

 private:
  std::shared_ptr<const LogHandler> delegate_;
  std::shared_ptr<const LogBridgeSeams> seams_;
};

}  // namespace logbridge_cpp

std::shared_ptr<const LogHandler> NewTextLogHandler(int min_level, std::function<void(std::string_view)> sink) {
  return std::make_shared<logbridge_cpp::TextHandler>(min_level, std::move(sink), std::vector<LogAttr>{},
                                                      std::string());
}

std::shared_ptr<const LogHandler> NewShellLogHandler(std::shared_ptr<const LogHandler> delegate,
                                                     std::shared_ptr<const LogBridgeSeams> seams) {
  if (!seams) seams = std::make_shared<LogBridgeSeams>();
  return std::make_shared<logbridge_cpp::ShellHandler>(std::move(delegate), std::move(seams));
}

PanicHandler NewShellPanicHandler(std::shared_ptr<const LogBridgeSeams> seams,
                                  std::function<void(int status)> exit_process) {
  if (!seams) seams = std::make_shared<LogBridgeSeams>();
  if (!exit_process) exit_process = [](int status) { std::_Exit(status); };
  return [seams, exit_process](const PanicInfo& p) {
    if (seams->capture_panic) seams->capture_panic(Error(p.error), std::string(kShellPanicPlace));
    std::string text = "panic error: " + p.error + "\n" + p.stack + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (seams->write_log) seams->write_log("ERROR", "panic error: " + p.error);
    exit_process(1);
  };
}

void Logger::Log(int level, std::string message, std::vector<LogAttr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  LogRecord r{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

}  // namespace quillomar::windowshell
