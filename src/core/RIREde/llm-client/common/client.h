// The provider-neutral model client. BaseClient carries out the ILLMClient operations (one model turn with or
// without streaming, embeddings, manual context compaction, building a request, the tokenizer) around one
// ClientDelegate, the provider client that owns it and knows its wire format. Around the delegate it adds the settings
// check, automatic context compaction before each turn, bounded retries, the bookkeeping of streamed deltas that
// decides whether a failed stream may start over, timing lines in the process log, the debug log records and the
// recording of the assistant turn into a fresh copy of the raw provider history.
//
// A turn never changes the caller's history object, except that automatic compaction replaces its content in place
// (and that stays even when the turn then fails). BaseClient keeps no state between calls: one client may serve
// concurrent calls, but one history object must not be used by two calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/common/override.h"
#include "core/RIREde/llm-client/common/rawhistory.h"
#include "core/RIREde/llm-client/common/retry.h"
#include "core/RIREde/tokenizer/tokenizer.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

// A provider object the core hands around without looking inside (a request, a raw response, a stream event). It
// only says its type name and its JSON form, for the debug log.
class ProviderObject {
 public:
  virtual ~ProviderObject() = default;
  virtual std::string TypeName() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
};
using ProviderObjectRef = std::shared_ptr<ProviderObject>;

// The capability of a stream event to give its own raw JSON text as received.
class RawJSONer {
 public:
  virtual ~RawJSONer() = default;
  virtual std::string_view RawJSON() const = 0;
};

