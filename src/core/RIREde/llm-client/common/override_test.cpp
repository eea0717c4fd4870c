#include "core/RIREde/llm-client/common/override.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillomar::llmclient {
namespace override_test {

std::vector<LLMFunctionRef> Tools(int n) {
  std::vector<LLMFunctionRef> out;
  for (int i = 0; i < n; ++i) {
    auto f = std::make_shared<LLMFunction>();
    f->Name = "t" + std::to_string(i);
    out.push_back(f);
  }
  return out;
}

TEST(OptionOverrideTest, MergePresentEmptyToolsClearsBase) {
  LLMOptionOverride base;
  base.Temperature = 0.2;
  base.ToolUsage = Tools(3);
  LLMOptionOverride top;
  top.ToolUsage = std::vector<LLMFunctionRef>{};
  auto merged = MergeLLMOptionOverride(&base, &top);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Temperature, 0.2);
  EXPECT_TRUE(!merged->ToolUsage || merged->ToolUsage->empty());
  EXPECT_EQ(base.ToolUsage->size(), 3u);
}

TEST(OptionOverrideTest, MergeTopWinsFieldByField) {
  LLMOptionOverride base;
  base.ThinkingEnabled = true;
  base.TopK = 5;
  base.Images = std::vector<std::string>{"a.png"};
  auto identityState = std::make_shared<LLMTurnState>();
  LLMOptionOverride top;
  top.ThinkingEnabled = false;
  top.RequestIdentity = LLMRequestIdentity{"s", "t", "u", identityState};
  top.CompactionStateProvider = [](const Context&) -> Result<std::string> { return std::string("state"); };
  auto merged = MergeLLMOptionOverride(&base, &top);
  EXPECT_EQ(merged->ThinkingEnabled, false);
  EXPECT_EQ(merged->TopK, 5);
  ASSERT_TRUE(merged->Images);
  EXPECT_EQ(*merged->Images, std::vector<std::string>{"a.png"});
  ASSERT_TRUE(merged->RequestIdentity);
  EXPECT_EQ(merged->RequestIdentity->TurnState.get(), identityState.get());
  ASSERT_TRUE(merged->CompactionStateProvider);
  EXPECT_EQ(*merged->CompactionStateProvider(Context::Background()), "state");
}

TEST(OptionOverrideTest, MergeAbsentSides) {
  auto empty = MergeLLMOptionOverride(nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*json::Marshal(*empty), *json::Marshal(LLMOptionOverride{}));

  LLMOptionOverride base;
  base.Seed = 7;
  auto copy = MergeLLMOptionOverride(&base, nullptr);
  EXPECT_NE(copy.get(), &base);
  EXPECT_EQ(copy->Seed, 7);
}

TEST(OptionOverrideTest, CloneCopiesListsAndSharesDeclarations) {
  LLMOptionOverride src;
  src.Images = std::vector<std::string>{"a.png"};
  src.ToolUsage = Tools(1);
  src.CodexWebSearch = CodexWebSearchOptions{"live", std::nullopt, {"example.com"}, std::nullopt};
  src.DeferredTools = DeferredTools{Tools(2), {}};
  src.Temperature = 0.5;
  EXPECT_EQ(CloneLLMOptionOverride(nullptr), nullptr);
  auto clone = CloneLLMOptionOverride(&src);
  clone->Images->push_back("b.png");
  clone->CodexWebSearch->AllowedDomains.push_back("other.org");
  EXPECT_EQ(src.Images->size(), 1u);
  EXPECT_EQ(src.CodexWebSearch->AllowedDomains.size(), 1u);
  EXPECT_EQ((*clone->ToolUsage)[0].get(), (*src.ToolUsage)[0].get());
  EXPECT_EQ(clone->DeferredTools->Catalog[1].get(), src.DeferredTools->Catalog[1].get());
  EXPECT_EQ(clone->Temperature, 0.5);

  LLMOptionOverride emptyLists;
  emptyLists.Images = std::vector<std::string>{};
  EXPECT_FALSE(CloneLLMOptionOverride(&emptyLists)->Images.has_value());
}

