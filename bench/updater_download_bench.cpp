// A resumed installer download against `curl -C -` from the same loopback server: the first half of the file is on
// disk, the rest comes over a ranged request. Size: QUILLOMAR_UPDATER_BENCH_MIB (default 1024).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/base64.h"
#include "core/base/format.h"
#include "internal/updater/silent.h"

namespace updater_download_bench {

struct Server {
  std::string dir;
  std::string file;
  int64_t size = 0;
  httplib::Server srv;
  std::thread thread;
  int port = 0;

  Server() {
    const char* mib = std::getenv("QUILLOMAR_UPDATER_BENCH_MIB");
    size = int64_t(mib ? std::atoll(mib) : 1024) << 20;
    char tmpl[] = "/tmp/updater-dl-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/served";
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'q');
    for (int64_t done = 0; done < size; done += int64_t(block.size())) out.write(block.data(), std::streamsize(block.size()));
    out.close();
    srv.set_mount_point("/", dir);
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    srv.stop();
    thread.join();
    std::system(("rm -rf " + dir).c_str());
  }
  std::string URL() const { return quillomar::Format("http://127.0.0.1:%d/served", port); }
  // The first half of the file as a partial download.
  void Half(const std::string& path) const {
    std::system(("head -c " + std::to_string(size / 2) + " " + file + " > " + path).c_str());
  }
};

Server& S() {
  static Server s;
  return s;
}

void BM_FetchInstallerResume(benchmark::State& state) {
  Server& s = S();
  std::string key(32, '\1');
  auto u = quillomar::updater::newSilentUpdater(s.URL(), quillomar::Base64Encode(key), "1", s.dir + "/cache", nullptr,
                                                nullptr);
  const std::string partial = s.dir + "/ours.partial";
  for (auto _ : state) {
    state.PauseTiming();
    s.Half(partial);
    state.ResumeTiming();
    auto st = u->fetchInstaller(quillomar::Context::Background(), s.URL(), partial, s.size / 2, s.size);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (s.size - s.size / 2));
}

void BM_CurlResume(benchmark::State& state) {
  Server& s = S();
  const std::string partial = s.dir + "/curl.partial";
  for (auto _ : state) {
    state.PauseTiming();
    s.Half(partial);
    state.ResumeTiming();
    if (std::system(("curl -s -C - -o " + partial + " " + s.URL()).c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * (s.size - s.size / 2));
}

BENCHMARK(BM_FetchInstallerResume)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlResume)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace updater_download_bench

BENCHMARK_MAIN();
