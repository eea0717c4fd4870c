#include "core/RIREde/llm-client/common/simplecompaction.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/utf8.h"

namespace quillomar::llmclient {

const std::string_view kSimpleCompactionSeedPrefix =
    "Another model started this task and stopped at a context checkpoint; its earlier turns are no longer shown. "
    "The user messages kept above were already worked on as its handoff summary below describes. Build on the work "
    "already done and avoid duplicating it; continue with what remains, or with a newer user message that follows. "
    "Handoff summary:\n";
const std::string_view kRestoredStatePrefix = "Current state after context compaction (replaces any earlier state):\n";
const std::string_view kTruncationMarker = "\n[... truncated ...]\n";

namespace simplecompaction_detail {

constexpr std::string_view kSummaryRequest =
    "CONTEXT CHECKPOINT REQUEST from the application, not from the user. Do not continue the task in this reply. "
    "Write a handoff summary that another model will use to resume the task.\n"
    "\n"
    "If an earlier handoff summary appears above, update it instead of starting over: keep what is still true, move "
    "finished items to Done, add what happened since, drop no fact that later steps still need, let newer messages "
    "win where they contradict it, and remove items that no longer matter.\n"
    "\n"
    "Use exactly these sections, as short one-line bullets. Write \"(none)\" under a section with nothing to say.\n"
    "## Goal\n"
    "The user's request, in their terms.\n"
    "## Constraints\n"
    "Rules, limits and preferences that still apply; leave out the system prompt and tool descriptions, which the "
    "next model receives again.\n"
    "## Done\n"
    "Every completed step, in order. For each action that changed something outside the conversation (publishing, "
    "sending, refunding, closing, running a step) give its result and any identity it returned, marked \"done, do "
    "not repeat\". Include the checks that ran and their results, failed ones too.\n"
    "## Learned\n"
    "Facts, values, identities, decisions with their reasons, and errors that later steps need; quote names, paths, "
    "commands, URLs, numbers and error messages exactly, and leave out long tool output.\n"
    "## Next\n"
    "The remaining steps in order, from the very next one, and blocked steps with the reason; list them only, do "
    "not carry them out or precompute them, and write \"(none)\" rather than an invented step.\n"
    "\n"
    "Describe the task, not this request: do not mention the checkpoint and do not tell the next model to stop or "
    "wait. Reply in plain text and do not call tools.";

constexpr std::string_view kNativeGuidance =
    "Context compaction guidance:\n"
    "Preserve the conversation state needed to continue the work faithfully after older messages are dropped: the "
    "user's current goal, constraints and preferences, system and developer obligations, todo and task state, files "
    "and artifacts, tool and command outcomes, important identities, paths, URLs and commands, decisions, "
    "assumptions, failed or rejected approaches, open questions, blockers, the exact next step and any supplied "
    "domain checkpoint. Omit filler, duplicated reminders and long raw logs unless their exact text is essential. "
    "Do not invent missing facts; mark important uncertainty as unresolved.\n"
    "\n"
    "The summary replaces the whole conversation and nothing before it is replayed. State the task, the progress so "
    "far, the actions already completed and their key results, so that no completed action is repeated. Do not call "
    "tools; respond with the summary text only.";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool IsGenuinePrompt(const CompactionItem& item) {
  return item.User && !item.Summary && !StartsWith(item.Text, kSimpleCompactionSeedPrefix) &&
         !StartsWith(item.Text, kRestoredStatePrefix);
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool OffersTools(const LLMOptionOverride& o) {
  return (o.ToolUsage && !o.ToolUsage->empty()) || o.WebSearchEnabled.has_value() || o.CodexWebSearch.has_value();
}

}  // namespace simplecompaction_detail

using namespace simplecompaction_detail;

std::string truncateMiddle(std::string_view text, int64_t maxBytes) {
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t markerLen = static_cast<int64_t>(kTruncationMarker.size());
  if (maxBytes >= n) return std::string(text);
  if (maxBytes <= markerLen) return std::string(kTruncationMarker);
  size_t headEnd = static_cast<size_t>((maxBytes - markerLen) / 2);
  size_t tailStart = text.size() - static_cast<size_t>(maxBytes - markerLen - static_cast<int64_t>(headEnd));
  while (headEnd > 0 && IsContinuationByte(text[headEnd])) --headEnd;
  while (tailStart < text.size() && IsContinuationByte(text[tailStart])) ++tailStart;
  std::string out;
  out.reserve(static_cast<size_t>(maxBytes));
  out.append(text.substr(0, headEnd));
  out.append(kTruncationMarker);
  out.append(text.substr(tailStart));
  return out;
}

SimpleCompactionPlan planSimpleCompaction(const std::vector<CompactionItem>& items, int64_t budgetTokens) {
  SimpleCompactionPlan plan;
  int64_t last = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].User) last = static_cast<int64_t>(i);
  }
  std::set<std::string, std::less<>> answered;
  for (size_t i = static_cast<size_t>(last + 1); i < items.size(); ++i) {
    for (const std::string& id : items[i].ResultIDs) answered.insert(std::string(TrimSpace(id)));
  }
  for (size_t i = static_cast<size_t>(last + 1); i < items.size(); ++i) {
    for (const std::string& id : items[i].CallIDs) {
      if (answered.count(TrimSpace(id)) == 0) return plan;
    }
  }
  size_t cut = items.size();
  while (cut > 0 && IsGenuinePrompt(items[cut - 1])) --cut;
  bool nonUserBefore = false;
  for (size_t i = 0; i < cut; ++i) nonUserBefore = nonUserBefore || !items[i].User;
  if (!nonUserBefore) return plan;

  int64_t budget = budgetTokens;
  for (size_t i = cut; i-- > 0 && budget > 0;) {
    if (!IsGenuinePrompt(items[i])) continue;
    const int64_t cost = (static_cast<int64_t>(items[i].Text.size()) + 3) / 4;
    if (budget < cost) {
      plan.kept.push_back(RetainedPrompt{i, truncateMiddle(items[i].Text, 4 * budget), true});
      break;
    }
    plan.kept.push_back(RetainedPrompt{i, items[i].Text, false});
    budget -= cost;
  }
  std::reverse(plan.kept.begin(), plan.kept.end());
  plan.cut = cut;
  plan.possible = true;
  return plan;
}

