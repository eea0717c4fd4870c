#include "core/RIREde/llm-client/common/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "core/RIREde/llm-client/common/debuglog.h"
#include "core/RIREde/llm-client/common/errchain.h"
#include "core/RIREde/llm-client/common/fakedelegate_test.h"
#include "testing/tempdir.h"

namespace quillomar::llmclient {
namespace client_test {

using namespace std::chrono_literals;
using namespace testfake;

// No real waits between attempts in these tests.
class NoWaits {
 public:
  NoWaits() : saved_(retrySeams()) {
    retrySeams().wait = [](const Context& ctx, std::chrono::nanoseconds) -> Status {
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
  ~NoWaits() { retrySeams() = saved_; }

 private:
  RetrySeams saved_;
};

Error Reset() { return Errorf("read: %w", ErrnoError(ECONNRESET)); }

class ClientTest : public ::testing::Test {
 protected:
  NoWaits noWaits_;
  LogCapture log_;
};

TEST_F(ClientTest, EmptyModelFailsBeforeAnyBuild) {
  Fake<> fake;
  auto client = NewBaseClient("key", "", std::make_shared<tokenizer::NopTokenizer>(), &fake);
  const Context ctx = Context::Background();
  auto ns = client->GenerateTextNonStreaming(ctx, "r", std::nullopt, nullptr, nullptr);
  auto st = client->GenerateTextStreaming(ctx, "r", std::nullopt, nullptr, nullptr, nullptr);
  auto emb = client->GenerateEmbedding(ctx, {"a"}, std::nullopt, std::nullopt, nullptr);
  auto req = client->NewCompletionRequest(nullptr);
  for (const Error* e : {&ns.error(), &st.error(), &emb.error(), &req.error()}) {
    EXPECT_EQ(e->Message(), "model cannot be empty");
  }
  EXPECT_EQ(fake.builds, 0);
  EXPECT_EQ(fake.sends, 0);
  EXPECT_EQ(fake.embeddingCalls, 0);

  Fake<> failing;
  failing.settingsErr = Error("api key is required");
  auto withModel = NewBaseClient("", "m", nullptr, &failing);
  EXPECT_EQ(withModel->ValidateSettings().error().Message(), "api key is required");
  EXPECT_EQ(withModel->NewCompletionRequest(nullptr).error().Message(), "api key is required");
  EXPECT_EQ(failing.builds, 0);
}

TEST_F(ClientTest, NoHistoryGivesSegmentZeroWithAssistantItems) {
  for (bool streaming : {false, true}) {
    Fake<> fake;
    fake.itemsPerResponse = 2;
    auto client = NewBaseClient("k", "m", std::make_shared<tokenizer::NopTokenizer>(), &fake);
    auto r = streaming ? client->GenerateTextStreaming(Context::Background(), "", "sys", nullptr, nullptr, nullptr)
                       : client->GenerateTextNonStreaming(Context::Background(), "", "sys", nullptr, nullptr);
    ASSERT_TRUE(r) << streaming;
    EXPECT_EQ(r->History->CompactIDs(), std::vector<int64_t>{0});
    EXPECT_EQ(r->History->Items(),
              (std::vector<std::string>{R"({"role":"assistant","n":0})", R"({"role":"assistant","n":1})"}));
    EXPECT_TRUE(r->History->Completions().empty());
    EXPECT_EQ(fake.appliedPrompts.back(), "sys");
    EXPECT_EQ(client->GetTokenizer()->GetName(), "NopTokenizer");
  }
}

TEST_F(ClientTest, CompletionRecordsAndSequenceNumbers) {
  struct Case {
    const char* name;
    const char* requestID;
    int existing;
    int added;
    bool wantRecord;
    std::optional<int64_t> start, end;
  } cases[] = {
      {"blank id", "   ", 5, 3, false, {}, {}},
      {"three added to five", "req-1", 5, 3, true, 5, 7},
      {"none added", "req-1", 5, 0, true, {}, {}},
      {"first turn", "req-1", 0, 1, true, 0, 0},
      {"id stored as given", " req-2 ", 0, 1, true, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool streaming : {false, true}) {
      Fake<> fake;
      fake.itemsPerResponse = c.added;
      auto client = NewBaseClient("k", "m", nullptr, &fake);
      auto history = NewProviderRawHistoryManager();
      for (int i = 0; i < c.existing; ++i) history->AddRaw(std::to_string(i));
      const std::string before = *history->MarshalJSON();
      auto r = streaming ? client->GenerateTextStreaming(Context::Background(), c.requestID, std::nullopt,
                                                         history.get(), nullptr, nullptr)
                         : client->GenerateTextNonStreaming(Context::Background(), c.requestID, std::nullopt,
                                                            history.get(), nullptr);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*history->MarshalJSON(), before) << c.name;  // the caller's history is never changed by a turn
      EXPECT_EQ(r->History->Len(), static_cast<size_t>(c.existing + c.added)) << c.name;
      const auto completions = r->History->Completions();
      if (!c.wantRecord) {
        EXPECT_TRUE(completions.empty()) << c.name;
        continue;
      }
      ASSERT_EQ(completions.size(), 1u) << c.name;
      EXPECT_EQ(completions[0].RequestID, c.requestID);
      EXPECT_EQ(completions[0].Usage, R"({"total_tokens":100})");
      EXPECT_EQ(completions[0].StartSequenceNumber, c.start) << c.name;
      EXPECT_EQ(completions[0].EndSequenceNumber, c.end) << c.name;
    }
  }
}

TEST_F(ClientTest, RequestsAndRecordForms) {
  Fake<> fake;
  auto client = NewBaseClient("k", "m", std::make_shared<tokenizer::NopTokenizer>(), &fake);
  auto req = client->NewCompletionRequest(nullptr);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)->TypeName(), "FakeRequest");
  EXPECT_EQ(fake.builds, 1);
  fake.buildErr = Error("bad tools");
  EXPECT_EQ(client->NewCompletionRequest(nullptr).error().Message(), "bad tools");
  auto turn = client->GenerateTextNonStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().Message(), "bad tools");
  EXPECT_EQ(fake.sends, 0);

