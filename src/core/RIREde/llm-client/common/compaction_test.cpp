#include <gtest/gtest.h>

#include <cerrno>

#include "core/RIREde/llm-client/common/client.h"
#include "core/RIREde/llm-client/common/errchain.h"
#include "core/RIREde/llm-client/common/fakedelegate_test.h"

namespace quillomar::llmclient {
namespace compaction_test {

using namespace testfake;

class NoCompactionWaits {
 public:
  NoCompactionWaits() : saved_(retrySeams()) {
    retrySeams().wait = [](const Context& ctx, std::chrono::nanoseconds) -> Status {
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    };
  }
  ~NoCompactionWaits() { retrySeams() = saved_; }

 private:
  RetrySeams saved_;
};

class CompactionTest : public ::testing::Test {
 protected:
  NoCompactionWaits noWaits_;
  LogCapture log_;
};

std::string Bytes(size_t n) { return std::string(n, 'x'); }

// Items that are JSON texts of exactly n bytes (n >= 2).
RawHistoryRef HistoryOf(std::initializer_list<size_t> sizes) {
  auto h = NewProviderRawHistoryManager();
  for (size_t n : sizes) h->AddRaw("\"" + Bytes(n - 2) + "\"");
  return h;
}

TEST_F(CompactionTest, ActiveTokenCounts) {
  Fake<> fake;
  auto client = NewBaseClient("k", "m", std::make_shared<tokenizer::NopTokenizer>(), &fake);
  EXPECT_EQ(client->estimateRawHistoryItemTokens(""), 0);
  EXPECT_EQ(client->estimateRawHistoryItemTokens(Bytes(1)), 1);
  EXPECT_EQ(client->estimateRawHistoryItemTokens(Bytes(4)), 1);
  EXPECT_EQ(client->estimateRawHistoryItemTokens(Bytes(5)), 2);

  struct Case {
    const char* name;
    std::vector<size_t> items;
    std::optional<std::string> usage;  // a completion with this usage when present
    std::optional<int64_t> end;
    int64_t want;
    bool wantKnown;
  } cases[] = {
      {"bytes only", {401, 3}, {}, {}, 102, true},
      {"reported then later items", {4, 4, 4, 4, 40, 400}, R"({"total_tokens":5000})", 3, 5000 + 10 + 100, true},
      {"end beyond items", {4, 8, 12, 16}, R"({"total_tokens":50})", 10, 50 + 1 + 2 + 3 + 4, true},
      {"end minus one", {4, 8}, R"({"total_tokens":50})", -1, 50 + 1 + 2, true},
      {"end below minus one", {4, 8}, R"({"total_tokens":50})", -2, 50 + 1 + 2, true},
      {"end at last item", {4, 8}, R"({"total_tokens":50})", 1, 50, true},
      {"empty usage estimates all", {4, 8}, std::string(), 1, 3, true},
      {"usage without total", {}, R"({"other":1})", 0, 0, false},
      {"empty segment", {}, {}, {}, 0, false},
  };
  for (const auto& c : cases) {
    auto h = NewProviderRawHistoryManager();
    for (size_t n : c.items) h->AddRaw(Bytes(n));
    if (c.usage) h->AddCompletion("r", *c.usage, 0, c.end);
    auto [tokens, known] = client->activeContextTokensFromHistory(h.get());
    EXPECT_EQ(tokens, c.want) << c.name;
    EXPECT_EQ(known, c.wantKnown) << c.name;
  }
  EXPECT_EQ(client->activeContextTokensFromHistory(nullptr), std::make_pair(int64_t{0}, false));
}

TEST_F(CompactionTest, CountSaturates) {
  Fake<> fake;
  fake.usageTotal = std::numeric_limits<int64_t>::max() - 1;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({400});
  h->AddCompletion("r", R"({"total_tokens":9223372036854775806})", std::nullopt, std::nullopt);
  EXPECT_EQ(client->activeContextTokensFromHistory(h.get()).first, std::numeric_limits<int64_t>::max());
}

TEST_F(CompactionTest, ThresholdIsReachedAtEquality) {
  struct Case {
    size_t bytes;
    std::optional<int64_t> threshold;
    bool compacts;
  } cases[] = {
      {4000, 1000, true}, {3996, 1000, false}, {4000, 0, false}, {4000, -1, false}, {4000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Fake<WithNative> fake;
    auto client = NewBaseClient("k", "m", nullptr, &fake);
    auto h = HistoryOf({c.bytes});
    LLMOptionOverride o;
    o.ContextCompactionTriggerTokens = c.threshold;
    ASSERT_TRUE(client->GenerateTextNonStreaming(Context::Background(), "r", std::nullopt, h.get(), &o));
    EXPECT_EQ(fake.nativeCalls, c.compacts ? 1 : 0) << c.bytes;
    EXPECT_EQ(h->CurrentCompactID(), c.compacts ? 1 : 0) << c.bytes;
    EXPECT_EQ(fake.appliedHistoryLen.back(), 1u);
    if (c.compacts) {
      EXPECT_EQ(log_.Count("LLM context compaction triggered model=m active_tokens=1000 trigger_tokens=1000"), 1u);
    }
  }
}

TEST_F(CompactionTest, SystemPromptBecomesInstructions) {
  struct Case {
    std::optional<std::string> prompt;
    std::optional<std::string> overrideInstructions;
    std::optional<std::string> want;
  } cases[] = {
      {"Keep decisions.", std::nullopt, "Keep decisions."},
      {"  ", "own", "own"},
      {std::nullopt, std::nullopt, std::nullopt},
      {" padded ", "own", " padded "},
  };
  for (const auto& c : cases) {
    Fake<WithNative> fake;
    auto client = NewBaseClient("k", "m", nullptr, &fake);
    auto h = HistoryOf({40});
    LLMOptionOverride o;
    o.ContextCompactionTriggerTokens = 1;
    o.CompactionInstructions = c.overrideInstructions;
    ASSERT_TRUE(client->GenerateTextStreaming(Context::Background(), "r", c.prompt, h.get(), &o, nullptr));
    ASSERT_EQ(fake.instructions.size(), 1u);
    EXPECT_EQ(fake.instructions[0], c.want);
    EXPECT_EQ(o.CompactionInstructions, c.overrideInstructions);  // the caller's override is untouched
  }
}

TEST_F(CompactionTest, AutoCompactionStaysWhenTheTurnFails) {
  Fake<WithNative> fake;
  fake.attempts = {Attempt{{}, Error("bad request")}};
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({400, 400});
  LLMOptionOverride o;
  o.ContextCompactionTriggerTokens = 10;
  ASSERT_FALSE(client->GenerateTextNonStreaming(Context::Background(), "r", std::nullopt, h.get(), &o));
  EXPECT_EQ(h->CompactIDs(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(h->Items(), std::vector<std::string>{R"({"summary":"native"})"});
}

TEST_F(CompactionTest, FailedAutoCompactionFailsTheTurnBeforeSending) {
  Fake<> unsupported;
  auto client = NewBaseClient("k", "m", nullptr, &unsupported);
  auto h = HistoryOf({400});
  auto before = h->MarshalJSON();
  ASSERT_TRUE(before);
  LLMOptionOverride o;
  o.ContextCompactionTriggerTokens = 10;
  auto r = client->GenerateTextStreaming(Context::Background(), "r", std::nullopt, h.get(), &o, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "LLM client: context compaction is not supported by this provider");
  EXPECT_EQ(unsupported.builds, 0);
  EXPECT_EQ(unsupported.sends, 0);
  EXPECT_EQ(h->MarshalJSON().value_or(""), *before);
}

TEST_F(CompactionTest, UnsupportedCompactGivesCopyAndError) {
  Fake<> fake;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  h->CompactWithRawItem("1", {});
  auto r = client->Compact(nullptr, h.get(), nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "LLM client: context compaction is not supported by this provider");
  ASSERT_TRUE(r.History);
  EXPECT_NE(r.History.get(), h.get());
  EXPECT_EQ(r.CompactID, 1);
  EXPECT_EQ(*r.History->MarshalJSON(), *h->MarshalJSON());

  auto none = client->Compact(nullptr, nullptr, nullptr);
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.History);
}

TEST_F(CompactionTest, FallbackRunsOnceWhenNativeAsksForIt) {
  Fake<WithNative, WithFallback> fake;
  fake.native = [](ProviderRawHistoryManager*, const LLMOptionOverride*) {
    return CompactResult{nullptr, 0, RequireContextCompactionFallback(Error("status 404"))};
  };
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->Compact(nullptr, h.get(), nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(fake.nativeCalls, 1);  // asking for the fallback is never retried
  EXPECT_EQ(fake.fallbackCalls, 1);
  EXPECT_EQ(r.CompactID, 1);
  EXPECT_EQ(log_.Count("LLM context compaction falling back to ordinary generation model=m native_error=LLM client: "
                       "native context compaction requires fallback: status 404"),
            1u);
}

TEST_F(CompactionTest, FailingFallbackJoinsBothErrors) {
  Fake<WithNative, WithFallback> fake;
  const Error nativeErr = RequireContextCompactionFallback(Error("status 404"));
  const Error fallbackErr = Error("summary refused");
  fake.native = [&](ProviderRawHistoryManager*, const LLMOptionOverride*) { return CompactResult{nullptr, 0, nativeErr}; };
  fake.fallback = [&](ProviderRawHistoryManager*, const LLMOptionOverride*) {
    return CompactResult{nullptr, 0, fallbackErr};
  };
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->Compact(nullptr, h.get(), nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "LLM client: native context compaction requires fallback: status 404\n"
            "LLM client: manual context compaction fallback failed: summary refused");
  EXPECT_TRUE(Is(*r.Err, nativeErr));
  EXPECT_TRUE(Is(*r.Err, fallbackErr));
  EXPECT_TRUE(Is(*r.Err, errNativeCompactionRequiresFallback()));
  EXPECT_FALSE(r.History);
  EXPECT_EQ(fake.fallbackCalls, 1);
}

TEST_F(CompactionTest, NativeFailureWithoutFallbackRequest) {
  // A transient failure is retried; a plain one comes back as it is and the fallback never runs.
  Fake<WithNative, WithFallback> fake;
  int calls = 0;
  fake.native = [&](ProviderRawHistoryManager* h, const LLMOptionOverride*) {
    if (++calls == 1) return CompactResult{nullptr, 0, ErrnoError(ECONNRESET)};
    if (calls == 2) return CompactResult{nullptr, 0, Error("invalid summary")};
    return CompactResult{h->DeepCopy(), 0, std::nullopt};
  };
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->Compact(nullptr, h.get(), nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "invalid summary");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fake.fallbackCalls, 0);
}

TEST_F(CompactionTest, EndedContextSkipsTheFallback) {
  Fake<WithNative, WithFallback> fake;
  auto [ctx, cancel] = WithCancel(Context::Background());
  fake.native = [&cancel = cancel](ProviderRawHistoryManager*, const LLMOptionOverride*) {
    cancel();
    return CompactResult{nullptr, 0, RequireContextCompactionFallback(Errorf("call: %w", ErrCancelled()))};
  };
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->Compact(&ctx, h.get(), nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(fake.fallbackCalls, 0);
}

TEST_F(CompactionTest, FallbackOnlyDelegate) {
  Fake<WithFallback> fake;
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->Compact(nullptr, h.get(), nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(fake.fallbackCalls, 1);
  EXPECT_EQ(r.History->Items(), std::vector<std::string>{R"({"summary":"fallback"})"});
}

TEST_F(CompactionTest, RequireFallbackMarksOnce) {
  const Error cause("status 400");
  const Error marked = RequireContextCompactionFallback(cause);
  EXPECT_EQ(marked.Message(), "LLM client: native context compaction requires fallback: status 400");
  EXPECT_TRUE(Is(marked, cause));
  EXPECT_TRUE(RequiresCompactionFallback(marked));
  EXPECT_FALSE(isExplicitRetryableError(marked));
  const auto chain = ErrorChain(marked);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], "Error: status 400");
  EXPECT_TRUE(RequireContextCompactionFallback(marked).SameAs(marked));
  const Error sentinelWrapped = Errorf("x: %w", errNativeCompactionRequiresFallback());
  EXPECT_TRUE(RequireContextCompactionFallback(sentinelWrapped).SameAs(sentinelWrapped));
  // Still a connect-type failure for the plain rule; the compaction rule refuses it first.
  EXPECT_TRUE(isRetryableTransientError(RequireContextCompactionFallback(ErrnoError(ECONNRESET))));
}

TEST_F(CompactionTest, SummaryTurn) {
  Fake<WithToolChoice> fake;
  fake.disposition = CompletionDisposition::kTruncated;
  fake.providerReason = "max_tokens";
  auto client = NewBaseClient("k", "m", nullptr, &fake);
  auto h = HistoryOf({4});
  auto r = client->GenerateCompactionTextNonStreaming(Context::Background(), "Summarise.", h.get(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "llm client: compaction summary truncated (max_tokens)");
  EXPECT_TRUE(Is(r.error(), errCompactionSummaryTruncated()));
  EXPECT_EQ(fake.disabled, 1);

  Fake<WithToolChoice> ok;
  ok.attempts = {Attempt{{}, ErrnoError(ECONNRESET)}};
  auto c2 = NewBaseClient("k", "m", nullptr, &ok);
  EXPECT_FALSE(c2->GenerateCompactionTextNonStreaming(Context::Background(), std::nullopt, h.get(), nullptr));
  EXPECT_EQ(ok.sends, 1);  // a single attempt
  auto good = c2->GenerateCompactionTextNonStreaming(Context::Background(), std::nullopt, h.get(), nullptr);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->Completion.Disposition, CompletionDisposition::kNaturalEnd);
  EXPECT_EQ(h->Len(), 1u);
}

}  // namespace compaction_test
}  // namespace quillomar::llmclient
