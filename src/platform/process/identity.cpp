#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/base/sha256.h"
#include "platform/process/process.h"

namespace quillomar::platform::process {
namespace identity_impl {

// Reads a small /proc file whole; the errno of the failure, or 0.
int ReadSmall(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1024];
  out.clear();
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 16384) break;
  }
  ::close(fd);
  return 0;
}

// The 24-bit boot hash; nullopt when boot_id cannot be read.
std::optional<uint64_t> BootHash() {
  const std::string path =
      TestHooks().bootIDPath.empty() ? "/proc/sys/kernel/random/boot_id" : TestHooks().bootIDPath;
  std::string text;
  if (ReadSmall(path, text) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  const Sha256Digest d = Sha256Of(text);
  return (uint64_t{d[0]} << 16) | (uint64_t{d[1]} << 8) | uint64_t{d[2]};
}

}  // namespace identity_impl

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

ProcessStatus ReadProcess(pid_t pid) {
  if (pid < 1) return {};
  const std::string root = TestHooks().procRoot.empty() ? "/proc" : TestHooks().procRoot;
  std::string stat;
  if (int err = identity_impl::ReadSmall(root + "/" + std::to_string(pid) + "/stat", stat); err != 0) {
    if (err == ENOENT || err == ESRCH) return {ProcessState::kGone, 0};
    return {};
  }
  // The command name in parentheses may hold anything, spaces and ")" included: the fields start after the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t pos = close + 1;
  while (pos < stat.size() && fields.size() < 20) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    const size_t end = stat.find_first_of(" \n", pos);
    fields.push_back(stat.substr(pos, end - pos));
    pos = end == std::string::npos ? stat.size() : end;
  }
  if (fields.empty()) return {};
  if (fields[0] == "Z" || fields[0] == "X") return {ProcessState::kGone, 0};
  // fields[0] is the state (the third field of the line), fields[19] the start time (the twenty-second).
  if (fields.size() < 20 || fields[19].empty()) return {};
  char* end = nullptr;
  errno = 0;
  const unsigned long long ticks = std::strtoull(fields[19].c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return {};
  auto boot = identity_impl::BootHash();
  if (!boot) return {};
  uint64_t id = (*boot << 40) | (uint64_t{ticks} & ((uint64_t{1} << 40) - 1));
  if (id == 0) id = 1;
  return {ProcessState::kAlive, id};
}

uint64_t StartIdentity(pid_t pid) {
  const ProcessStatus st = ReadProcess(pid);
  return st.state == ProcessState::kAlive ? st.start : 0;
}

}  // namespace quillomar::platform::process