  EXPECT_EQ(*json::Marshal(CompletionMetadata{CompletionDisposition::kToolUse, ""}), R"({"disposition":"tool_use"})");
  EXPECT_EQ(*json::Marshal(CompletionMetadata{CompletionDisposition::kTruncated, "max_tokens"}),
            R"({"disposition":"truncated","provider_reason":"max_tokens"})");
  EXPECT_EQ(*json::Marshal(LLMEmbeddingResponse{{{0.5, 1}, {}}}), R"({"embeddings":[[0.5,1],[]]})");
}

TEST_F(ClientTest, UsageFailureIsLoggedAndRecordStillAdded) {
  Fake<> fake;
  fake.usageErr = Error("no usage block");
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto r = client->GenerateTextNonStreaming(Context::Background(), "rid", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->History->Completions().size(), 1u);
  EXPECT_EQ(r->History->Completions()[0].Usage, "");
  EXPECT_EQ(log_.Count("LLM non-streaming request: failed to extract raw usage (request_id=rid): Error: no usage block"),
            1u);
}

TEST_F(ClientTest, NilParseFails) {
  Fake<> fake;
  fake.parseNil = true;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto r = client->GenerateTextNonStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "llm client: nil raw response");
  EXPECT_TRUE(Is(r.error(), errNilRawResponse()));
}

TEST_F(ClientTest, StreamRestartsAfterStatusOnlyDeltas) {
  Fake<WithClassifier> fake;
  fake.attempts = {Attempt{{Delta("status.queued"), Delta("status.created")}, Reset()},
                   Attempt{{Delta("status.created"), Delta("text.delta")}, std::nullopt}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  std::vector<std::string> seen;
  auto r = client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr,
                                         [&](const ProviderObject* d) { seen.push_back(d->TypeName()); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fake.sends, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"status.queued", "status.created", "StreamAttemptRestart",
                                            "status.created", "text.delta"}));
  EXPECT_EQ(log_.Count("LLM streaming first delta request_id=r model=m"), 1u);
  EXPECT_EQ(fake.builds, 1);  // the same request is sent again
}

