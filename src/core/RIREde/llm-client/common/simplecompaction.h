// Simple compaction, for providers without a compaction of their own (or whose own failed): the model writes a
// handoff summary of the older part of the conversation, and a new history segment starts with the person's recent
// prompts, the summary as a seed message, and the entries after the cut.
//
// A provider client turns the current segment's items into CompactionItems, plans the cut with a token budget for
// kept prompts, asks for the summary (GenerateSimpleCompactionSummary with SimpleCompactionPrompt as the last user
// message), builds the seed (SimpleCompactionSeedText) and the new segment (NewSimpleCompactedHistory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/common/override.h"
#include "core/RIREde/llm-client/common/rawhistory.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::llmclient {

// Exactly 345 bytes, ending in a newline: the head of every seed message.
extern const std::string_view kSimpleCompactionSeedPrefix;
// Exactly 69 bytes: the head of the state a provider adds after a compaction.
extern const std::string_view kRestoredStatePrefix;
// Exactly 21 bytes: what replaces the middle of a shortened prompt.
extern const std::string_view kTruncationMarker;

struct CompactionItem {
  bool User = false;
  std::string Text;
  bool Summary = false;
  std::vector<std::string> CallIDs;
  std::vector<std::string> ResultIDs;
};

struct RetainedPrompt {
  size_t Index = 0;
  std::string Text;
  bool Truncated = false;
};

struct SimpleCompactionPlan {
  size_t cut = 0;
  std::vector<RetainedPrompt> kept;  // ascending Index
  bool possible = false;
};

// Where to cut and which earlier genuine prompts to keep within budgetTokens (a prompt costs (bytes + 3) / 4).
// Not possible while a tool call after the last user entry is unanswered, or when only user entries precede the cut.
SimpleCompactionPlan planSimpleCompaction(const std::vector<CompactionItem>& items, int64_t budgetTokens);
// At most maxBytes (the marker alone for maxBytes <= 21) with the middle replaced by the marker; never splits a
// UTF-8 character.
std::string truncateMiddle(std::string_view text, int64_t maxBytes);

Result<std::string> SimpleCompactionPrompt(const Context& ctx, const LLMOptionOverride* o);
std::shared_ptr<LLMOptionOverride> SimpleCompactionOptions(const LLMOptionOverride* o);
using SummaryGenerateFunc = std::function<Result<std::string>(const LLMOptionOverride* options)>;
// Fails with "compaction: empty summary" when the answer stays blank (after one retry without tools when tools or web
// search were offered).
Result<std::string> GenerateSimpleCompactionSummary(const LLMOptionOverride* o, const SummaryGenerateFunc& generate);
Result<std::string> PostCompactionContext(const Context& ctx, const LLMOptionOverride* o);
Result<std::string> SimpleCompactionSeedText(const Context& ctx, std::string_view summary, const LLMOptionOverride* o);
std::string SimpleCompactionSeed(std::string_view summary, std::string_view state);

struct CompactedHistory {
  RawHistoryRef history;
  int64_t segmentID = 0;
};
// A copy of the history (never the source) with a new segment: the new items (the first opens the segment), then
// the tail items with their own identities. Fails with "compaction: empty new segment" without new items.
Result<CompactedHistory> NewSimpleCompactedHistory(const ProviderRawHistoryManager* history,
                                                   const std::vector<std::string>& newItems,
                                                   const std::vector<ProviderRawHistoryItem>& tail);

Result<std::string> CompactionDomainState(const Context& ctx, const LLMOptionOverride* o);
Result<std::string> NativeCompactionGuidance(const Context& ctx, const LLMOptionOverride* o);

}  // namespace quillomar::llmclient
