#include "internal/telemetry/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/utf8.h"
#include "internal/telemetry/crash.h"
#include "internal/telemetry/fileutil.h"
#include "internal/telemetry/vmmarker.h"
#include "platform/fs.h"

namespace quillomar::telemetry {

namespace logs_detail {

std::mutex gSlotMu;
LogsPtr& gCurrent = *new LogsPtr();  // guarded by gSlotMu; never destroyed, like the reporter

std::mutex gClockMu;
std::function<Time()> gClock;  // guarded by gClockMu
std::function<void(const std::string&)> gRotationObserver;  // set only while no log set is in use

Time LineTime() {
  {
    std::lock_guard lock(gClockMu);
    if (gClock) return gClock();
  }
  return Time::Now();
}

class DiscardWriter final : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

class TeeWriter final : public ByteWriter {
 public:
  TeeWriter(LogsPtr logs, std::shared_ptr<ByteWriter> console) : logs_(std::move(logs)), console_(std::move(console)) {}
  Result<size_t> Write(std::string_view data) override {
    Result<size_t> r = logs_ ? logs_->Write(data) : Result<size_t>(data.size());
    if (console_) (void)console_->Write(data);
    return r;
  }

 private:
  LogsPtr logs_;
  std::shared_ptr<ByteWriter> console_;
};

// One write(2) for the whole chunk when the kernel takes it; the rest after a short write.
Result<size_t> WriteFd(platform::File& f, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(f.Fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrno("write", f.Name(), errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace logs_detail

Logs::~Logs() = default;

Result<size_t> Logs::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return data.size();
  if (size_ + static_cast<int64_t>(data.size()) > kMaxDebugLogBytes) RotateLocked();
  if (!file_.IsOpen()) return data.size();
  auto n = logs_detail::WriteFd(file_, data);
  if (!n) return n;
  size_ += static_cast<int64_t>(*n);
  return n;
}

void Logs::RotateLocked() {
  (void)file_.Close();
  const std::string path = platform::JoinPath(dir_, "debug.log");
  const bool renamed = static_cast<bool>(platform::RenameReplace(path, path + ".1"));
  if (renamed && logs_detail::gRotationObserver) logs_detail::gRotationObserver(path + ".1");
  // After a failed rename the same file goes on; size restarts either way, so the next attempt comes 5 MiB later
  // instead of at every line.
  auto f = renamed ? platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                   : platform::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  size_ = 0;
  if (f) {
    file_ = std::move(*f);
  } else {
    file_ = platform::File();
  }
}

void Logs::PrintfList(std::string_view level, std::string_view fmt, std::span<const FormatArg> args) {
  std::string msg = FormatList(fmt, args);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  std::string line = FormatRFC3339Fixed9(logs_detail::LineTime());
  line.push_back(' ');
  line.append(level);
  for (size_t i = level.size(); i < 5; ++i) line.push_back(' ');
  line.push_back(' ');
  line += msg;
  line.push_back('\n');
  (void)Write(line);
}

Status Logs::Close() {
  {
    std::lock_guard slot(logs_detail::gSlotMu);
    if (logs_detail::gCurrent.get() == this) {
      logs_detail::gCurrent.reset();
      // Stop the fatal-error output before the descriptor is closed below.
      if (crash_.IsOpen()) SwapCrashOutput(-1);
    }
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  (void)platform::Remove(platform::JoinPath(dir_, "vm-active.json"));
  std::vector<Error> errs;
  if (crash_.IsOpen()) {
    if (auto st = crash_.Close(); !st) errs.push_back(std::move(st).error());
  }
  crash_ = platform::File();
  if (file_.IsOpen()) {
    if (auto st = file_.Close(); !st) errs.push_back(std::move(st).error());
  }
  file_ = platform::File();
  if (errs.empty()) return Ok();
  return Fail(Join(std::move(errs)));
}

std::string Logs::PreviousCrash() const {
  std::lock_guard lock(mu_);
  return previousCrash_;
}

std::string Logs::TakePreviousCrash() {
  std::lock_guard lock(mu_);
  return std::exchange(previousCrash_, std::string());
}

std::optional<VMActivity> Logs::PreviousVMs() const {
  std::lock_guard lock(mu_);
  return previousVMs_;
}

Status Logs::WriteVMMarker(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  const std::string path = platform::JoinPath(dir_, "vm-active.json");
  if (text.empty()) {
    auto st = platform::Remove(path);
    if (!st && !IsNotFound(st.error())) return st;
    return Ok();
  }
  return WriteFileInPlace(path, text);
}

std::string takePreviousCrash(std::string_view dir) {
  const std::string crashPath = platform::JoinPath(dir, "crash.log");
  auto text = platform::ReadFile(crashPath);
  if (!text || TrimSpace(*text).empty()) return {};
  (void)platform::RenameReplace(crashPath, platform::JoinPath(dir, "last-crash.log"));
  const std::string reported = platform::JoinPath(dir, "crash.reported");
  if (platform::Lstat(reported)) {
    (void)platform::Remove(reported);
    return {};
  }
  return std::move(*text);
}

Result<LogsPtr> OpenLogs(std::string_view dir) {
  QUILLOMAR_TRY(platform::MkdirAll(dir, 0700));
  LogsPtr logs(new Logs());
  logs->dir_ = std::string(dir);
  logs->previousCrash_ = takePreviousCrash(dir);
  logs->previousVMs_ = takePreviousVMActivity(dir);
  auto f = platform::OpenFile(platform::JoinPath(dir, "debug.log"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!f) return Fail(std::move(f).error());
  logs->file_ = std::move(*f);
  auto info = logs->file_.Stat();
  logs->size_ = info ? info->size : 0;
  auto crash = platform::OpenFile(platform::JoinPath(dir, "crash.log"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (crash) {
    logs->crash_ = std::move(*crash);
    InstallFatalHandlers();
  }
  LogsPtr replaced;
  {
    std::lock_guard slot(logs_detail::gSlotMu);
    replaced = std::exchange(logs_detail::gCurrent, logs);
    if (logs->crash_.IsOpen()) SwapCrashOutput(logs->crash_.Fd());
  }
  return logs;
}

LogsPtr CurrentLogs() {
  std::lock_guard slot(logs_detail::gSlotMu);
  return logs_detail::gCurrent;
}

std::string Dir(const Logs* logs) { return logs != nullptr ? logs->Dir() : std::string(); }

std::shared_ptr<ByteWriter> WriterOf(const LogsPtr& logs) {
  if (logs) return logs;
  return std::make_shared<logs_detail::DiscardWriter>();
}

std::shared_ptr<ByteWriter> Tee(const LogsPtr& logs, std::shared_ptr<ByteWriter> console) {
  return std::make_shared<logs_detail::TeeWriter>(logs, std::move(console));
}

void markCrashReported() {
  LogsPtr logs = CurrentLogs();
  if (!logs) return;
  (void)WriteFileInPlace(platform::JoinPath(logs->Dir(), "crash.reported"), "");
}

void SetLogClockForTesting(std::function<Time()> now) {
  std::lock_guard lock(logs_detail::gClockMu);
  logs_detail::gClock = std::move(now);
}

void SetRotationObserverForTesting(std::function<void(const std::string&)> observer) {
  logs_detail::gRotationObserver = std::move(observer);
}

}  // namespace quillomar::telemetry