TEST_F(ClientTest, StreamFailingBeforeAnyDeltaRetriesWithoutMarker) {
  Fake<WithClassifier> fake;
  fake.attempts = {Attempt{{}, Reset()}, Attempt{{Delta("text.delta")}, std::nullopt}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  std::vector<std::string> seen;
  auto r = client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr,
                                         [&](const ProviderObject* d) { seen.push_back(d->TypeName()); });
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.sends, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"text.delta"});
}

TEST_F(ClientTest, StreamFailingAfterSubstantiveDeltaIsNotRetried) {
  // With a classifier that says yes, and with no classifier at all (every delta counts).
  Fake<WithClassifier, WithRetryDecision> classified;
  classified.decide = [](const Error&) { return true; };
  Fake<> unclassified;
  for (FakeDelegate* fake : std::initializer_list<FakeDelegate*>{&classified, &unclassified}) {
    fake->attempts = {Attempt{{Delta("status.created"), Delta("text.delta")}, Reset()},
                      Attempt{{Delta("text.delta")}, std::nullopt}};
    auto client = NewBaseClient("k", "m", nullptr, fake);
    int restarts = 0;
    auto r = client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr,
                                           [&](const ProviderObject* d) { restarts += IsStreamAttemptRestart(d); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Reset().Message());
    EXPECT_EQ(fake->sends, 1);
    EXPECT_EQ(restarts, 0);
  }
  EXPECT_EQ(classified.asked, 0);
  EXPECT_EQ(log_.Count("LLM streaming request failed request_id=r model=m"), 2u);
  EXPECT_EQ(log_.Count("LLM streaming request failed: WrapError: read: connection reset by peer"), 2u);
}

TEST_F(ClientTest, DelegateDecidesUnknownStreamErrors) {
  Fake<WithRetryDecision> yes;
  yes.decide = [](const Error& e) { return e.Message() == "overloaded"; };
  yes.attempts = {Attempt{{}, Error("overloaded")}, Attempt{{}, std::nullopt}};
  auto client = NewBaseClient("k", "m", nullptr, &yes);
  EXPECT_TRUE(client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr, nullptr));
  EXPECT_EQ(yes.sends, 2);

  Fake<> none;
  none.attempts = {Attempt{{}, Error("overloaded")}, Attempt{{}, std::nullopt}};
  auto plain = NewBaseClient("k", "m", nullptr, &none);
  EXPECT_FALSE(plain->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr, nullptr));
  EXPECT_EQ(none.sends, 1);

  Fake<WithRetryDecision> nonStreaming;
  nonStreaming.decide = [](const Error&) { return true; };
  nonStreaming.attempts = {Attempt{{}, Error("odd")}, Attempt{{}, Reset()}, Attempt{{}, std::nullopt}};
  auto ns = NewBaseClient("k", "m", nullptr, &nonStreaming);
  EXPECT_TRUE(ns->GenerateTextNonStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr));
  EXPECT_EQ(nonStreaming.sends, 3);
  EXPECT_EQ(nonStreaming.asked, 1);  // the transient reset needed no question
}

TEST_F(ClientTest, CancelledContextNeverReachesSend) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Fake<> fake;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto s = client->GenerateTextStreaming(ctx, "r", std::nullopt, nullptr, nullptr, nullptr);
  auto n = client->GenerateTextNonStreaming(ctx, "r", std::nullopt, nullptr, nullptr);
  auto e = client->GenerateEmbedding(ctx, {"a"}, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(s);
  ASSERT_FALSE(n);
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsCancelled(s.error()));
  EXPECT_TRUE(IsCancelled(n.error()));
  EXPECT_EQ(fake.sends, 0);
  EXPECT_EQ(fake.embeddingCalls, 0);
}

