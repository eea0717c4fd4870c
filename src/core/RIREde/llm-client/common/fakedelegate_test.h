// A scripted provider delegate for the client tests. Each send takes the next scripted attempt (deltas to stream,
// then an answer or an error); optional capabilities are mixed in per test with the With* adapters.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/RIREde/llm-client/common/client.h"
#include "core/base/textlog.h"

namespace quillomar::llmclient::testfake {

class FakeObject : public ProviderObject {
 public:
  FakeObject(std::string type, std::string json) : type_(std::move(type)), json_(std::move(json)) {}
  std::string TypeName() const override { return type_; }
  Result<std::string> MarshalJSON() const override { return json_; }
  std::string type_;
  std::string json_;
};

// A delta that gives its own raw text.
class RawDelta : public FakeObject, public RawJSONer {
 public:
  RawDelta(std::string type, std::string raw) : FakeObject(std::move(type), raw), raw_(std::move(raw)) {}
  std::string_view RawJSON() const override { return raw_; }
  std::string raw_;
};

struct Attempt {
  std::vector<std::shared_ptr<ProviderObject>> deltas;
  std::optional<Error> err;                   // the attempt fails with this after the deltas
  std::chrono::nanoseconds advance{0};        // the fake clock moves this much before the first delta
};

inline std::shared_ptr<ProviderObject> Delta(std::string type) {
  return std::make_shared<FakeObject>(std::move(type), R"({"type":")" + type + R"("})");
}

// The fake clock of the client's timing lines.
class FakeClock {
 public:
  FakeClock() : saved_(clientSeams()) {
    clientSeams().now = [this] { return now; };
  }
  ~FakeClock() { clientSeams() = saved_; }
  Clock::time_point now{};

