// Per-request model options and the state shared by the requests of one turn.
//
// Every setting is optional: absent leaves the provider's or the client's default in force, and a present value
// counts as set even when it is zero, empty or false. Images and ToolUsage keep an absent list apart from a present
// empty one (a present empty ToolUsage means "no tools").
//
// JSON form (debug records only): keys are the field names, absent values are null, and
// PostCompactionContextProvider, RequestIdentity, DeferredTools and CompactionStateProvider are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/common/tools.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

// One text value shared by all copies of a request identity; the first non-blank value stored stays.
class LLMTurnState {
 public:
  std::string Load() const;
  void StoreIfEmpty(std::string_view value);

 private:
  mutable std::shared_mutex mu_;
  std::string value_;
};
std::string Load(const std::shared_ptr<LLMTurnState>& state);
void StoreIfEmpty(const std::shared_ptr<LLMTurnState>& state, std::string_view value);

struct LLMRequestIdentity {
  std::string SessionID;
  std::string ThreadID;
  std::string TurnID;
  std::shared_ptr<LLMTurnState> TurnState;
};

struct DeferredTools {
  std::vector<LLMFunctionRef> Catalog;
  std::vector<LLMFunctionRef> Activated;
};

using CodexWebSearchMode = std::string;

struct CodexWebSearchLocation {
  std::optional<std::string> City;
  std::optional<std::string> Country;
  std::optional<std::string> Region;
  std::optional<std::string> Timezone;
};

struct CodexWebSearchOptions {
  CodexWebSearchMode Mode;
  std::optional<std::string> SearchContextSize;
  std::vector<std::string> AllowedDomains;
  std::optional<CodexWebSearchLocation> Location;
};

using ContextTextProvider = std::function<Result<std::string>(const Context&)>;

struct LLMOptionOverride {
  ContextTextProvider PostCompactionContextProvider;
  std::optional<double> Temperature;
  std::optional<int64_t> TopK;
  std::optional<double> TopP;
  std::optional<int64_t> Seed;
  std::optional<int64_t> NumPredict;
  std::optional<bool> ThinkingEnabled;
  std::optional<std::string> ThinkingStrength;
  std::optional<int64_t> ThinkingBudgetTokens;
  std::optional<bool> WebSearchEnabled;
  std::optional<int64_t> WebSearchMaxUses;
  std::optional<CodexWebSearchOptions> CodexWebSearch;
  std::optional<std::string> ServiceTier;
  std::optional<bool> JsonMode;
  std::optional<int64_t> ContextLength;
  std::optional<int64_t> RopeFrequency;
  std::optional<std::vector<std::string>> Images;
  std::optional<double> RepeatPenalty;
  std::optional<bool> NoSystemPrompt;
  std::optional<int64_t> MaxTokenCap;
  std::optional<int64_t> ContextCompactionTriggerTokens;
  std::optional<std::string> PromptCacheTTL;
  std::optional<std::string> TextVerbosity;
  std::optional<LLMRequestIdentity> RequestIdentity;
  std::optional<std::vector<LLMFunctionRef>> ToolUsage;
  std::optional<llmclient::DeferredTools> DeferredTools;
  std::optional<bool> ParallelToolCalls;
  std::optional<std::string> CompactionInstructions;
  ContextTextProvider CompactionStateProvider;
};

using OverrideRef = std::shared_ptr<const LLMOptionOverride>;

// A new override with every setting of the source (nullptr for none). Lists become new lists (an empty one becomes
// absent), records new records; tool declarations and the turn state stay shared.
std::shared_ptr<LLMOptionOverride> CloneLLMOptionOverride(const LLMOptionOverride* source);
// The base's settings with each setting present in the top taking over; never nullptr.
std::shared_ptr<LLMOptionOverride> MergeLLMOptionOverride(const LLMOptionOverride* base, const LLMOptionOverride* top);
// The output token limit: NumPredict, else the default when above 0; then capped by a positive MaxTokenCap.
std::optional<int64_t> EffectiveMaxOutputTokens(const LLMOptionOverride* o, int64_t defaultTokens);

void ToJSON(json::Writer& w, const CodexWebSearchLocation& l);
void ToJSON(json::Writer& w, const CodexWebSearchOptions& c);
void ToJSON(json::Writer& w, const LLMOptionOverride& o);

}  // namespace quillomar::llmclient
