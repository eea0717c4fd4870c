// Telemetry hot paths against outside peers in the same run:
//
//   printf-8-threads     Logs::Printf of 100,000 lines from each of 8 threads (rotating at 5 MiB)
//   raw-write-8-threads  write(2) of the same finished lines from 8 threads to one O_APPEND file (goal: Printf at
//                        least 0.5x its speed)
//   diagnostics          BuildDiagnostics over a log directory of five 8 MiB logs
//   zip-q                `zip -q` of the same five files (goal: the bundle within 1.2x its time)
//   transport-1GiB       a 1 GiB download from a loopback server through the libcurl transport, body pulled
//   curl-1GiB            `curl -s -o /dev/null` of the same address (goal: the transport at least 0.9x its speed)
//
// The data lands in $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end. The
// ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "bench/loopbackhttp.h"
#include "core/UtilsLib/http-client/transport.h"
#include "internal/telemetry/diagnostics.h"
#include "internal/telemetry/logs.h"

namespace telemetry_bench {

using namespace quillomar;
using namespace quillomar::telemetry;
using quillomar::benchutil::HaveTool;
using quillomar::benchutil::RunQuiet;
using quillomar::benchutil::Timed;

constexpr int kThreads = 8;
constexpr int kLines = 100000;
constexpr size_t kDownload = size_t{1} << 30;

std::string benchDir;
quillomar::benchutil::BestTimes best;

void BM_PrintfEightThreads(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = benchDir + "/printf";
    std::filesystem::remove_all(dir);
    auto logs = OpenLogs(dir);
    if (!logs) {
      state.SkipWithError("open logs");
      return;
    }
    const double s = Timed([&] {
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) (*logs)->Printf("INFO", "worker %d finished step %d of the job", t, i);
        });
      }
      for (auto& th : ts) th.join();
    });
    (void)(*logs)->Close();
    best.Record(state, "printf-8-threads", s);
  }
}

void BM_RawWriteEightThreads(benchmark::State& state) {
  const std::string prefix = "2026-01-02T03:04:05.123456789+01:00 INFO  ";
  for (auto _ : state) {
    const std::string path = benchDir + "/raw.log";
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const double s = Timed([&] {
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
          char line[160];
          for (int i = 0; i < kLines; ++i) {
            const int n = std::snprintf(line, sizeof line, "%sworker %d finished step %d of the job\n", prefix.c_str(),
                                        t, i);
            if (::write(fd, line, static_cast<size_t>(n)) < 0) return;
          }
        });
      }
      for (auto& th : ts) th.join();
    });
    ::close(fd);
    best.Record(state, "raw-write-8-threads", s);
  }
}

const std::string& DiagDir() {
  static const std::string dir = [] {
    const std::string d = benchDir + "/diag";
    std::filesystem::create_directories(d);
    for (int f = 0; f < 5; ++f) {
      std::ofstream out(d + "/log" + std::to_string(f) + ".log", std::ios::binary);
      std::string line;
      for (size_t written = 0, i = 0; written < (size_t{8} << 20); ++i) {
        line = "2026-01-02T03:04:05." + std::to_string(100000000 + i * 7919 % 899999999) +
               "+01:00 INFO  request " + std::to_string(i * 2654435761u % 1000003) + " served in " +
               std::to_string(i % 977) + " ms\n";
        out << line;
        written += line.size();
      }
    }
    return d;
  }();
  return dir;
}

void BM_BuildDiagnostics(benchmark::State& state) {
  const std::string dir = DiagDir();
  auto logs = OpenLogs(dir);
  if (!logs) {
    state.SkipWithError("open logs");
    return;
  }
  for (auto _ : state) {
    size_t size = 0;
    const double s = Timed([&] {
      auto bytes = BuildDiagnosticsWith(logs->get(), "");
      if (bytes) size = bytes->size();
    });
    state.counters["bytes"] = static_cast<double>(size);
    best.Record(state, "diagnostics", s);
  }
  (void)(*logs)->Close();
}

void BM_ZipQ(benchmark::State& state) {
  if (!HaveTool("zip")) {
    state.SkipWithError("zip not found");
    return;
  }
  const std::string dir = DiagDir();
  for (auto _ : state) {
    const std::string out = benchDir + "/peer.zip";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"zip", "-q", "-j", out};
    for (int f = 0; f < 5; ++f) argv.push_back(dir + "/log" + std::to_string(f) + ".log");
    const double s = Timed([&] { RunQuiet(argv); });
    best.Record(state, "zip-q", s);
  }
}

benchutil::RepeatingServer& TheServer() {
  static auto* s = new benchutil::RepeatingServer("/big", kDownload, "application/octet-stream", std::string(256 << 10, 'z'));
  return *s;
}

void BM_TransportDownload(benchmark::State& state) {
  auto t = httpclient::NewCurlTransport();
  for (auto _ : state) {
    size_t total = 0;
    const double s = Timed([&] {
      httpclient::Request req;
      req.url = TheServer().URL();
      auto r = t->RoundTrip(Context::Background(), std::move(req));
      if (!r) return;
      std::vector<char> buf(256 << 10);
      for (;;) {
        auto n = r->body->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        total += *n;
      }
      (void)r->body->Close();
    });
    if (total != kDownload) state.SkipWithError("short download");
    best.Record(state, "transport-1GiB", s);
  }
}

void BM_CurlDownload(benchmark::State& state) { benchutil::CurlDownload(state, best, TheServer().URL(), "curl-1GiB"); }

BENCHMARK(BM_PrintfEightThreads)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWriteEightThreads)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildDiagnostics)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipQ)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportDownload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace telemetry_bench

int main(int argc, char** argv) {
  using namespace telemetry_bench;
  benchDir = quillomar::benchutil::MakeBenchDir("telemetry-bench");
  if (benchDir.empty()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  best.Ratio("Printf speed / raw write(2) speed", "printf-8-threads", "raw-write-8-threads", true);
  best.Ratio("BuildDiagnostics time / zip -q time", "diagnostics", "zip-q", false);
  best.Ratio("transport speed / curl speed", "transport-1GiB", "curl-1GiB", true);
  std::filesystem::remove_all(benchDir);
  return 0;
}