 private:
  ClientSeams saved_;
};

// Collects the process log's lines for one test.
class LogCapture {
 public:
  LogCapture() {
    saved_ = textlog::SetOutput([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { textlog::SetOutput(saved_); }
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string Find(std::string_view needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }
  std::vector<std::string> lines;

 private:
  textlog::Output saved_;
};

class FakeDelegate : public ClientDelegate {
 public:
  // Script and knobs.
  std::deque<Attempt> attempts;
  int itemsPerResponse = 1;
  bool parseNil = false;
  std::optional<Error> usageErr;
  std::optional<Error> settingsErr;
  std::optional<Error> buildErr;
  int64_t usageTotal = 100;
  CompletionDisposition disposition = CompletionDisposition::kNaturalEnd;
  std::string providerReason;
  FakeClock* clock = nullptr;
  std::chrono::nanoseconds buildAdvance{0};

  // What happened.
  int builds = 0, applies = 0, sends = 0, embeddingCalls = 0, parses = 0;
  std::vector<size_t> appliedHistoryLen;
  std::vector<std::optional<std::string>> appliedPrompts;

  Status ValidateClientSpecificSettings() override {
    if (settingsErr) return Fail(*settingsErr);
    return Ok();
  }
  Result<ProviderObjectRef> BuildCompletionRequest(const LLMOptionOverride*) override {
    ++builds;
    if (clock) clock->now += buildAdvance;
    if (buildErr) return Fail(*buildErr);
    return ProviderObjectRef(std::make_shared<FakeObject>("FakeRequest", R"({"model":"m","tool_choice":"auto"})"));
  }
  Status ApplyHistoryToRequest(ProviderObject&, const std::optional<std::string>& prompt,
                               const ProviderRawHistoryManager* history, const LLMOptionOverride*) override {
    ++applies;
    appliedHistoryLen.push_back(history ? history->Len() : 0);
    appliedPrompts.push_back(prompt);
    return Ok();
  }
  Result<ProviderObjectRef> Next(const RawDeltaHandler* onDelta) {
    ++sends;
    if (attempts.empty()) return ProviderObjectRef(std::make_shared<FakeObject>("FakeResponse", R"({"ok":true})"));
    Attempt a = attempts.front();
    attempts.pop_front();
    if (clock) clock->now += a.advance;
    if (onDelta) {
      for (const auto& d : a.deltas) (*onDelta)(d.get());
    }
    if (a.err) return Fail(*a.err);
    return ProviderObjectRef(std::make_shared<FakeObject>("FakeResponse", R"({"ok":true})"));
  }
  Result<ProviderObjectRef> CallGenerateTextNonStreaming(const Context&, ProviderObject&,
                                                         const LLMOptionOverride*) override {
    return Next(nullptr);
  }
  Result<ProviderObjectRef> CallGenerateTextStreaming(const Context&, ProviderObject&, const LLMOptionOverride*,
                                                      const RawDeltaHandler& onDelta) override {
    return Next(&onDelta);
  }
  Result<ParsedResponseRef> ParseRawResponse(const ProviderObjectRef& raw) override {
    ++parses;
    if (parseNil) return ParsedResponseRef();
    auto p = std::make_shared<ParsedRawResponse>();
    p->RawResponse = raw;
    for (int i = 0; i < itemsPerResponse; ++i) {
      p->RawItems.push_back({"asst-" + std::to_string(i), R"({"role":"assistant","n":)" + std::to_string(i) + "}"});
    }
    p->Completion.Disposition = disposition;
    p->Completion.ProviderReason = providerReason;
    return p;
  }
  Status AppendAssistantToHistoryFromRawResponse(ProviderRawHistoryManager& history,
                                                 const ParsedRawResponse& parsed) override {
    for (const auto& item : parsed.RawItems) history.AddRawWithID(item.ID, item.Item);
    return Ok();
  }
  Result<std::string> ExtractUsageFromRawResponse(const ProviderObject*) override {
    if (usageErr) return Fail(*usageErr);
    return R"({"total_tokens":)" + std::to_string(usageTotal) + "}";
  }
  std::optional<int64_t> ExtractTotalTokensFromUsage(std::string_view usage) override {
    auto v = json::Parse(usage);
    if (!v) return std::nullopt;
    const json::Value* t = v->Find("total_tokens");
    if (t == nullptr) return std::nullopt;
    auto n = t->ToInt64();
    return n ? std::optional<int64_t>(*n) : std::nullopt;
  }
  std::deque<Result<LLMEmbeddingResponse>> embeddings;
  Result<LLMEmbeddingResponse> MakeEmbeddingRequest(const Context&, const std::vector<std::string>& texts,
                                                    std::optional<bool>, const std::optional<std::string>&,
                                                    const LLMOptionOverride*) override {
    ++embeddingCalls;
    if (!embeddings.empty()) {
      auto r = embeddings.front();
      embeddings.pop_front();
      return r;
    }
    return LLMEmbeddingResponse{std::vector<std::vector<double>>(texts.size(), std::vector<double>{0.5})};
  }
  Result<std::string> NewAssistantRawHistoryItem(std::string_view text) override {
    return R"({"role":"assistant","content":")" + std::string(text) + "\"}";
  }
};

struct WithClassifier : StreamingDeltaClassifier {
  // Deltas whose type begins "status" carry no output.
  bool IsSubstantiveStreamingDelta(const ProviderObject* d) override {
    return d == nullptr || d->TypeName().rfind("status", 0) != 0;
  }
};

struct WithRetryDecision : StreamingErrorRetryDelegate {
  std::function<bool(const Error&)> decide = [](const Error&) { return false; };
  int asked = 0;
  bool ShouldRetryStreamingError(const Error& err) override {
    ++asked;
    return decide(err);
  }
};

struct WithToolChoice : CompactionToolChoiceDelegate {
  int disabled = 0;
  void DisableToolCallsForCompaction(ProviderObject& request) override {
    ++disabled;
    if (auto* f = dynamic_cast<FakeObject*>(&request)) f->json_ = R"({"model":"m","tool_choice":"none"})";
  }
};

struct WithNative : ContextCompactionDelegate {
  std::function<CompactResult(ProviderRawHistoryManager*, const LLMOptionOverride*)> native;
  int nativeCalls = 0;
  std::vector<std::optional<std::string>> instructions;
  CompactResult CompactProviderRawHistory(const Context&, ProviderRawHistoryManager* history,
                                          const LLMOptionOverride* o) override {
    ++nativeCalls;
    instructions.push_back(o ? o->CompactionInstructions : std::nullopt);
    if (native) return native(history, o);
    auto out = history->DeepCopy();
    const int64_t id = out->CompactWithRawItem(R"({"summary":"native"})", {});
    return CompactResult{out, id, std::nullopt};
  }
};

struct WithFallback : ContextCompactionFallbackDelegate {
  std::function<CompactResult(ProviderRawHistoryManager*, const LLMOptionOverride*)> fallback;
  int fallbackCalls = 0;
  CompactResult CompactProviderRawHistoryFallback(const Context&, ProviderRawHistoryManager* history,
                                                  const LLMOptionOverride* o) override {
    ++fallbackCalls;
    if (fallback) return fallback(history, o);
    auto out = history->DeepCopy();
    const int64_t id = out->CompactWithRawItem(R"({"summary":"fallback"})", {});
    return CompactResult{out, id, std::nullopt};
  }
};

template <class... Caps>
class Fake : public FakeDelegate, public Caps... {};

}  // namespace quillomar::llmclient::testfake
