#include "core/RIREde/llm-client/common/simplecompaction.h"

#include <gtest/gtest.h>

namespace quillomar::llmclient {
namespace {

CompactionItem User(std::string text) { return CompactionItem{true, std::move(text), false, {}, {}}; }
CompactionItem Assistant(std::vector<std::string> calls = {}) { return CompactionItem{false, "", false, calls, {}}; }
CompactionItem Result_(std::vector<std::string> answers) { return CompactionItem{false, "", false, {}, answers}; }

TEST(SimpleCompactionPlan, Cases) {
  auto plan = planSimpleCompaction({User("A"), Assistant(), User("B")}, 20000);
  ASSERT_TRUE(plan.possible);
  EXPECT_EQ(plan.cut, 2u);
  ASSERT_EQ(plan.kept.size(), 1u);
  EXPECT_EQ(plan.kept[0].Index, 0u);
  EXPECT_EQ(plan.kept[0].Text, "A");

  // A call after the last user entry without an answer after it blocks; one answered with padding does not.
  EXPECT_FALSE(planSimpleCompaction({User("A"), Assistant({"c1"})}, 100).possible);
  EXPECT_TRUE(planSimpleCompaction({User("A"), Assistant({" c1"}), Result_({"c1 "})}, 100).possible);
  // Calls before the last user entry are not checked.
  EXPECT_TRUE(planSimpleCompaction({Assistant({"old"}), User("A")}, 100).possible);
  EXPECT_FALSE(planSimpleCompaction({User("A"), User("B")}, 100).possible);
  EXPECT_FALSE(planSimpleCompaction({}, 100).possible);

  // Seeds and restored state are neither kept nor counted.
  std::string seed = SimpleCompactionSeed("old summary", "");
  auto seeded = planSimpleCompaction({User("first"), User(seed), Assistant(), User("next")}, 2);
  ASSERT_TRUE(seeded.possible);
  ASSERT_EQ(seeded.kept.size(), 1u);
  EXPECT_EQ(seeded.kept[0].Text, "first");
}

TEST(SimpleCompactionPlan, BudgetTruncatesTheOldestKept) {
  std::string big(100000, 'x');
  big[1988] = 'H';
  big[100000 - 1990] = 'T';
  auto plan = planSimpleCompaction({User("older"), User(big), Assistant(), User("now")}, 1000);
  ASSERT_TRUE(plan.possible);
  ASSERT_EQ(plan.kept.size(), 1u);
  const RetainedPrompt& kept = plan.kept[0];
  EXPECT_TRUE(kept.Truncated);
  EXPECT_EQ(kept.Index, 1u);
  ASSERT_EQ(kept.Text.size(), 4000u);
  EXPECT_EQ(kept.Text.substr(1988, 1), "H");
  EXPECT_EQ(kept.Text.substr(1989, 21), kTruncationMarker);
  EXPECT_EQ(kept.Text.substr(2010, 1), "T");
}

TEST(SimpleCompaction, TruncateMiddle) {
  std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(truncateMiddle(thirty, 22), std::string(kTruncationMarker) + "3");
  EXPECT_EQ(truncateMiddle(thirty, 21), kTruncationMarker);
  EXPECT_EQ(truncateMiddle(thirty, 5), kTruncationMarker);
  EXPECT_EQ(truncateMiddle(thirty, 30), thirty);
  // "é" is two bytes; a cut inside it moves outwards to the character's edges.
  std::string accents = "ééééééééééééééééééé";  // 38 bytes
  std::string out = truncateMiddle(accents, 26);
  EXPECT_LE(out.size(), 26u);
  EXPECT_EQ(out, "é" + std::string(kTruncationMarker) + "é");  // head 2 of 2, tail 3 -> 2 bytes
  std::string tailSide = truncateMiddle(accents, 24);  // h=1 -> 0, tail of 2 bytes
  EXPECT_EQ(tailSide, std::string(kTruncationMarker) + "é");
}

TEST(SimpleCompaction, TextsAndSeed) {
  EXPECT_EQ(kSimpleCompactionSeedPrefix.size(), 345u);
  EXPECT_EQ(kRestoredStatePrefix.size(), 69u);
  EXPECT_EQ(kTruncationMarker.size(), 21u);
  EXPECT_EQ(SimpleCompactionSeed("  sum  ", " "), std::string(kSimpleCompactionSeedPrefix) + "sum");
  EXPECT_EQ(SimpleCompactionSeed("sum", " state "), std::string(kSimpleCompactionSeedPrefix) + "sum\n\nstate");

  auto prompt = SimpleCompactionPrompt(Context::Background(), nullptr);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->rfind("CONTEXT CHECKPOINT REQUEST from the application, not from the user.", 0), 0u);
  size_t last = 0;
  for (const char* heading : {"\n## Goal\n", "\n## Constraints\n", "\n## Done\n", "\n## Learned\n", "\n## Next\n"}) {
    size_t at = prompt->find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  const std::string closing = "Reply in plain text and do not call tools.";
  EXPECT_EQ(prompt->substr(prompt->size() - closing.size()), closing);

  LLMOptionOverride o;
  o.CompactionStateProvider = [](const Context&) -> Result<std::string> { return std::string(" todo: 3 "); };
  auto withState = SimpleCompactionPrompt(Context::Background(), &o);
  const std::string stateTail = "do not call tools.\n\nDurable state supplied by the application; preserve it accurately:\ntodo: 3";
  EXPECT_EQ(withState->substr(withState->size() - stateTail.size()), stateTail);
  auto guidance = NativeCompactionGuidance(Context::Background(), &o);
  EXPECT_EQ(guidance->rfind("Context compaction guidance:\n", 0), 0u);
  EXPECT_NE(guidance->find("The summary replaces the whole conversation and nothing before it is replayed"),
            std::string::npos);
  EXPECT_NE(guidance->find("Do not call tools; respond with the summary text only.\n\nCurrent domain checkpoint:\ntodo: 3"),
            std::string::npos);

  LLMOptionOverride failing;
  failing.CompactionStateProvider = [](const Context&) -> Result<std::string> { return Fail(Error("state down")); };
  EXPECT_EQ(SimpleCompactionPrompt(Context::Background(), &failing).error().Message(), "state down");
  failing.PostCompactionContextProvider = [](const Context&) -> Result<std::string> { return Fail(Error("gone")); };
  EXPECT_EQ(SimpleCompactionSeedText(Context::Background(), "s", &failing).error().Message(),
            "restore post-compaction context: gone");
}

TEST(SimpleCompaction, OptionsAndRetry) {
  LLMOptionOverride o;
  o.JsonMode = true;
  o.ContextCompactionTriggerTokens = 5;
  o.Temperature = 0.3;
  o.ToolUsage = std::vector<LLMFunctionRef>{std::make_shared<LLMFunction>()};
  o.WebSearchEnabled = false;
  o.RequestIdentity = LLMRequestIdentity{" s1 ", "thread", "turn", nullptr};
  auto opts = SimpleCompactionOptions(&o);
  EXPECT_FALSE(opts->JsonMode.has_value());
  EXPECT_FALSE(opts->ContextCompactionTriggerTokens.has_value());
  EXPECT_EQ(opts->Temperature, 0.3);
  ASSERT_TRUE(opts->RequestIdentity.has_value());
  EXPECT_EQ(opts->RequestIdentity->SessionID, " s1 ");
  EXPECT_EQ(opts->RequestIdentity->ThreadID, "");
  EXPECT_FALSE(SimpleCompactionOptions(nullptr)->RequestIdentity.has_value());

  std::vector<bool> sawTools;
  auto empty = GenerateSimpleCompactionSummary(&o, [&](const LLMOptionOverride* opt) -> Result<std::string> {
    sawTools.push_back(opt->ToolUsage.has_value() || opt->WebSearchEnabled.has_value());
    return std::string("  ");
  });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "compaction: empty summary");
  EXPECT_EQ(sawTools, (std::vector<bool>{true, false}));

