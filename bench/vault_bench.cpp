// Device secrets, file scopes, contained paths and process jobs.
//
// - Seal and Open of 16 KiB against `openssl speed -evp aes-256-gcm -bytes 16384`, in the same run (the counter
//   bytes_per_second of each).
// - SelectReadFiles over 100,000 files against `find <root> -type f` on the same tree.
// - The fast path of contained path resolution: one check of a path below a canonical root.
// - The kill latency of a job tree: from Terminate until the child and its grandchild are gone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/benchutil.h"
#include "core/config/baseconfig.h"
#include "platform/process/process.h"
#include "usecase/filescope/filescope.h"
#include "usecase/localsecret/vault.h"
#include "usecase/pathcontain/pathcontain.h"
#include "usecase/processjob/processjob.h"

namespace vault_bench {

using namespace quillomar;
const Context bg = Context::Background();

class MemoryKeyStore : public platform::keystore::KeyStore {
 public:
  Result<std::string> Get(const Context&, std::string_view s, std::string_view a) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(s) + "|" + std::string(a));
    if (it == entries_.end()) return Fail(platform::keystore::ErrEntryNotFound());
    return it->second;
  }
  Status Set(const Context&, std::string_view s, std::string_view a, std::string_view v) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[std::string(s) + "|" + std::string(a)] = std::string(v);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

struct VaultFixture {
  std::string dir = benchutil::MakeBenchDir("vault-bench");
  config::BaseConfig cfg;
  std::unique_ptr<localsecret::Vault> vault;
  VaultFixture() {
    auto c = config::NewBaseConfigWithDir(bg, dir + "/home");
    if (!c) std::abort();
    cfg = std::move(*c);
    vault = std::make_unique<localsecret::Vault>(&cfg.DB(), cfg.InstallationID(), std::make_shared<MemoryKeyStore>());
    if (!vault->Status(bg)) std::abort();
  }
};
VaultFixture& Vault() {
  static VaultFixture f;
  return f;
}

void BM_Seal16K(benchmark::State& state) {
  const std::string plain(16384, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(Vault().vault->Seal(bg, "purpose:owner", plain));
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Seal16K);

void BM_Open16K(benchmark::State& state) {
  auto sealed = Vault().vault->Seal(bg, "purpose:owner", std::string(16384, 'p'));
  for (auto _ : state) benchmark::DoNotOptimize(Vault().vault->Open(bg, "purpose:owner", sealed->ciphertext, sealed->nonce));
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Open16K);

// One run of openssl's own measurement; its throughput is reported as this benchmark's bytes per second.
void BM_OpensslSpeedAES256GCM16K(benchmark::State& state) {
  double bytesPerSecond = 0;
  for (auto _ : state) {
    FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 2 2>/dev/null", "r");
    if (p == nullptr) {
      state.SkipWithError("openssl not available");
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      // The result line: "AES-256-GCM  <n>k" (thousands of bytes per second).
      std::string s(line);
      if (s.rfind("AES-256-GCM", 0) == 0 || s.rfind("aes-256-gcm", 0) == 0) {
        const size_t k = s.rfind('k');
        const size_t sp = s.rfind(' ', k);
        if (k != std::string::npos && sp != std::string::npos) bytesPerSecond = std::atof(s.substr(sp + 1, k - sp - 1).c_str()) * 1000;
      }
    }
    ::pclose(p);
  }
  state.counters["bytes_per_second"] = bytesPerSecond;
}
BENCHMARK(BM_OpensslSpeedAES256GCM16K)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::string& Tree() {
  static const std::string root = [] {
    const std::string dir = benchutil::MakeBenchDir("filescope-bench");
    for (int d = 0; d < 100; ++d) {
      const std::string sub = dir + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < 1000; ++f) std::ofstream(sub + "/f" + std::to_string(f) + ".txt") << "x";
    }
    return dir;
  }();
  return root;
}

void BM_SelectReadFiles100K(benchmark::State& state) {
  const std::vector<portable::ScopeRef> scopes{{"d", "folder", ".", "", ""}};
  const std::string& root = Tree();  // made before the timing starts
  for (auto _ : state) {
    auto r = filescope::SelectReadFiles(bg, root, scopes, 200000);
    if (!r || r->size() != 100000) state.SkipWithError("selection failed");
  }
}
BENCHMARK(BM_SelectReadFiles100K)->Unit(benchmark::kMillisecond);

void BM_Find100K(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    if (!benchutil::RunQuiet({"find", root, "-type", "f"})) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_Find100K)->Unit(benchmark::kMillisecond);

void BM_ResolveFastPath(benchmark::State& state) {
  char buf[PATH_MAX];
  const std::string root = ::realpath(Tree().c_str(), buf);
  const std::string path = root + "/d7/f42.txt";
  for (auto _ : state) benchmark::DoNotOptimize(pathcontain::Resolve(root, path));
}
BENCHMARK(BM_ResolveFastPath);

void BM_JobTreeKillLatency(benchmark::State& state) {
  const std::string dir = benchutil::MakeBenchDir("job-bench");
  for (auto _ : state) {
    auto job = processjob::New();
    processjob::Command cmd;
    const std::string pidFile = dir + "/gc";
    std::filesystem::remove(pidFile);
    cmd.argv = {"/bin/sh", "-c", "sleep 1000 & echo $! > " + pidFile + "; exec sleep 1000"};
    if (!processjob::Start(cmd)) std::abort();
    job->Add(cmd);
    pid_t grandchild = 0;
    while (grandchild == 0) {
      std::ifstream in(pidFile);
      in >> grandchild;
      if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    job->Terminate();
    (void)processjob::Wait(bg, cmd);
    while (platform::process::ReadProcess(grandchild).state != platform::process::ProcessState::kGone) {
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JobTreeKillLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// The program's own end: a stand-in program starts a child that starts a grandchild and is then killed with
// SIGKILL; timed from the kill until both are gone (the job keeper's path).
void BM_ProgramKillLatency(benchmark::State& state) {
  const std::string dir = benchutil::MakeBenchDir("job-bench");
  for (auto _ : state) {
    const std::string childFile = dir + "/child", grandchildFile = dir + "/gc";
    std::filesystem::remove(childFile);
    std::filesystem::remove(grandchildFile);
    const pid_t program = ::fork();
    if (program == 0) {
      processjob::Command cmd;
      cmd.argv = {"/bin/sh", "-c", "sleep 1000 & echo $! > " + grandchildFile + "; exec sleep 1000"};
      if (!processjob::Start(cmd)) ::_exit(2);
      std::ofstream(childFile) << cmd.pid;
      for (;;) ::pause();
    }
    auto readPid = [](const std::string& path) {
      pid_t pid = 0;
      while (pid == 0) {
        std::ifstream in(path);
        in >> pid;
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return pid;
    };
    const pid_t child = readPid(childFile), grandchild = readPid(grandchildFile);
    const auto start = std::chrono::steady_clock::now();
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    for (pid_t p : {child, grandchild}) {
      while (platform::process::ReadProcess(p).state != platform::process::ProcessState::kGone) std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProgramKillLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace vault_bench

BENCHMARK_MAIN();
