#include "core/base/textlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quillomar::textlog {

namespace textlog_cpp {
std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}
Output& Current() {
  static Output out;
  return out;
}
}  // namespace textlog_cpp

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Output SetOutput(Output out) {
  std::lock_guard lock(textlog_cpp::Mutex());
  Output previous = std::move(textlog_cpp::Current());
  textlog_cpp::Current() = std::move(out);
  return previous;
}

std::string Prefix(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[96];  // room for any int the fields may hold
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Print(std::string_view message) {
  std::string line = Prefix(Time::Now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(textlog_cpp::Mutex());
  if (textlog_cpp::Current()) {
    textlog_cpp::Current()(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace quillomar::textlog