Result<std::string> CompactionDomainState(const Context& ctx, const LLMOptionOverride* o) {
  if (!o || !o->CompactionStateProvider) return std::string();
  auto state = o->CompactionStateProvider(ctx);
  if (!state) return Fail(state.error());
  return std::string(TrimSpace(*state));
}

Result<std::string> SimpleCompactionPrompt(const Context& ctx, const LLMOptionOverride* o) {
  auto state = CompactionDomainState(ctx, o);
  if (!state) return Fail(state.error());
  std::string text(kSummaryRequest);
  if (!state->empty()) {
    text += "\n\nDurable state supplied by the application; preserve it accurately:\n";
    text += *state;
  }
  return text;
}

std::shared_ptr<LLMOptionOverride> SimpleCompactionOptions(const LLMOptionOverride* o) {
  std::shared_ptr<LLMOptionOverride> out = CloneLLMOptionOverride(o);
  if (!out) out = std::make_shared<LLMOptionOverride>();
  out->JsonMode.reset();
  out->ContextCompactionTriggerTokens.reset();
  out->PostCompactionContextProvider = nullptr;
  std::optional<LLMRequestIdentity> identity;
  if (o && o->RequestIdentity && !TrimSpace(o->RequestIdentity->SessionID).empty()) {
    identity.emplace();
    identity->SessionID = o->RequestIdentity->SessionID;
  }
  out->RequestIdentity = std::move(identity);
  return out;
}

Result<std::string> GenerateSimpleCompactionSummary(const LLMOptionOverride* o, const SummaryGenerateFunc& generate) {
  std::shared_ptr<LLMOptionOverride> options = SimpleCompactionOptions(o);
  auto answer = generate(options.get());
  if (!answer) return Fail(answer.error());
  std::string summary(TrimSpace(*answer));
  if (summary.empty() && OffersTools(*options)) {
    options->ToolUsage.reset();
    options->DeferredTools.reset();
    options->WebSearchEnabled.reset();
    options->CodexWebSearch.reset();
    answer = generate(options.get());
    if (!answer) return Fail(answer.error());
    summary = std::string(TrimSpace(*answer));
  }
  if (summary.empty()) return Fail(Error("compaction: empty summary"));
  return summary;
}

Result<std::string> PostCompactionContext(const Context& ctx, const LLMOptionOverride* o) {
  if (!o || !o->PostCompactionContextProvider) return std::string();
  auto text = o->PostCompactionContextProvider(ctx);
  if (!text) return Fail(Errorf("restore post-compaction context: %w", text.error()));
  return std::string(TrimSpace(*text));
}

std::string SimpleCompactionSeed(std::string_view summary, std::string_view state) {
  std::string seed(kSimpleCompactionSeedPrefix);
  seed += TrimSpace(summary);
  std::string_view trimmedState = TrimSpace(state);
  if (!trimmedState.empty()) {
    seed += "\n\n";
    seed += trimmedState;
  }
  return seed;
}

Result<std::string> SimpleCompactionSeedText(const Context& ctx, std::string_view summary, const LLMOptionOverride* o) {
  auto state = PostCompactionContext(ctx, o);
  if (!state) return Fail(state.error());
  return SimpleCompactionSeed(summary, *state);
}

Result<CompactedHistory> NewSimpleCompactedHistory(const ProviderRawHistoryManager* history,
                                                   const std::vector<std::string>& newItems,
                                                   const std::vector<ProviderRawHistoryItem>& tail) {
  if (newItems.empty()) return Fail(Error("compaction: empty new segment"));
  CompactedHistory out;
  out.history = history ? history->DeepCopy() : NewProviderRawHistoryManager();
  out.segmentID = out.history->CompactWithRawItem(newItems[0], {});
  for (size_t i = 1; i < newItems.size(); ++i) out.history->AddRaw(newItems[i]);
  for (const ProviderRawHistoryItem& item : tail) out.history->AddRawWithID(item.ID, item.Item);
  return out;
}

Result<std::string> NativeCompactionGuidance(const Context& ctx, const LLMOptionOverride* o) {
  auto state = CompactionDomainState(ctx, o);
  if (!state) return Fail(state.error());
  std::string text(kNativeGuidance);
  if (!state->empty()) {
    text += "\n\nCurrent domain checkpoint:\n";
    text += *state;
  }
  return text;
}

}  // namespace quillomar::llmclient