  int calls = 0;
  auto once = GenerateSimpleCompactionSummary(nullptr, [&](const LLMOptionOverride*) -> Result<std::string> {
    ++calls;
    return std::string("");
  });
  EXPECT_FALSE(once.has_value());
  EXPECT_EQ(calls, 1);
  auto ok = GenerateSimpleCompactionSummary(nullptr, [](const LLMOptionOverride*) -> Result<std::string> {
    return std::string(" summary ");
  });
  EXPECT_EQ(*ok, "summary");
}

TEST(SimpleCompaction, NewHistory) {
  EXPECT_EQ(NewSimpleCompactedHistory(nullptr, {}, {}).error().Message(), "compaction: empty new segment");
  auto source = NewProviderRawHistoryManager();
  source->AddRawWithID("old", R"({"a":1})");
  auto out = NewSimpleCompactedHistory(source.get(), {R"({"p":1})", R"({"seed":1})"},
                                       {ProviderRawHistoryItem{"tail-id", R"({"t":1})"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->segmentID, source->CurrentCompactID() + 1);
  EXPECT_EQ(source->Len(), 1u);  // the source is untouched
  auto items = out->history->ItemsWithID();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].Item, R"({"seed":1})");
  EXPECT_FALSE(items[1].ID.empty());
  EXPECT_EQ(items[2].ID, "tail-id");
}

}  // namespace
}  // namespace quillomar::llmclient