TEST_F(ClientTest, TimingLinesUseShortDurations) {
  FakeClock clock;
  Fake<> fake;
  fake.clock = &clock;
  fake.buildAdvance = 850ms;
  fake.attempts = {Attempt{{Delta("text.delta")}, std::nullopt, 62500ms}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  ASSERT_TRUE(client->GenerateTextStreaming(Context::Background(), "r1", std::nullopt, nullptr, nullptr, nullptr));
  EXPECT_NE(log_.Find("LLM streaming request prepared request_id=r1 model=m build=850ms apply_history=0s "
                      "total_prepare=850ms"),
            "");
  EXPECT_NE(log_.Find("LLM streaming first delta request_id=r1 model=m after=1m3.35s"), "");
  EXPECT_NE(log_.Find("LLM streaming request completed request_id=r1 model=m prepare=850ms stream_wait=1m2.5s "
                      "stream_started=true first_delta_after=1m3.35s"),
            "");
}

TEST_F(ClientTest, FirstDeltaCountsFromPreparationOncePerCall) {
  FakeClock clock;
  Fake<WithClassifier> fake;
  fake.clock = &clock;
  fake.buildAdvance = 100ms;
  fake.attempts = {Attempt{{Delta("status.a")}, Reset(), 200ms}, Attempt{{Delta("text")}, std::nullopt, 5s}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  ASSERT_TRUE(client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr, nullptr));
  EXPECT_EQ(log_.Count("LLM streaming first delta"), 1u);
  EXPECT_NE(log_.Find("first delta request_id=r model=m after=300ms"), "");
}

TEST_F(ClientTest, StreamingFailureLineWithoutDeltas) {
  Fake<> fake;
  fake.attempts = {Attempt{{}, Error("bad request")}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  ASSERT_FALSE(client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, nullptr, nullptr, nullptr));
  const std::string line = log_.Find("LLM streaming request failed request_id=r");
  EXPECT_NE(line.find("stream_started=false first_delta_after=0s err=bad request"), std::string::npos) << line;
}

TEST_F(ClientTest, EmbeddingsRetryTransientFailures) {
  Fake<> fake;
  fake.embeddings.push_back(Fail(Reset()));
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto r = client->GenerateEmbedding(Context::Background(), {"a", "b"}, true, "5m", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Embeddings.size(), 2u);
  EXPECT_EQ(fake.embeddingCalls, 2);

  fake.embeddings.push_back(Fail(Error("quota")));
  EXPECT_FALSE(client->GenerateEmbedding(Context::Background(), {"a"}, std::nullopt, std::nullopt, nullptr));
  EXPECT_EQ(fake.embeddingCalls, 3);
  EXPECT_EQ(log_.Count("LLM embedding request failed: Error: quota"), 1u);
}

TEST_F(ClientTest, ErrorChainLines) {
  const Error inner = ErrnoError(ECONNRESET);
  const Error err = Errorf("post: %w", Errorf("read: %w", inner));
  logErrorChain("P", &err);
  logErrorChain("P", nullptr);
  const Error joined = Errorf("top: %w", Join({Error("a"), Error("b")}));
  logErrorChain("J", &joined);
  ASSERT_GE(log_.lines.size(), 5u);
  EXPECT_NE(log_.Find("P: WrapError: post: read: connection reset by peer"), "");
  EXPECT_NE(log_.Find("P (unwrap 1): WrapError: read: connection reset by peer"), "");
  EXPECT_NE(log_.Find("P (unwrap 2): Error: connection reset by peer"), "");
  EXPECT_NE(log_.Find("P: <nil>"), "");
  EXPECT_EQ(log_.Count("J (unwrap 2)"), 0u);  // a join is not followed
  EXPECT_EQ(log_.Count("J (unwrap 1): JoinError"), 1u);

  Error deep = Error("root");
  for (int i = 0; i < 15; ++i) deep = Errorf("w%d: %w", i, deep);
  EXPECT_EQ(ErrorChain(deep).size(), 11u);
}

// ---- debug log records ----

class DebugOn {
 public:
  explicit DebugOn(const std::string& path) {
    setenv("LLM_DEBUG_MODE", "1", 1);
    ConfigureLLMDebugLogPath(path);
  }
  ~DebugOn() {
    unsetenv("LLM_DEBUG_MODE");
    ConfigureLLMDebugLogPath("");
  }
};

TEST_F(ClientTest, DebugRecordsOfAStreamingFailure) {
  testing::TempDir dir;
  DebugOn on(dir.Path("llm-debug.log"));
  Fake<WithClassifier> fake;
  Attempt a;
  for (int i = 0; i < 100; ++i) a.deltas.push_back(Delta("status.n" + std::to_string(i)));
  a.deltas.push_back(std::make_shared<RawDelta>("text.big", "\"" + std::string(5000, 'x') + "\""));
  a.err = Error("boom");
  fake.attempts = {a};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  LLMOptionOverride o;
  o.Temperature = 0.5;
  auto history = NewProviderRawHistoryManager();
  history->AddRawWithID("h1", R"({"role":"user"})");
  ASSERT_FALSE(client->GenerateTextStreaming(Context::Background(), "rq", "sys", history.get(), &o, nullptr));

  const std::string text = dir.ReadText("llm-debug.log");
  EXPECT_NE(text.find("\"type\": \"llm_request\""), std::string::npos);
  EXPECT_NE(text.find("\"mode\": \"streaming\""), std::string::npos);
  EXPECT_NE(text.find("\"Temperature\": 0.5"), std::string::npos);
  EXPECT_NE(text.find("\"system_prompt\": \"sys\""), std::string::npos);
  EXPECT_NE(text.find("\"id\": \"h1\""), std::string::npos);
  EXPECT_NE(text.find("\"tool_choice\": \"auto\""), std::string::npos);
  EXPECT_NE(text.find("\"type\": \"llm_streaming_error\""), std::string::npos);
  EXPECT_NE(text.find("\"error_chain\": [\n    \"Error: boom\"\n  ]"), std::string::npos);
  EXPECT_NE(text.find("\"ctx_done\": false"), std::string::npos);
  EXPECT_NE(text.find("\"delegate_type\": \"quillomar::llmclient::testfake::Fake\\u003c"), std::string::npos)
      << text.substr(text.find("delegate_type"), 120);
  // Only the last 80 deltas: the first 21 are gone.
  EXPECT_EQ(text.find("status.n20\""), std::string::npos);
  EXPECT_NE(text.find("status.n21\""), std::string::npos);
  EXPECT_NE(text.find("\"raw_len\": 5002"), std::string::npos);
  EXPECT_NE(text.find(std::string(4095, 'x') + "...(truncated)\""), std::string::npos);
  EXPECT_EQ(text.find("llm_response"), std::string::npos);
}

TEST_F(ClientTest, DebugRecordsOfANonStreamingTurn) {
  testing::TempDir dir;
  DebugOn on(dir.Path("llm-debug.log"));
  Fake<> fake;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  ASSERT_TRUE(client->GenerateTextNonStreaming(Context::Background(), "rq", std::nullopt, nullptr, nullptr));
  const std::string text = dir.ReadText("llm-debug.log");
  EXPECT_NE(text.find("\"mode\": \"non_streaming\""), std::string::npos);
  EXPECT_NE(text.find("\"system_prompt\": null"), std::string::npos);
  EXPECT_NE(text.find("\"optionOverride\": null"), std::string::npos);
  EXPECT_NE(text.find("\"history\": null"), std::string::npos);
  EXPECT_NE(text.find("\"type\": \"llm_response\""), std::string::npos);
  EXPECT_NE(text.find("\"ok\": true"), std::string::npos);
}

}  // namespace client_test
}  // namespace quillomar::llmclient
