// The desktop program: process set-up, the launch mode, and the desktop application wired from its real pieces.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/profile.h"
#include "app/signals.h"
#include "app/singleinstance.h"
#include "app/wiring.h"
#include "core/VersionControlLib/checkpoint/fastforward.h"
#include "core/VersionControlLib/layout/layout.h"
#include "internal/deployment/deployment.h"
#include "platform/fs.h"
#include "internal/desktop/desktop.h"
#include "platform/limits.h"
#include "platform/updatelib/updatelib.h"
#include "services/uie2equit.h"
#include "usecase/externalassistant/socketpath.h"
#include "usecase/windowshypervisor/hypervisor.h"

namespace {

using namespace quillomar;

int RunMCP() {
  auto home = layout::DefaultLocalHome();
  if (!home) {
    std::fprintf(stderr, "quillomar mcp: %s\n", home.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  app::WatchQuitSignals([cancel = cancel](int) { cancel(); });
  auto st = externalassistant::RunBridge(ctx, externalassistant::SocketPath(*home), "2");
  if (st || ctx.Done()) return 0;
  std::fprintf(stderr, "quillomar mcp: %s\n", st.error().Message().c_str());
  return 1;
}

int RunHypervisor(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto dism = [] {
    const char* root = std::getenv("SystemRoot");
    return platform::JoinPath(platform::JoinPath(root ? root : "", "System32"), "dism.exe");
  };
  return windowshypervisor::Checker{}.runCommand(
      Context::Background(), rest, [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }, dism);
}

int RunRemoveCaches() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    std::printf("caches kept: the install folder is unknown: %s\n", ErrnoError(errno).Message().c_str());
    return 0;
  }
  for (const auto& kept : windowshypervisor::RemoveInstallCaches(platform::DirName(std::string(buf, n)))) {
    std::printf("cache kept: %s\n", kept.c_str());
  }
  return 0;
}

int RunDesktopApplication(const std::vector<std::string>& args) {
  app::DesktopDeps deps;
  deps.forwardToRunningInstance = [](const std::vector<std::string>& a) { return app::forwardToRunningInstance(a); };
  deps.newShell = app::NewProgramShell;
  deps.newRegistry = app::NewProgramRegistry;
  deps.registerDesktopURLScheme = app::registerDesktopURLScheme;
  deps.hide = app::FacadeHide;
  deps.showWindow = app::FacadeShowWindow;
  deps.uiE2EQuitWatcher = [] { return services::newUIE2EQuitService(app::FacadeQuit); };
  // The update library's manual check asks in the window shell's dialog whether to install what it found.
  updatelib::SetAskInstall([](const std::string& version) {
    windowshell::App* shell = desktop::CurrentApp();
    return shell != nullptr &&
           shell->Confirm("Quillomar update", "Quillomar " + version + " is available. Install it now and restart?");
  });
  // The quit path of the window: the shell runs the shutdown sequence on its own thread, then its loop ends.
  app::WatchQuitSignals([](int) { app::RequestQuit(); });
  auto code = app::RunDesktop(args, std::move(deps));
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().Message().c_str());
    return 2;
  }
  return *code;
}

}  // namespace

int main(int argc, char** argv) {
  quillomar::app::InstallQuitSignalHandlers();
  // Archive entry names come back empty unless the character type is UTF-8.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  quillomar::deployment::InstallHomeDirName();
  // A sync that only moves the Files history ahead may be the first thing this process does to a Doveza.
  quillomar::checkpoint::InstallFileFastForward();
  // A failure leaves the soft limit as it was; the storage code keeps within its own descriptor budget anyway.
  (void)quillomar::platform::RaiseOpenFileLimit();
  auto profile = quillomar::app::StartProfileHook(std::getenv("QUILLOMAR_PPROF"), std::getenv("QUILLOMAR_ZEL_HOME"));

  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    switch (quillomar::app::ChooseLaunchMode(args)) {
      case quillomar::app::LaunchMode::kMCP:
        return RunMCP();
      case quillomar::app::LaunchMode::kWindowsHypervisor:
        return RunHypervisor(args);
      case quillomar::app::LaunchMode::kRemoveCaches:
        return RunRemoveCaches();
      case quillomar::app::LaunchMode::kDesktop:
        return RunDesktopApplication(args);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unexpected failure\n");
  }
  return 2;
}