// Handed to the caller's raw stream callback when a stream starts over after it had delivered deltas: the caller
// drops what it assembled from the failed attempt.
class StreamAttemptRestart final : public ProviderObject {
 public:
  std::string TypeName() const override { return "StreamAttemptRestart"; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
};
bool IsStreamAttemptRestart(const ProviderObject* event);

// Both receive one raw stream event (never owned by the callee; may be null).
using RawDeltaHandler = std::function<void(const ProviderObject* delta)>;
using OnRawStreamFunc = RawDeltaHandler;

enum class CompletionDisposition { kNaturalEnd, kToolUse, kTruncated, kRefused, kContinueTurn, kUnknown };
std::string_view CompletionDispositionName(CompletionDisposition d);

struct CompletionMetadata {
  CompletionDisposition Disposition = CompletionDisposition::kUnknown;
  std::string ProviderReason;
};
void ToJSON(json::Writer& w, const CompletionMetadata& m);

struct ParsedRawResponse {
  ProviderObjectRef RawResponse;
  std::vector<ProviderRawHistoryItem> RawItems;
  CompletionMetadata Completion;
};
using ParsedResponseRef = std::shared_ptr<ParsedRawResponse>;

struct LLMEmbeddingResponse {
  std::vector<std::vector<double>> Embeddings;
};
void ToJSON(json::Writer& w, const LLMEmbeddingResponse& r);

// "llm client: nil raw response": a parse that gave nothing.
const Error& errNilRawResponse();

struct TurnResult {
  ParsedResponseRef Response;
  RawHistoryRef History;
};

// A compaction's outcome. Err and History may both be set: an unsupported compaction gives back a copy of the
// history with the error.
struct CompactResult {
  RawHistoryRef History;
  int64_t CompactID = 0;
  std::optional<Error> Err;
};

class ClientDelegate {
 public:
  virtual ~ClientDelegate() = default;
  virtual Status AppendAssistantToHistoryFromRawResponse(ProviderRawHistoryManager& history,
                                                         const ParsedRawResponse& parsed) = 0;
  virtual Status ApplyHistoryToRequest(ProviderObject& request, const std::optional<std::string>& systemPrompt,
                                       const ProviderRawHistoryManager* history, const LLMOptionOverride* o) = 0;
  virtual Result<ProviderObjectRef> BuildCompletionRequest(const LLMOptionOverride* o) = 0;
  virtual Result<ProviderObjectRef> CallGenerateTextNonStreaming(const Context& ctx, ProviderObject& request,
                                                                 const LLMOptionOverride* o) = 0;
  virtual Result<ProviderObjectRef> CallGenerateTextStreaming(const Context& ctx, ProviderObject& request,
                                                              const LLMOptionOverride* o,
                                                              const RawDeltaHandler& onDelta) = 0;
  // The total context tokens a stored usage record reports, or nothing.
  virtual std::optional<int64_t> ExtractTotalTokensFromUsage(std::string_view usage) = 0;
  virtual Result<std::string> ExtractUsageFromRawResponse(const ProviderObject* raw) = 0;
  virtual Result<LLMEmbeddingResponse> MakeEmbeddingRequest(const Context& ctx, const std::vector<std::string>& texts,
                                                            std::optional<bool> truncate,
                                                            const std::optional<std::string>& keepAlive,
                                                            const LLMOptionOverride* o) = 0;
  virtual Result<std::string> NewAssistantRawHistoryItem(std::string_view text) = 0;
  // A null result without an error counts as a failure.
  virtual Result<ParsedResponseRef> ParseRawResponse(const ProviderObjectRef& raw) = 0;
  virtual Status ValidateClientSpecificSettings() = 0;
};

// Optional capabilities of a delegate, asked for each time they are needed.
class ContextCompactionDelegate {
 public:
  virtual ~ContextCompactionDelegate() = default;
  virtual CompactResult CompactProviderRawHistory(const Context& ctx, ProviderRawHistoryManager* history,
                                                  const LLMOptionOverride* o) = 0;
};
class ContextCompactionFallbackDelegate {
 public:
  virtual ~ContextCompactionFallbackDelegate() = default;
  virtual CompactResult CompactProviderRawHistoryFallback(const Context& ctx, ProviderRawHistoryManager* history,
                                                          const LLMOptionOverride* o) = 0;
};
class StreamingErrorRetryDelegate {
 public:
  virtual ~StreamingErrorRetryDelegate() = default;
  virtual bool ShouldRetryStreamingError(const Error& err) = 0;
};
class StreamingDeltaClassifier {
 public:
  virtual ~StreamingDeltaClassifier() = default;
  virtual bool IsSubstantiveStreamingDelta(const ProviderObject* delta) = 0;
};
class CompactionToolChoiceDelegate {
 public:
  virtual ~CompactionToolChoiceDelegate() = default;
  virtual void DisableToolCallsForCompaction(ProviderObject& request) = 0;
};
// Asked of a client, not of a delegate.
class ToolResultImageCapabilityProvider {
 public:
  virtual ~ToolResultImageCapabilityProvider() = default;
  virtual bool SupportsNativeToolResultImages() = 0;
};

class ILLMClient {
 public:
  virtual ~ILLMClient() = default;
  virtual CompactResult Compact(const Context* ctx, ProviderRawHistoryManager* history, const LLMOptionOverride* o) = 0;
  virtual Result<LLMEmbeddingResponse> GenerateEmbedding(const Context& ctx, const std::vector<std::string>& texts,
                                                         std::optional<bool> truncate,
                                                         const std::optional<std::string>& keepAlive,
                                                         const LLMOptionOverride* o) = 0;
  virtual Result<TurnResult> GenerateTextNonStreaming(const Context& ctx, std::string_view requestID,
                                                      const std::optional<std::string>& systemPrompt,
                                                      ProviderRawHistoryManager* history,
                                                      const LLMOptionOverride* o) = 0;
  virtual Result<TurnResult> GenerateTextStreaming(const Context& ctx, std::string_view requestID,
                                                   const std::optional<std::string>& systemPrompt,
                                                   ProviderRawHistoryManager* history, const LLMOptionOverride* o,
                                                   const OnRawStreamFunc& onRaw) = 0;
  virtual std::shared_ptr<tokenizer::ITokenizer> GetTokenizer() = 0;
  virtual Result<ProviderObjectRef> NewCompletionRequest(const LLMOptionOverride* o) = 0;
};

class BaseClient final : public ILLMClient {
 public:
  BaseClient(std::string apiKey, std::string model, std::shared_ptr<tokenizer::ITokenizer> tokenizer,
             ClientDelegate* delegate);

