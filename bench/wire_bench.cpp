// The model client's wire layer against outside peers in the same run:
//
//   responses-accumulator  a 2 MB answer as 50,000 text deltas through the Responses accumulator, then
//                          FinalizeResponse (goal: at most 50 ms)
//   middleware-256MiB      a 256 MiB event stream from a loopback server through the libcurl transport wrapped in
//                          the provider exchange middleware, body pulled to its end
//   transport-256MiB       the same without the middleware (what the transport alone reaches)
//   curl-256MiB            `curl -s -o /dev/null` of the same address (goal: the middleware at least 0.8x its rate)
//   request-history        PrepareRequestHistory of 10,000 stored groups
//   jq-cS                  `jq -cS .` over the same groups, one per line (goal: PrepareRequestHistory faster)
//   today-spend            today's spend over a 100,000-line ledger
//
// The data lands in $QUILLOMAR_BENCH_DIR (default: the system temporary directory) and is removed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "bench/loopbackhttp.h"
#include "core/RIREde/llm-client/OpenAIResponseAPI/rawcodec/rawcodec.h"
#include "core/RIREde/llm-client/common/costmeter.h"
#include "core/RIREde/llm-client/common/providerexchange.h"
#include "core/RIREde/llm-client/provider-content-accumulator/responses.h"
#include "core/UtilsLib/http-client/transport.h"

namespace wire_bench {

using namespace quillomar;
using quillomar::benchutil::HaveTool;
using quillomar::benchutil::RunQuiet;
using quillomar::benchutil::Timed;

constexpr size_t kStreamBytes = size_t{256} << 20;
constexpr int kDeltas = 50000;
constexpr int kGroups = 10000;
constexpr int kLedgerLines = 100000;

std::string benchDir;
quillomar::benchutil::BestTimes best;

void BM_ResponsesAccumulator(benchmark::State& state) {
  std::vector<openaiapi::ResponseStreamEvent> events;
  events.reserve(kDeltas);
  for (int i = 0; i < kDeltas; ++i) {
    openaiapi::ResponseStreamEvent e;
    e.type = "response.output_text.delta";
    e.outputIndex = 0;
    e.itemID = "msg_1";
    e.delta = std::string(40, static_cast<char>('a' + i % 26));
    events.push_back(std::move(e));
  }
  auto final = openaiapi::DecodeResponse(R"({"id":"resp_1","status":"completed","output":[]})");
  for (auto _ : state) {
    size_t textBytes = 0;
    const double s = Timed([&] {
      accumulator::OpenAIResponsesContentAccumulator acc;
      for (const auto& e : events) acc.HandleRawDelta(e);
      auto r = acc.FinalizeResponse(&*final);
      textBytes = r->Output()[0].Find("content")->Items()[0].Find("text")->Text().size();
    });
    if (textBytes != size_t{kDeltas} * 40) state.SkipWithError("wrong text");
    best.Record(state, "responses-accumulator", s);
  }
}
BENCHMARK(BM_ResponsesAccumulator)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A Responses event stream of text deltas, 256 KiB blocks repeated.
std::string DeltaBlock() {
  const std::string event =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"0123456789abcdef\"}\n\n";
  std::string b;
  while (b.size() + event.size() <= (256 << 10)) b += event;
  b.resize(256 << 10, '\n');
  return b;
}

benchutil::RepeatingServer& TheServer() {
  static auto* s = new benchutil::RepeatingServer("/stream", kStreamBytes, "text/event-stream", DeltaBlock());
  return *s;
}

// The stream pulled through a transport to its end; the byte count.
size_t Pull(httpclient::RoundTripper& t) {
  size_t total = 0;
  httpclient::Request req;
  req.url = TheServer().URL();
  auto r = t.RoundTrip(Context::Background(), std::move(req));
  if (!r) return 0;
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = r->body->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)r->body->Close();
  return total;
}

