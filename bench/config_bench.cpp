// Opening the local home and serving settings to the page.
//
// - Opening an existing home (the checks, the migration runner's inspection, the identity read) against Debian's
//   sqlite3 shell running the same pragmas and reads on the same file, in the same run. The shell's figure includes
//   starting its process, which is what a person waits for too.
// - GetConfig through the settings service: median and 99th percentile of single calls.
// - Bridge round trips: 1000 page calls posted at once to the host message bridge, each timed from posting to its
//   reply statement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/config/baseconfig.h"
#include "internal/webviewhost/bridge.h"
#include "usecase/config/configapi.h"

namespace config_bench {

using namespace quillomar;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0, p99 = 0, max = 0;  // milliseconds
};
Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}
void Print(const char* what, const Figures& f) {
  std::printf("%-58s median %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, f.median, f.p99, f.max);
}

class TimedWindow : public windowshell::Window {
 public:
  uint32_t ID() const override { return 1; }
  std::string Name() const override { return "main"; }
  void ExecJS(std::string statement) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(statement), now);
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return replies_.size() >= n; });
  }
  std::vector<std::pair<std::string, Clock::time_point>> Take() {
    std::lock_guard lock(mu_);
    return std::move(replies_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> replies_;
};

int Run() {
  const std::string dir = benchutil::MakeBenchDir("quillomar-config-bench");
  if (dir.empty()) return 1;
  const std::string home = dir + "/home";
  const Context ctx = Context::Background();
  {
    auto first = config::NewBaseConfigWithDir(ctx, home);
    if (!first) {
      std::fprintf(stderr, "%s\n", first.error().Message().c_str());
      return 1;
    }
    (void)first->Close();
  }

  // Opening an existing home.
  constexpr int kOpens = 200;
  std::vector<double> opens;
  for (int i = 0; i < kOpens; ++i) {
    opens.push_back(benchutil::Timed([&] {
                      auto cfg = config::NewBaseConfigWithDir(ctx, home);
                      if (!cfg) std::abort();
                      (void)cfg->Close();
                    }) *
                    1000);
  }
  const Figures open = Summarise(opens);
  Print("open existing home (NewBaseConfigWithDir + Close)", open);

  if (benchutil::HaveTool("sqlite3")) {
    const std::string sql =
        "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = 1; PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL;"
        " PRAGMA wal_autocheckpoint = 1000; PRAGMA quick_check(1);"
        " SELECT version FROM schema_migrations ORDER BY version;"
        " SELECT installation_id FROM installation_identity WHERE id = 1;";
    std::vector<double> shell;
    for (int i = 0; i < kOpens / 4; ++i) {
      shell.push_back(benchutil::Timed([&] {
                        if (!benchutil::RunQuiet({"sqlite3", home + "/config.db", sql})) std::abort();
                      }) *
                      1000);
    }
    const Figures peer = Summarise(shell);
    Print("sqlite3 shell, same pragmas and reads (process included)", peer);
    std::printf("open / shell (medians): %.2fx\n", open.median / peer.median);
  } else {
    std::printf("sqlite3 shell not found: no peer figure\n");
  }

  auto cfg = config::NewBaseConfigWithDir(ctx, home);
  if (!cfg) return 1;
  auto api = std::make_shared<configservice::ConfigAPI>(std::make_shared<configservice::Service>(cfg->DB()), home);

  // GetConfig.
  std::vector<double> gets;
  for (int i = 0; i < 5000; ++i) {
    gets.push_back(benchutil::Timed([&] {
                     if (!api->GetConfig(ctx)) std::abort();
                   }) *
                   1000);
  }
  Print("GetConfig (settings service)", Summarise(gets));

  // Bridge round trips with 1000 calls in flight, through the dispatcher to GetStoragePath and to GetConfig.
  windowshell::Runtime runtime;
  runtime.Register(api->Bind(api));
  webviewhost::hostTransport bridge;
  (void)bridge.Start(ctx, &runtime);
  for (const char* method : {"GetStoragePath", "GetConfig"}) {
    auto ids = runtime.Find("ConfigAPI", method);
    auto window = std::make_shared<TimedWindow>();
    constexpr int kCalls = 1000;
    std::vector<Clock::time_point> posted(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      posted[i] = Clock::now();
      bridge.HandleMessage(window,
                           "{\"id\":\"" + std::to_string(i) + "\",\"object\":" + std::to_string(ids->first) +
                               ",\"method\":" + std::to_string(ids->second) + "}",
                           {"app://q", "app://q", true});
    }
    window->WaitFor(kCalls);
    std::vector<double> trips;
    for (auto& [statement, at] : window->Take()) {
      const size_t start = statement.find('"') + 1;
      const int id = std::stoi(statement.substr(start, statement.find('"', start) - start));
      trips.push_back(std::chrono::duration<double, std::milli>(at - posted[id]).count());
    }
    Print((std::string("bridge round trip, 1000 in flight: ") + method).c_str(), Summarise(trips));
  }
  (void)bridge.Stop();
  (void)cfg->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace config_bench

int main() { return config_bench::Run(); }