  const std::string ApiKey;
  const std::string Model;
  const std::shared_ptr<tokenizer::ITokenizer> Tokenizer;

  // "model cannot be empty", else the delegate's own check.
  Status ValidateSettings() const;

  CompactResult Compact(const Context* ctx, ProviderRawHistoryManager* history, const LLMOptionOverride* o) override;
  Result<LLMEmbeddingResponse> GenerateEmbedding(const Context& ctx, const std::vector<std::string>& texts,
                                                 std::optional<bool> truncate,
                                                 const std::optional<std::string>& keepAlive,
                                                 const LLMOptionOverride* o) override;
  Result<TurnResult> GenerateTextNonStreaming(const Context& ctx, std::string_view requestID,
                                              const std::optional<std::string>& systemPrompt,
                                              ProviderRawHistoryManager* history, const LLMOptionOverride* o) override;
  Result<TurnResult> GenerateTextStreaming(const Context& ctx, std::string_view requestID,
                                           const std::optional<std::string>& systemPrompt,
                                           ProviderRawHistoryManager* history, const LLMOptionOverride* o,
                                           const OnRawStreamFunc& onRaw) override;
  std::shared_ptr<tokenizer::ITokenizer> GetTokenizer() override { return Tokenizer; }
  Result<ProviderObjectRef> NewCompletionRequest(const LLMOptionOverride* o) override;

  // The non-streaming turn that writes a compaction summary: no completion record, one attempt, tool calls
  // switched off when the delegate can; a "truncated" answer fails with errCompactionSummaryTruncated.
  Result<ParsedResponseRef> GenerateCompactionTextNonStreaming(const Context& ctx,
                                                               const std::optional<std::string>& systemPrompt,
                                                               ProviderRawHistoryManager* history,
                                                               const LLMOptionOverride* o);

  // Internal steps, open for tests.
  int64_t estimateRawHistoryItemTokens(std::string_view item) const;
  // The active context tokens of the current segment and whether the count means anything.
  std::pair<int64_t, bool> activeContextTokensFromHistory(const ProviderRawHistoryManager* history) const;
  Status maybeAutoCompact(const Context& ctx, const std::optional<std::string>& systemPrompt,
                          ProviderRawHistoryManager* history, const LLMOptionOverride* o);
  CompactResult compactHistory(const Context& ctx, ProviderRawHistoryManager* history, const LLMOptionOverride* o);

 private:
  Result<TurnResult> nonStreamingTurn(const Context& ctx, std::string_view requestID,
                                      const std::optional<std::string>& systemPrompt,
                                      ProviderRawHistoryManager* history, const LLMOptionOverride* o, int maxRetries,
                                      bool compactionMode);
  Result<TurnResult> recordAssistantTurn(std::string_view requestID, const ProviderObjectRef& raw,
                                         const ProviderRawHistoryManager* history, bool streaming);
  bool retryByDelegate(const Error& err);

  ClientDelegate* delegate_;  // not owned: the provider client that owns this BaseClient
};

std::unique_ptr<BaseClient> NewBaseClient(std::string apiKey, std::string model,
                                          std::shared_ptr<tokenizer::ITokenizer> tokenizer, ClientDelegate* delegate);

// The clock of the timing lines; tests replace it (and put it back) to get fixed durations.
struct ClientSeams {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
ClientSeams& clientSeams();

// ---- compaction errors ----

// "LLM client: native context compaction requires fallback".
const Error& errNativeCompactionRequiresFallback();
// "llm client: compaction summary truncated".
const Error& errCompactionSummaryTruncated();
// Marks a native compaction failure as asking for the fallback (unchanged when it already does).
Error RequireContextCompactionFallback(const Error& cause);
// Whether err asks for the fallback compaction.
bool RequiresCompactionFallback(const Error& err);

// The detail of the error RequireContextCompactionFallback makes: never retryable by its own say.
struct ContextCompactionFallbackError final : RetryableError {
  bool Retryable() const override { return false; }
};

}  // namespace quillomar::llmclient
