#include "core/RIREde/llm-client/common/override.h"

#include <mutex>

#include "core/base/utf8.h"

namespace quillomar::llmclient {

std::string LLMTurnState::Load() const {
  std::shared_lock lock(mu_);
  return value_;
}

void LLMTurnState::StoreIfEmpty(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  if (trimmed.empty()) return;
  std::unique_lock lock(mu_);
  if (value_.empty()) value_.assign(trimmed);
}

std::string Load(const std::shared_ptr<LLMTurnState>& state) { return state ? state->Load() : std::string(); }

void StoreIfEmpty(const std::shared_ptr<LLMTurnState>& state, std::string_view value) {
  if (state) state->StoreIfEmpty(value);
}

namespace override_detail {

template <class T>
std::optional<std::vector<T>> CopyListOrAbsent(const std::optional<std::vector<T>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return *list;
}

std::optional<CodexWebSearchOptions> CopyCodex(const std::optional<CodexWebSearchOptions>& c) {
  return c;  // a value: its domain list and location are new copies
}

std::optional<llmclient::DeferredTools> CopyDeferred(const std::optional<llmclient::DeferredTools>& d) {
  return d;  // new lists naming the same declarations
}

}  // namespace override_detail

std::shared_ptr<LLMOptionOverride> CloneLLMOptionOverride(const LLMOptionOverride* source) {
  if (source == nullptr) return nullptr;
  auto out = std::make_shared<LLMOptionOverride>(*source);
  out->Images = override_detail::CopyListOrAbsent(source->Images);
  out->ToolUsage = override_detail::CopyListOrAbsent(source->ToolUsage);
  return out;
}

std::shared_ptr<LLMOptionOverride> MergeLLMOptionOverride(const LLMOptionOverride* base, const LLMOptionOverride* top) {
  std::shared_ptr<LLMOptionOverride> out = base ? CloneLLMOptionOverride(base) : std::make_shared<LLMOptionOverride>();
  if (top == nullptr) return out;
  LLMOptionOverride& r = *out;
  const LLMOptionOverride& t = *top;
  if (t.PostCompactionContextProvider) r.PostCompactionContextProvider = t.PostCompactionContextProvider;
  if (t.Temperature) r.Temperature = t.Temperature;
  if (t.TopK) r.TopK = t.TopK;
  if (t.TopP) r.TopP = t.TopP;
  if (t.Seed) r.Seed = t.Seed;
  if (t.NumPredict) r.NumPredict = t.NumPredict;
  if (t.ThinkingEnabled) r.ThinkingEnabled = t.ThinkingEnabled;
  if (t.ThinkingStrength) r.ThinkingStrength = t.ThinkingStrength;
  if (t.ThinkingBudgetTokens) r.ThinkingBudgetTokens = t.ThinkingBudgetTokens;
  if (t.WebSearchEnabled) r.WebSearchEnabled = t.WebSearchEnabled;
  if (t.WebSearchMaxUses) r.WebSearchMaxUses = t.WebSearchMaxUses;
  if (t.CodexWebSearch) r.CodexWebSearch = override_detail::CopyCodex(t.CodexWebSearch);
  if (t.ServiceTier) r.ServiceTier = t.ServiceTier;
  if (t.JsonMode) r.JsonMode = t.JsonMode;
  if (t.ContextLength) r.ContextLength = t.ContextLength;
  if (t.RopeFrequency) r.RopeFrequency = t.RopeFrequency;
  // A present list replaces the base's, so a present empty list clears it.
  if (t.Images) r.Images = override_detail::CopyListOrAbsent(t.Images);
  if (t.RepeatPenalty) r.RepeatPenalty = t.RepeatPenalty;
  if (t.NoSystemPrompt) r.NoSystemPrompt = t.NoSystemPrompt;
  if (t.MaxTokenCap) r.MaxTokenCap = t.MaxTokenCap;
  if (t.ContextCompactionTriggerTokens) r.ContextCompactionTriggerTokens = t.ContextCompactionTriggerTokens;
  if (t.PromptCacheTTL) r.PromptCacheTTL = t.PromptCacheTTL;
  if (t.TextVerbosity) r.TextVerbosity = t.TextVerbosity;
  if (t.RequestIdentity) r.RequestIdentity = t.RequestIdentity;
  if (t.ToolUsage) r.ToolUsage = override_detail::CopyListOrAbsent(t.ToolUsage);
  if (t.DeferredTools) r.DeferredTools = override_detail::CopyDeferred(t.DeferredTools);
  if (t.ParallelToolCalls) r.ParallelToolCalls = t.ParallelToolCalls;
  if (t.CompactionInstructions) r.CompactionInstructions = t.CompactionInstructions;
  if (t.CompactionStateProvider) r.CompactionStateProvider = t.CompactionStateProvider;
  return out;
}

std::optional<int64_t> EffectiveMaxOutputTokens(const LLMOptionOverride* o, int64_t defaultTokens) {
  std::optional<int64_t> value;
  if (o != nullptr && o->NumPredict) {
    value = *o->NumPredict;
  } else if (defaultTokens > 0) {
    value = defaultTokens;
  }
  if (o != nullptr && o->MaxTokenCap && *o->MaxTokenCap > 0 && (!value || *o->MaxTokenCap < *value)) {
    value = *o->MaxTokenCap;
  }
  return value;
}

void ToJSON(json::Writer& w, const CodexWebSearchLocation& l) {
  w.BeginObject();
  w.Field("City", l.City);
  w.Field("Country", l.Country);
  w.Field("Region", l.Region);
  w.Field("Timezone", l.Timezone);
  w.EndObject();
}

void ToJSON(json::Writer& w, const CodexWebSearchOptions& c) {
  w.BeginObject();
  w.Field("Mode", c.Mode);
  w.Field("SearchContextSize", c.SearchContextSize);
  if (c.AllowedDomains.empty()) {
    w.Key("AllowedDomains");
    w.Null();
  } else {
    w.Field("AllowedDomains", c.AllowedDomains);
  }
  w.Field("Location", c.Location);
  w.EndObject();
}

void ToJSON(json::Writer& w, const LLMOptionOverride& o) {
  w.BeginObject();
  w.Field("Temperature", o.Temperature);
  w.Field("TopK", o.TopK);
  w.Field("TopP", o.TopP);
  w.Field("Seed", o.Seed);
  w.Field("NumPredict", o.NumPredict);
  w.Field("ThinkingEnabled", o.ThinkingEnabled);
  w.Field("ThinkingStrength", o.ThinkingStrength);
  w.Field("ThinkingBudgetTokens", o.ThinkingBudgetTokens);
  w.Field("WebSearchEnabled", o.WebSearchEnabled);
  w.Field("WebSearchMaxUses", o.WebSearchMaxUses);
  w.Field("CodexWebSearch", o.CodexWebSearch);
  w.Field("ServiceTier", o.ServiceTier);
  w.Field("JsonMode", o.JsonMode);
  w.Field("ContextLength", o.ContextLength);
  w.Field("RopeFrequency", o.RopeFrequency);
  w.Field("Images", o.Images);
  w.Field("RepeatPenalty", o.RepeatPenalty);
  w.Field("NoSystemPrompt", o.NoSystemPrompt);
  w.Field("MaxTokenCap", o.MaxTokenCap);
  w.Field("ContextCompactionTriggerTokens", o.ContextCompactionTriggerTokens);
  w.Field("PromptCacheTTL", o.PromptCacheTTL);
  w.Field("TextVerbosity", o.TextVerbosity);
  w.Field("ToolUsage", o.ToolUsage);
  w.Field("ParallelToolCalls", o.ParallelToolCalls);
  w.Field("CompactionInstructions", o.CompactionInstructions);
  w.EndObject();
}

}  // namespace quillomar::llmclient
