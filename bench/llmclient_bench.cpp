// The model client core's hot paths: a streamed turn of 50,000 deltas through BaseClient with the debug log off and
// on (against a bare loop that hands the same deltas to the same callback, so the difference is the core's own cost
// per delta), and reading plus writing a 10,000-item raw history document against `jq -c .` on the same document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/RIREde/llm-client/common/client.h"
#include "core/RIREde/llm-client/common/debuglog.h"
#include "core/base/textlog.h"

extern char** environ;

namespace llmclient_bench {

using namespace quillomar;
using namespace quillomar::llmclient;

constexpr int kDeltas = 50000;
constexpr int kHistoryItems = 10000;

class Delta final : public ProviderObject, public RawJSONer {
 public:
  explicit Delta(int i)
      : raw_(R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i) +
             R"(,"item_id":"msg_01","output_index":0,"content_index":0,"delta":"word )" + std::to_string(i) + R"("})") {}
  std::string TypeName() const override { return "ResponseTextDelta"; }
  Result<std::string> MarshalJSON() const override { return raw_; }
  std::string_view RawJSON() const override { return raw_; }

 private:
  std::string raw_;
};

class Object final : public ProviderObject {
 public:
  explicit Object(std::string json) : json_(std::move(json)) {}
  std::string TypeName() const override { return "Object"; }
  Result<std::string> MarshalJSON() const override { return json_; }

 private:
  std::string json_;
};

const std::vector<std::unique_ptr<Delta>>& Deltas() {
  static const auto deltas = [] {
    std::vector<std::unique_ptr<Delta>> d;
    d.reserve(kDeltas);
    for (int i = 0; i < kDeltas; ++i) d.push_back(std::make_unique<Delta>(i));
    return d;
  }();
  return deltas;
}

// A provider that streams the prepared deltas and answers with one assistant item.
class StreamingDelegate final : public ClientDelegate, public StreamingDeltaClassifier {
 public:
  Status AppendAssistantToHistoryFromRawResponse(ProviderRawHistoryManager& h, const ParsedRawResponse& p) override {
    for (const auto& item : p.RawItems) h.AddRawWithID(item.ID, item.Item);
    return Ok();
  }
  Status ApplyHistoryToRequest(ProviderObject&, const std::optional<std::string>&, const ProviderRawHistoryManager*,
                               const LLMOptionOverride*) override {
    return Ok();
  }
  Result<ProviderObjectRef> BuildCompletionRequest(const LLMOptionOverride*) override {
    return ProviderObjectRef(std::make_shared<Object>(R"({"model":"bench","stream":true})"));
  }
  Result<ProviderObjectRef> CallGenerateTextNonStreaming(const Context&, ProviderObject&,
                                                         const LLMOptionOverride*) override {
    return Fail(Error("not used"));
  }
  Result<ProviderObjectRef> CallGenerateTextStreaming(const Context&, ProviderObject&, const LLMOptionOverride*,
                                                      const RawDeltaHandler& onDelta) override {
    for (const auto& d : Deltas()) onDelta(d.get());
    return ProviderObjectRef(std::make_shared<Object>(R"({"status":"completed"})"));
  }
  std::optional<int64_t> ExtractTotalTokensFromUsage(std::string_view) override { return std::nullopt; }
  Result<std::string> ExtractUsageFromRawResponse(const ProviderObject*) override {
    return std::string(R"({"total_tokens":1234})");
  }
  Result<LLMEmbeddingResponse> MakeEmbeddingRequest(const Context&, const std::vector<std::string>&,
                                                    std::optional<bool>, const std::optional<std::string>&,
                                                    const LLMOptionOverride*) override {
    return Fail(Error("not used"));
  }
  Result<std::string> NewAssistantRawHistoryItem(std::string_view) override { return std::string("{}"); }
  Result<ParsedResponseRef> ParseRawResponse(const ProviderObjectRef& raw) override {
    auto p = std::make_shared<ParsedRawResponse>();
    p->RawResponse = raw;
    p->RawItems.push_back({"msg_01", R"({"type":"message","role":"assistant"})"});
    return p;
  }
  Status ValidateClientSpecificSettings() override { return Ok(); }
  bool IsSubstantiveStreamingDelta(const ProviderObject*) override { return true; }
};

void QuietLog() {
  static bool done = [] {
    textlog::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)done;
}