void BM_TransportStream(benchmark::State& state) {
  auto t = httpclient::NewCurlTransport();
  for (auto _ : state) {
    size_t total = 0;
    const double s = Timed([&] { total = Pull(*t); });
    if (total != kStreamBytes) state.SkipWithError("short stream");
    best.Record(state, "transport-256MiB", s);
  }
}
BENCHMARK(BM_TransportStream)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MiddlewareStream(benchmark::State& state) {
  auto inner = httpclient::NewCurlTransport();
  llmclient::ProviderExchangeTransport t(*inner);
  for (auto _ : state) {
    size_t total = 0;
    const double s = Timed([&] { total = Pull(t); });
    if (total != kStreamBytes) state.SkipWithError("short stream");
    best.Record(state, "middleware-256MiB", s);
  }
}
BENCHMARK(BM_MiddlewareStream)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CurlStream(benchmark::State& state) { benchutil::CurlDownload(state, best, TheServer().URL(), "curl-256MiB"); }
BENCHMARK(BM_CurlStream)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<std::string> Groups() {
  std::vector<std::string> groups;
  groups.reserve(kGroups);
  for (int i = 0; i < kGroups; ++i) {
    std::string n = std::to_string(i);
    groups.push_back(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at item )" +
                     n + R"( and summarise what changed since the last review."}]},)"
                     R"({"type":"reasoning","summary":[],"encrypted_content":"gAAAAB)" + std::string(200, 'x') + R"("},)"
                     R"({"type":"function_call","call_id":"call_)" + n +
                     R"(","name":"read_item","arguments":"{\"id\":)" + n + R"(}"},)"
                     R"({"type":"function_call_output","call_id":"call_)" + n +
                     R"(","output":"item text of a moderate length that a tool returned"},)"
                     R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done with )" + n +
                     R"(."}]}])");
  }
  return groups;
}

void BM_RequestHistory(benchmark::State& state) {
  const std::vector<std::string> groups = Groups();
  for (auto _ : state) {
    size_t kept = 0;
    const double s = Timed([&] {
      auto r = rawcodec::PrepareRequestHistory(groups);
      if (r) kept = r->size();
    });
    if (kept != groups.size()) state.SkipWithError("groups lost");
    best.Record(state, "request-history", s);
  }
}
BENCHMARK(BM_RequestHistory)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JqSorted(benchmark::State& state) {
  if (!HaveTool("jq")) {
    state.SkipWithError("jq not found");
    return;
  }
  const std::string path = benchDir + "/groups.jsonl";
  {
    std::ofstream out(path);
    for (const std::string& g : Groups()) out << g << '\n';
  }
  for (auto _ : state) {
    const double s = Timed([&] { RunQuiet({"jq", "-cS", ".", path}); });
    best.Record(state, "jq-cS", s);
  }
}
BENCHMARK(BM_JqSorted)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TodaySpend(benchmark::State& state) {
  const std::string path = benchDir + "/ledger.jsonl";
  {
    std::ofstream out(path);
    llmclient::CostLedgerEntry e;
    e.model = "gpt-5.4-mini-2026-03-17";
    e.input = 1200;
    e.cached = 200;
    e.output = 300;
    e.usd = 0.002115;
    e.priced = true;
    e.command = "quillomar_test";
    Time now = Time::Now();
    for (int i = 0; i < kLedgerLines; ++i) {
      e.at = now.Add(std::chrono::seconds(-60 * (i % 4000)));
      out << llmclient::LedgerLine(e);
    }
  }
  for (auto _ : state) {
    double spend = 0;
    const double s = Timed([&] { spend = llmclient::TodaySpend(path, Time::Now()); });
    benchmark::DoNotOptimize(spend);
    best.Record(state, "today-spend", s);
  }
}
BENCHMARK(BM_TodaySpend)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace wire_bench

int main(int argc, char** argv) {
  using namespace wire_bench;
  benchDir = quillomar::benchutil::MakeBenchDir("wire-bench");
  if (benchDir.empty()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best.Has("responses-accumulator")) {
    std::printf("%-46s %.3f ms\n", "Responses accumulator, 50,000 deltas",
                best.Seconds("responses-accumulator") * 1000);
  }
  best.Ratio("middleware speed / curl speed", "middleware-256MiB", "curl-256MiB", true);
  best.Ratio("bare transport speed / curl speed", "transport-256MiB", "curl-256MiB", true);
  best.Ratio("PrepareRequestHistory speed / jq -cS speed", "request-history", "jq-cS", true);
  if (best.Has("today-spend")) {
    std::printf("%-46s %.3f ms\n", "today's spend, 100,000 lines", best.Seconds("today-spend") * 1000);
  }
  std::filesystem::remove_all(benchDir);
  return 0;
}
