#include "app/singleinstance.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "internal/deployment/deployment.h"
#include "platform/fs.h"
#include "platform/singleinstance/singleinstance.h"
#include "services/desktopurl.h"

namespace quillomar::app {

namespace app_singleinstance_cpp {

std::mutex gLockMu;
std::unique_ptr<platform::StartupLock> gStartupLock;  // held until the process exits

std::string EnvTrimmed(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

Result<std::string> HomeDirectory() {
  std::string home = EnvTrimmed("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return Fail(Error("the home directory is unknown"));
}

// An XDG base directory: the variable when it holds an absolute path, else the fallback under the home.
Result<std::string> BaseDirectory(const char* env, std::string_view fallback) {
  std::string v = EnvTrimmed(env);
  if (!v.empty() && v.front() == '/') return v;
  auto home = HomeDirectory();
  if (!home) return Fail(home.error());
  return platform::JoinPath(*home, fallback);
}

// The mimeapps.list text with this scheme's default handler set, everything else kept as it was.
std::string WithHandlerLine(std::string_view text, std::string_view key, std::string_view handler) {
  const std::string line = std::string(key) + "=" + std::string(handler);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  int section = -1;
  bool inSection = false;
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string_view l = TrimSpace(lines[i]);
    if (l.starts_with("[")) {
      inSection = (l == "[Default Applications]");
      if (inSection && section < 0) section = static_cast<int>(i);
      continue;
    }
    if (!inSection) continue;
    size_t eq = l.find('=');
    if (eq != std::string_view::npos && TrimSpace(l.substr(0, eq)) == key) {
      lines[i] = line;
      done = true;
    }
  }
  if (!done) {
    if (section >= 0) {
      lines.insert(lines.begin() + section + 1, line);
    } else {
      if (!lines.empty() && !TrimSpace(lines.back()).empty()) lines.emplace_back();
      lines.emplace_back("[Default Applications]");
      lines.push_back(line);
    }
  }
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

Result<std::string> OwnExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Fail(Error("the program's path is unknown"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace app_singleinstance_cpp

using namespace app_singleinstance_cpp;

std::string effectiveSingleInstanceID() {
  std::string id = deployment::Current().SingleInstanceID;
  std::string e2e = EnvTrimmed(std::string(kUIE2EInstanceEnv).c_str());
  if (!e2e.empty()) id += ".ui-e2e." + Sha256Hex(e2e).substr(0, 16);
  return id;
}

std::string singleInstanceName() { return std::string(kSingleInstancePrefix) + effectiveSingleInstanceID(); }

bool holdsStartupLock() {
  std::lock_guard<std::mutex> g(gLockMu);
  return gStartupLock != nullptr;
}

bool forwardToRunningInstance(const std::vector<std::string>& args, const ForwardTiming& timing) {
  auto paths = platform::SingleInstancePathsFor(singleInstanceName());
  if (!paths) return false;  // no private directory: start as the instance
  platform::HandOver handOver;
  handOver.args = args;
  if (auto wd = platform::Getwd()) handOver.workingDir = *wd;
  // The desktop's activation token lets the running instance raise its window in place of this one.
  if (std::string token = EnvTrimmed("XDG_ACTIVATION_TOKEN"); !token.empty()) {
    handOver.additionalData["activationToken"] = token;
  }
  auto text = platform::EncodeHandOverText(handOver);
  if (!text) return false;
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    auto lock = platform::StartupLock::Acquire(paths->lockPath);
    if (lock) {
      std::lock_guard<std::mutex> g(gLockMu);
      gStartupLock = std::make_unique<platform::StartupLock>(std::move(*lock));
      return false;
    }
    if (!IsAlreadyExists(lock.error())) return false;
    auto sent = platform::SendHandOver(paths->socketPath, *text);
    if (sent && *sent == platform::SendOutcome::kDelivered) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timing.retry);
  }
}

std::vector<std::string> desktopURLArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (services::IsDesktopURL(a)) out.emplace_back(TrimSpace(a));
  }
  return out;
}

Result<std::string> desktopEntryExec(std::string_view exe) {
  std::string quoted = "\"";
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Failf("program path %q cannot be written into a desktop entry", std::string(exe));
    }
    switch (c) {
      // Inside a quoted argument these four take a backslash; the backslash itself is then escaped again by the
      // string rules of the file, so one '\' of the path becomes four.
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += "\" %u";
  return quoted;
}

Status writeDesktopURLScheme(std::string_view dataHome, std::string_view configHome, std::string_view exe) {
  const auto record = deployment::Current();
  std::vector<Error> failures;
  auto exec = desktopEntryExec(exe);
  if (!exec) return Fail(exec.error());
  const std::string desktopName = record.AppID + ".desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + record.ProductName + "\nComment=URL:" +
                      record.ProductName + "\nExec=" + *exec + "\nMimeType=x-scheme-handler/" + record.URLScheme +
                      ";\nNoDisplay=true\nTerminal=false\n";
  const std::string entryPath = platform::JoinPath(platform::JoinPath(dataHome, "applications"), desktopName);
  if (auto st = storagefile::writeAtomic(entryPath, entry, 0644); !st) failures.push_back(st.error());

  const std::string listPath = platform::JoinPath(configHome, "mimeapps.list");
  std::string current;
  auto read = storagefile::readRegularFileBoundedWithOpener(listPath, 1 << 20, storagefile::openStoreFile);
  if (read) {
    current = std::move(*read);
  } else if (!IsNotFound(read.error())) {
    failures.push_back(read.error());
  }
  if (read || IsNotFound(read.error())) {
    std::string updated = WithHandlerLine(current, "x-scheme-handler/" + record.URLScheme, desktopName);
    if (auto st = storagefile::writeAtomic(listPath, updated, 0644); !st) failures.push_back(st.error());
  }
  if (failures.empty()) return Ok();
  return Fail(Join(std::move(failures)));
}

Status registerDesktopURLScheme() {
  if (!EnvTrimmed(std::string(kUIE2EInstanceEnv).c_str()).empty()) return Ok();
  auto exe = OwnExecutable();
  if (!exe) return Ok();
  auto data = BaseDirectory("XDG_DATA_HOME", ".local/share");
  auto config = BaseDirectory("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return Ok();
  return writeDesktopURLScheme(*data, *config, *exe);
}

}  // namespace quillomar::app