void StreamedTurn(benchmark::State& state, bool debug) {
  QuietLog();
  const std::string dir = std::filesystem::temp_directory_path() / "quillomar-llmclient-bench";
  std::filesystem::remove_all(dir);
  ConfigureLLMDebugLogPath(dir + "/llm-debug.log");
  if (debug) {
    setenv("LLM_DEBUG_MODE", "1", 1);
  } else {
    unsetenv("LLM_DEBUG_MODE");
  }
  StreamingDelegate delegate;
  auto client = NewBaseClient("key", "bench", std::make_shared<tokenizer::NopTokenizer>(), &delegate);
  auto history = NewProviderRawHistoryManager();
  history->AddRaw(R"({"role":"user","content":"write a long answer"})");
  size_t seen = 0;
  const OnRawStreamFunc onRaw = [&seen](const ProviderObject*) { ++seen; };
  for (auto _ : state) {
    auto r = client->GenerateTextStreaming(Context::Background(), "bench-request", "You are terse.", history.get(),
                                           nullptr, onRaw);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  unsetenv("LLM_DEBUG_MODE");
  ConfigureLLMDebugLogPath("");
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDeltas, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(seen);
}

void BM_StreamedTurnLogOff(benchmark::State& state) { StreamedTurn(state, false); }
void BM_StreamedTurnLogOn(benchmark::State& state) { StreamedTurn(state, true); }

// The same deltas handed to the same kind of callback without the core: the floor the core's cost sits on.
void BM_BareDeltaLoop(benchmark::State& state) {
  size_t seen = 0;
  const OnRawStreamFunc onRaw = [&seen](const ProviderObject*) { ++seen; };
  const RawDeltaHandler handler = [&](const ProviderObject* d) { onRaw(d); };
  for (auto _ : state) {
    for (const auto& d : Deltas()) handler(d.get());
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDeltas, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}

// A history shaped like a long Responses conversation: messages, tool calls and their outputs.
const std::string& HistoryDocument() {
  static const std::string doc = [] {
    auto m = NewProviderRawHistoryManager();
    for (int i = 0; i < kHistoryItems; ++i) {
      switch (i % 3) {
        case 0:
          m->AddRawWithID("msg_" + std::to_string(i),
                          R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at file )" +
                              std::to_string(i) + R"( and tell me what \"it\" does.\nThanks."}]})");
          break;
        case 1:
          m->AddRawWithID("fc_" + std::to_string(i),
                          R"({"type":"function_call","call_id":"call_)" + std::to_string(i) +
                              R"(","name":"read_file","arguments":"{\"path\":\"src/file)" + std::to_string(i) +
                              R"(.cpp\",\"limit\":400}"})");
          break;
        default:
          m->AddRawWithID("fo_" + std::to_string(i),
                          R"({"type":"function_call_output","call_id":"call_)" + std::to_string(i - 1) +
                              R"(","output":"int main() {\n  return 0;\n}\n","status":"completed"})");
          break;
      }
      if (i % 30 == 29) m->AddCompletion("req-" + std::to_string(i), R"({"input_tokens":1200,"output_tokens":300,"total_tokens":1500})", i - 2, i);
    }
    return m->MarshalJSON().value();
  }();
  return doc;
}

void BM_HistoryRoundTrip(benchmark::State& state) {
  const std::string& doc = HistoryDocument();
  for (auto _ : state) {
    ProviderRawHistoryManager m;
    if (!m.UnmarshalJSON(doc)) state.SkipWithError("read failed");
    auto out = m.MarshalJSON();
    if (!out) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

// `jq -c .` reads and writes the same document (one process per round, as a tool would be used).
void BM_JqCompactRoundTrip(benchmark::State& state) {
  const std::string& doc = HistoryDocument();
  const std::string file = std::filesystem::temp_directory_path() / "quillomar-llmclient-bench-history.json";
  std::ofstream(file, std::ios::binary) << doc;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string jq = "jq", c = "-c", dot = ".";
    char* argv[] = {jq.data(), c.data(), dot.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (spawned == 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(fds[0]);
    if (spawned != 0 || out.empty()) {
      state.SkipWithError("jq did not run");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

BENCHMARK(BM_BareDeltaLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedTurnLogOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedTurnLogOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqCompactRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace llmclient_bench

BENCHMARK_MAIN();
