// Context compaction inside the client: the automatic check before each turn, the manual Compact, the choice between
// a provider's native compaction and its fallback, and the summary turn a provider's compaction may use.
#include <limits>

#include "core/RIREde/llm-client/common/client.h"
#include "core/base/textlog.h"
#include "core/base/utf8.h"

namespace quillomar::llmclient {

const Error& errNativeCompactionRequiresFallback() {
  static const Error err = NewSentinel("LLM client: native context compaction requires fallback");
  return err;
}

const Error& errCompactionSummaryTruncated() {
  static const Error err = NewSentinel("llm client: compaction summary truncated");
  return err;
}

bool RequiresCompactionFallback(const Error& err) {
  return Is(err, errNativeCompactionRequiresFallback()) || As<ContextCompactionFallbackError>(err) != nullptr;
}

Error RequireContextCompactionFallback(const Error& cause) {
  if (RequiresCompactionFallback(cause)) return cause;
  // The cause comes first, so that unwrapping reaches it; the sentinel beside it makes the error match.
  return Error::Wrap(errNativeCompactionRequiresFallback().Message() + ": " + cause.Message(),
                     {cause, errNativeCompactionRequiresFallback()})
      .WithDetail(std::make_shared<ContextCompactionFallbackError>());
}

namespace compaction_detail {

Error UnsupportedError() { return Error("LLM client: context compaction is not supported by this provider"); }

int64_t SaturatingAddTokenCount(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// A field-by-field copy of the override with the instructions set when they are not blank; nothing when there is
// neither an override nor instructions.
std::shared_ptr<LLMOptionOverride> CompactionOverride(const LLMOptionOverride* o,
                                                      const std::optional<std::string>& instructions) {
  const bool hasInstructions = instructions && !TrimSpace(*instructions).empty();
  if (o == nullptr && !hasInstructions) return nullptr;
  auto out = o ? std::make_shared<LLMOptionOverride>(*o) : std::make_shared<LLMOptionOverride>();
  if (hasInstructions) out->CompactionInstructions = *instructions;
  return out;
}

CompactResult FromResult(Result<CompactResult> r) {
  if (r) return std::move(*r);
  return CompactResult{nullptr, 0, r.error()};
}

}  // namespace compaction_detail

int64_t BaseClient::estimateRawHistoryItemTokens(std::string_view item) const {
  if (item.empty()) return 0;
  int64_t estimate = (static_cast<int64_t>(item.size()) + 3) / 4;
  if (Tokenizer) {
    auto n = Tokenizer->GetTokenCountForString(item);
    if (n && *n > estimate) estimate = *n;
  }
  return estimate;
}

std::pair<int64_t, bool> BaseClient::activeContextTokensFromHistory(const ProviderRawHistoryManager* history) const {
  if (delegate_ == nullptr || history == nullptr) return {0, false};
  const auto items = history->Items();
  const auto completions = history->Completions();
  int64_t total = 0;
  size_t startIndex = 0;
  bool usageKnown = false;
  if (!completions.empty()) {
    const auto& last = completions.back();
    if (!last.Usage.empty()) {
      if (auto reported = delegate_->ExtractTotalTokensFromUsage(last.Usage)) {
        total = *reported;
        usageKnown = true;
      }
    }
    if (usageKnown && last.EndSequenceNumber) {
      const int64_t e = *last.EndSequenceNumber;
      if (e >= -1 && e <= static_cast<int64_t>(items.size()) - 1) startIndex = static_cast<size_t>(e + 1);
    }
  }
  for (size_t i = startIndex; i < items.size(); ++i) {
    const int64_t est = estimateRawHistoryItemTokens(items[i]);
    if (est > 0) total = compaction_detail::SaturatingAddTokenCount(total, est);
  }
  return {total, usageKnown || !items.empty()};
}

Status BaseClient::maybeAutoCompact(const Context& ctx, const std::optional<std::string>& systemPrompt,
                                    ProviderRawHistoryManager* history, const LLMOptionOverride* o) {
  if (o == nullptr || !o->ContextCompactionTriggerTokens || *o->ContextCompactionTriggerTokens <= 0) return Ok();
  if (history == nullptr) return Ok();
  const int64_t threshold = *o->ContextCompactionTriggerTokens;
  const auto [active, meaningful] = activeContextTokensFromHistory(history);
  if (!meaningful || active < threshold) return Ok();
  textlog::Printf("LLM context compaction triggered model=%s active_tokens=%d trigger_tokens=%d", Model, active,
                  threshold);
  auto copy = compaction_detail::CompactionOverride(o, systemPrompt);
  CompactResult result = Compact(&ctx, history, copy.get());
  if (result.Err) return Fail(*result.Err);
  if (result.History) history->replaceWith(result.History.get());
  return Ok();
}

CompactResult BaseClient::Compact(const Context* ctx, ProviderRawHistoryManager* history, const LLMOptionOverride* o) {
  const Context background = Context::Background();
  auto copy = CloneLLMOptionOverride(o);
  return compactHistory(ctx ? *ctx : background, history, copy.get());
}

CompactResult BaseClient::compactHistory(const Context& ctx, ProviderRawHistoryManager* history,
                                         const LLMOptionOverride* o) {
  using compaction_detail::FromResult;
  if (delegate_ == nullptr) {
    return CompactResult{history ? history->DeepCopy() : nullptr, 0, std::nullopt};
  }
  if (history == nullptr) return CompactResult{};
  const LLMOptionOverride empty;
  auto copy = compaction_detail::CompactionOverride(o ? o : &empty, std::nullopt);
  const auto rule = [this](const Error& err) {
    if (RequiresCompactionFallback(err)) return false;
    if (isRetryableTransientError(err)) return true;
    return retryByDelegate(err);
  };
  // Each attempt's CompactResult travels through the loop as a Result so that its error decides the retry.
  const auto run = [&](auto&& call) {
    return FromResult(doWithRetries(ctx, kPhaseCompact, kMaxModelRetries, rule, [&]() -> Result<CompactResult> {
      CompactResult r = call();
      if (r.Err) return Fail(*r.Err);
      return r;
    }));
  };
  auto* fallback = dynamic_cast<ContextCompactionFallbackDelegate*>(delegate_);
  if (auto* native = dynamic_cast<ContextCompactionDelegate*>(delegate_)) {
    CompactResult r = run([&] { return native->CompactProviderRawHistory(ctx, history, copy.get()); });
    if (!r.Err) return r;
    const Error nativeErr = *r.Err;
    if (!RequiresCompactionFallback(nativeErr) || Is(nativeErr, ErrCancelled()) ||
        Is(nativeErr, ErrDeadlineExceeded()) || fallback == nullptr) {
      return CompactResult{nullptr, 0, nativeErr};
    }
    textlog::Printf("LLM context compaction falling back to ordinary generation model=%s native_error=%v", Model,
                    nativeErr);
    CompactResult f = run([&] { return fallback->CompactProviderRawHistoryFallback(ctx, history, copy.get()); });
    if (!f.Err) return f;
    const Error fallbackErr = Errorf("LLM client: manual context compaction fallback failed: %w", *f.Err);
    return CompactResult{nullptr, 0, Join({nativeErr, fallbackErr})};
  }
  if (fallback != nullptr) {
    CompactResult f = run([&] { return fallback->CompactProviderRawHistoryFallback(ctx, history, copy.get()); });
    if (f.Err) return CompactResult{nullptr, 0, f.Err};
    return f;
  }
  return CompactResult{history->DeepCopy(), history->CurrentCompactID(), compaction_detail::UnsupportedError()};
}

Result<ParsedResponseRef> BaseClient::GenerateCompactionTextNonStreaming(const Context& ctx,
                                                                         const std::optional<std::string>& systemPrompt,
                                                                         ProviderRawHistoryManager* history,
                                                                         const LLMOptionOverride* o) {
  auto turn = nonStreamingTurn(ctx, "", systemPrompt, history, o, 0, true);
  if (!turn) return Fail(turn.error());
  if (turn->Response->Completion.Disposition == CompletionDisposition::kTruncated) {
    return Fail(Errorf("%w (%s)", errCompactionSummaryTruncated(), turn->Response->Completion.ProviderReason));
  }
  return turn->Response;
}

}  // namespace quillomar::llmclient