TEST(OptionOverrideTest, EffectiveMaxOutputTokens) {
  struct Case {
    const char* name;
    std::optional<int64_t> numPredict, cap;
    int64_t def;
    bool noOverride;
    std::optional<int64_t> want;
  } cases[] = {
      {"none", {}, {}, 8192, true, 8192},
      {"empty override", {}, {}, 8192, false, 8192},
      {"num predict", 4096, {}, 8192, false, 4096},
      {"capped", 4096, 1000, 8192, false, 1000},
      {"cap above value", 4096, 5000, 8192, false, 4096},
      {"cap zero ignored", 4096, 0, 8192, false, 4096},
      {"no default", {}, {}, 0, false, std::nullopt},
      {"no default with cap", {}, 2000, 0, false, 2000},
      {"num predict zero", 0, 100, 8192, false, 0},
      {"negative cap ignored", {}, -5, 8192, false, 8192},
  };
  for (const auto& c : cases) {
    LLMOptionOverride o;
    o.NumPredict = c.numPredict;
    o.MaxTokenCap = c.cap;
    EXPECT_EQ(EffectiveMaxOutputTokens(c.noOverride ? nullptr : &o, c.def), c.want) << c.name;
  }
}

TEST(TurnStateTest, StoreIfEmptyKeepsFirstNonBlankForEveryCopy) {
  LLMRequestIdentity id{"s", "t", "u", std::make_shared<LLMTurnState>()};
  LLMOptionOverride o;
  o.RequestIdentity = id;
  auto clone = CloneLLMOptionOverride(&o);
  StoreIfEmpty(id.TurnState, "  ");
  EXPECT_EQ(Load(id.TurnState), "");
  StoreIfEmpty(clone->RequestIdentity->TurnState, " a ");
  StoreIfEmpty(id.TurnState, "b");
  EXPECT_EQ(Load(id.TurnState), "a");
  EXPECT_EQ(Load(clone->RequestIdentity->TurnState), "a");
  EXPECT_EQ(Load(nullptr), "");
  StoreIfEmpty(nullptr, "x");  // nothing happens
}

TEST(TurnStateTest, ConcurrentStoresKeepOneValue) {
  auto state = std::make_shared<LLMTurnState>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([state, i] {
      for (int j = 0; j < 100; ++j) {
        state->StoreIfEmpty("v" + std::to_string(i));
        (void)state->Load();
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string v = state->Load();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 'v');
}

TEST(OptionOverrideTest, JSONFormUsesFieldNamesAndLeavesOutProviders) {
  LLMOptionOverride o;
  o.Temperature = 0.25;
  o.ToolUsage.emplace();
  o.CodexWebSearch = CodexWebSearchOptions{"live", std::nullopt, {}, CodexWebSearchLocation{"Oslo", std::nullopt, std::nullopt, std::nullopt}};
  o.RequestIdentity = LLMRequestIdentity{"s", "t", "u", nullptr};
  o.DeferredTools = DeferredTools{};
  o.PostCompactionContextProvider = [](const Context&) -> Result<std::string> { return std::string(); };
  auto text = json::Marshal(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"Temperature":0.25,"TopK":null,"TopP":null,"Seed":null,"NumPredict":null,"ThinkingEnabled":null,)"
            R"("ThinkingStrength":null,"ThinkingBudgetTokens":null,"WebSearchEnabled":null,"WebSearchMaxUses":null,)"
            R"("CodexWebSearch":{"Mode":"live","SearchContextSize":null,"AllowedDomains":null,"Location":{)"
            R"("City":"Oslo","Country":null,"Region":null,"Timezone":null}},"ServiceTier":null,"JsonMode":null,)"
            R"("ContextLength":null,"RopeFrequency":null,"Images":null,"RepeatPenalty":null,"NoSystemPrompt":null,)"
            R"("MaxTokenCap":null,"ContextCompactionTriggerTokens":null,"PromptCacheTTL":null,"TextVerbosity":null,)"
            R"("ToolUsage":[],"ParallelToolCalls":null,"CompactionInstructions":null})");
}

}  // namespace override_test
}  // namespace quillomar::llmclient
