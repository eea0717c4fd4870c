// Single-instance hand-over: one frame to a running listener and back, and the whole second start
// (forwardToRunningInstance: lock attempt, connect, frame, answer) against an instance in this process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>

#include "app/singleinstance.h"
#include "platform/singleinstance/singleinstance.h"
#include "testing/tempdir.h"

namespace handover_bench {

using namespace quillomar;

void BM_HandOverRoundTrip(benchmark::State& state) {
  testing::TempDir tmp;
  std::atomic<int> got{0};
  auto listener = platform::HandOverListener::Start(tmp.Path("b-siw.sock"), false, [&](platform::HandOver) { ++got; });
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string text = R"({"args":["quillomar://auth/callback?code=abc&state=def"],"workingDir":"/home/user"})";
  for (auto _ : state) {
    auto sent = platform::SendHandOver(tmp.Path("b-siw.sock"), text);
    benchmark::DoNotOptimize(sent);
  }
  state.counters["delivered"] = got.load();
}
BENCHMARK(BM_HandOverRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_SecondStart(benchmark::State& state) {
  testing::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  // This process is the instance: it holds the lock and listens.
  if (app::forwardToRunningInstance({})) {
    state.SkipWithError("another instance answered");
    return;
  }
  auto paths = platform::SingleInstancePathsFor(app::singleInstanceName());
  auto listener = platform::HandOverListener::Start(paths->socketPath, true, [](platform::HandOver) {});
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  for (auto _ : state) {
    bool forwarded = app::forwardToRunningInstance({"quillomar://auth/callback?code=1"});
    if (!forwarded) state.SkipWithError("not handed over");
  }
}
BENCHMARK(BM_SecondStart)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace handover_bench

BENCHMARK_MAIN();
