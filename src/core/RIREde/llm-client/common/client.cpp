#include "core/RIREde/llm-client/common/client.h"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <typeinfo>

#include "core/RIREde/llm-client/common/debuglog.h"
#include "core/RIREde/llm-client/common/errchain.h"
#include "core/base/duration.h"
#include "core/base/textlog.h"
#include "core/base/utf8.h"

namespace quillomar::llmclient {

bool IsStreamAttemptRestart(const ProviderObject* event) {
  return dynamic_cast<const StreamAttemptRestart*>(event) != nullptr;
}

std::string_view CompletionDispositionName(CompletionDisposition d) {
  switch (d) {
    case CompletionDisposition::kNaturalEnd:
      return "natural_end";
    case CompletionDisposition::kToolUse:
      return "tool_use";
    case CompletionDisposition::kTruncated:
      return "truncated";
    case CompletionDisposition::kRefused:
      return "refused";
    case CompletionDisposition::kContinueTurn:
      return "continue_turn";
    case CompletionDisposition::kUnknown:
      break;
  }
  return "unknown";
}

void ToJSON(json::Writer& w, const CompletionMetadata& m) {
  w.BeginObject();
  w.Field("disposition", CompletionDispositionName(m.Disposition));
  w.FieldOmitEmpty("provider_reason", m.ProviderReason);
  w.EndObject();
}

void ToJSON(json::Writer& w, const LLMEmbeddingResponse& r) {
  w.BeginObject();
  w.Field("embeddings", r.Embeddings);
  w.EndObject();
}

const Error& errNilRawResponse() {
  static const Error err = NewSentinel("llm client: nil raw response");
  return err;
}

namespace client_detail {

std::string TypeNameOf(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(t.name());
}

// A provider object as a JSON value for the debug log (its text when it is not JSON, null when absent).
json::Value ObjectValue(const ProviderObject* obj) {
  if (obj == nullptr) return json::Value();
  auto text = obj->MarshalJSON();
  if (!text) return json::Value::String("<" + text.error().Message() + ">");
  auto v = json::Parse(*text);
  return v ? std::move(*v) : json::Value::String(*text);
}

json::Value OverrideValue(const LLMOptionOverride* o) {
  if (o == nullptr) return json::Value();
  auto text = json::Marshal(*o);
  if (!text) return json::Value::String("<" + text.error().Message() + ">");
  auto v = json::Parse(*text);
  return v ? std::move(*v) : json::Value();
}

json::Value HistoryValue(const ProviderRawHistoryManager* h) {
  auto text = MarshalRawHistory(h);
  if (!text) return json::Value::String("<" + text.error().Message() + ">");
  auto v = json::Parse(*text);
  return v ? std::move(*v) : json::Value();
}

json::Value OptionalText(const std::optional<std::string>& s) { return s ? json::Value::String(*s) : json::Value(); }

void WriteRequestRecord(std::string_view mode, std::string_view requestID, const std::string& model,
                        const std::optional<std::string>& systemPrompt, const LLMOptionOverride* o,
                        const ProviderRawHistoryManager* history, const ProviderObject* request) {
  if (!IsLLMDebugMode()) return;
  json::Value r = json::Value::Object();
  r.Add("type", json::Value::String("llm_request"));
  r.Add("mode", json::Value::String(std::string(mode)));
  r.Add("ts", json::Value::String(llmDebugTimestamp()));
  r.Add("request_id", json::Value::String(std::string(requestID)));
  r.Add("model", json::Value::String(model));
  r.Add("system_prompt", OptionalText(systemPrompt));
  r.Add("optionOverride", OverrideValue(o));
  r.Add("history", HistoryValue(history));
  r.Add("request", ObjectValue(request));
  writeLLMDebugLog(r);
}

void WriteResponseRecord(std::string_view mode, std::string_view requestID, const std::string& model,
                         const ProviderObject* response) {
  if (!IsLLMDebugMode()) return;
  json::Value r = json::Value::Object();
  r.Add("type", json::Value::String("llm_response"));
  r.Add("mode", json::Value::String(std::string(mode)));
  r.Add("ts", json::Value::String(llmDebugTimestamp()));
  r.Add("request_id", json::Value::String(std::string(requestID)));
  r.Add("model", json::Value::String(model));
  r.Add("response", ObjectValue(response));
  writeLLMDebugLog(r);
}

constexpr size_t kRecentDeltaLimit = 80;
constexpr size_t kRecentDeltaPreviewBytes = 4096;

// The last deltas of a streaming call, kept only while the debug log is on.
class RecentDeltas {
 public:
  void Add(const ProviderObject* delta) {
    json::Value e = json::Value::Object();
    e.Add("ts", json::Value::String(llmDebugTimestamp()));
    e.Add("delta_type", json::Value::String(delta ? delta->TypeName() : std::string("<nil>")));
    if (delta != nullptr) {
      Result<std::string> text = std::string();
      if (const auto* raw = dynamic_cast<const RawJSONer*>(delta)) {
        text = std::string(raw->RawJSON());
      } else {
        text = delta->MarshalJSON();
      }
      if (text) {
        e.Add("raw_len", json::Value::Int(static_cast<int64_t>(text->size())));
        if (text->size() > kRecentDeltaPreviewBytes) {
          text->resize(kRecentDeltaPreviewBytes);
          *text += "...(truncated)";
        }
        e.Add("raw_preview", json::Value::String(std::move(*text)));
      } else {
        e.Add("marshal_err", json::Value::String(text.error().Message()));
      }
    }
    if (entries_.size() >= kRecentDeltaLimit) entries_.pop_front();
    entries_.push_back(std::move(e));
  }
  json::Value ToValue() const {
    json::Value list = json::Value::Array();
    for (const auto& e : entries_) list.Append(e);
    return list;
  }

 private:
  std::deque<json::Value> entries_;
};

std::string D(Clock::duration d) { return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d)); }

}  // namespace client_detail

ClientSeams& clientSeams() {
  static ClientSeams seams;
  return seams;
}

BaseClient::BaseClient(std::string apiKey, std::string model, std::shared_ptr<tokenizer::ITokenizer> tokenizer,
                       ClientDelegate* delegate)
    : ApiKey(std::move(apiKey)), Model(std::move(model)), Tokenizer(std::move(tokenizer)), delegate_(delegate) {}

std::unique_ptr<BaseClient> NewBaseClient(std::string apiKey, std::string model,
                                          std::shared_ptr<tokenizer::ITokenizer> tokenizer, ClientDelegate* delegate) {
  return std::make_unique<BaseClient>(std::move(apiKey), std::move(model), std::move(tokenizer), delegate);
}

Status BaseClient::ValidateSettings() const {
  if (Model.empty()) return Failf("model cannot be empty");
  if (delegate_ == nullptr) return Failf("llm client: no provider delegate");
  return delegate_->ValidateClientSpecificSettings();
}

Result<ProviderObjectRef> BaseClient::NewCompletionRequest(const LLMOptionOverride* o) {
  QUILLOMAR_TRY(ValidateSettings());
  return delegate_->BuildCompletionRequest(o);
}

bool BaseClient::retryByDelegate(const Error& err) {
  auto* r = dynamic_cast<StreamingErrorRetryDelegate*>(delegate_);
  return r != nullptr && r->ShouldRetryStreamingError(err);
}

Result<LLMEmbeddingResponse> BaseClient::GenerateEmbedding(const Context& ctx, const std::vector<std::string>& texts,
                                                           std::optional<bool> truncate,
                                                           const std::optional<std::string>& keepAlive,
                                                           const LLMOptionOverride* o) {
  QUILLOMAR_TRY(ValidateSettings());
  auto result = doWithRetries(ctx, kPhaseEmbedding, kMaxModelRetries, isRetryableTransientError,
                              [&] { return delegate_->MakeEmbeddingRequest(ctx, texts, truncate, keepAlive, o); });
  if (!result) logErrorChain("LLM embedding request failed", &result.error());
  return result;
}

Result<TurnResult> BaseClient::GenerateTextNonStreaming(const Context& ctx, std::string_view requestID,
                                                        const std::optional<std::string>& systemPrompt,
                                                        ProviderRawHistoryManager* history,
                                                        const LLMOptionOverride* o) {
  return nonStreamingTurn(ctx, requestID, systemPrompt, history, o, kMaxModelRetries, false);
}

Result<TurnResult> BaseClient::nonStreamingTurn(const Context& ctx, std::string_view requestID,
                                                const std::optional<std::string>& systemPrompt,
                                                ProviderRawHistoryManager* history, const LLMOptionOverride* o,
                                                int maxRetries, bool compactionMode) {
  QUILLOMAR_TRY(ValidateSettings());
  QUILLOMAR_TRY(maybeAutoCompact(ctx, systemPrompt, history, o));
  auto request = delegate_->BuildCompletionRequest(o);
  if (!request) return Fail(request.error());
  if (!*request) return Failf("llm client: nil completion request");
  QUILLOMAR_TRY(delegate_->ApplyHistoryToRequest(**request, systemPrompt, history, o));
  if (compactionMode) {
    if (auto* t = dynamic_cast<CompactionToolChoiceDelegate*>(delegate_)) t->DisableToolCallsForCompaction(**request);
  }
  client_detail::WriteRequestRecord("non_streaming", requestID, Model, systemPrompt, o, history, request->get());
  auto raw = doWithRetries(
      ctx, kPhaseCompletion, maxRetries,
      [this](const Error& err) { return isRetryableTransientError(err) || retryByDelegate(err); },
      [&] { return delegate_->CallGenerateTextNonStreaming(ctx, **request, o); });
  if (!raw) {
    logErrorChain("LLM non-streaming request failed", &raw.error());
    return Fail(raw.error());
  }
  client_detail::WriteResponseRecord("non_streaming", requestID, Model, raw->get());
  return recordAssistantTurn(requestID, *raw, history, false);
}

Result<TurnResult> BaseClient::GenerateTextStreaming(const Context& ctx, std::string_view requestID,
                                                     const std::optional<std::string>& systemPrompt,
                                                     ProviderRawHistoryManager* history, const LLMOptionOverride* o,
                                                     const OnRawStreamFunc& onRaw) {
  QUILLOMAR_TRY(ValidateSettings());
  QUILLOMAR_TRY(maybeAutoCompact(ctx, systemPrompt, history, o));

  // The state of this call alone; the delta handler and the retry rule run on this thread, one after the other.
  const bool debug = IsLLMDebugMode();
  std::optional<client_detail::RecentDeltas> recent;
  if (debug) recent.emplace();
  bool streamStarted = false;
  Clock::duration firstDeltaAfter{0};
  int attempts = 0;
  bool deltaSeen = false;
  bool substantiveSeen = false;
  const Clock::time_point prepareStart = clientSeams().now();

  auto* classifier = dynamic_cast<StreamingDeltaClassifier*>(delegate_);
  auto* retryDelegate = dynamic_cast<StreamingErrorRetryDelegate*>(delegate_);

  auto request = delegate_->BuildCompletionRequest(o);
  if (!request) return Fail(request.error());
  if (!*request) return Failf("llm client: nil completion request");
  const Clock::time_point built = clientSeams().now();
  QUILLOMAR_TRY(delegate_->ApplyHistoryToRequest(**request, systemPrompt, history, o));
  const Clock::time_point applied = clientSeams().now();
  const Clock::duration totalPrepare = applied - prepareStart;
  textlog::Printf("LLM streaming request prepared request_id=%s model=%s build=%s apply_history=%s total_prepare=%s",
                  requestID, Model, client_detail::D(built - prepareStart), client_detail::D(applied - built),
                  client_detail::D(totalPrepare));
  client_detail::WriteRequestRecord("streaming", requestID, Model, systemPrompt, o, history, request->get());

  const RawDeltaHandler onDelta = [&](const ProviderObject* delta) {
    deltaSeen = true;
    if (!streamStarted) {
      firstDeltaAfter = clientSeams().now() - prepareStart;
      textlog::Printf("LLM streaming first delta request_id=%s model=%s after=%s", requestID, Model,
                      client_detail::D(firstDeltaAfter));
      streamStarted = true;
    }
    if (!substantiveSeen && (classifier == nullptr || classifier->IsSubstantiveStreamingDelta(delta))) {
      substantiveSeen = true;
    }
    if (recent) recent->Add(delta);
    if (onRaw) onRaw(delta);
  };

  const Clock::time_point waitStart = clientSeams().now();
  auto raw = doWithRetries(
      ctx, kPhaseCompletionStreaming, kMaxModelRetries,
      [&](const Error& err) {
        // Partial output already reached the caller: starting over would show it twice.
        if (substantiveSeen) return false;
        if (isRetryableTransientError(err)) return true;
        return retryDelegate != nullptr && retryDelegate->ShouldRetryStreamingError(err);
      },
      [&]() -> Result<ProviderObjectRef> {
        if (attempts > 0 && deltaSeen && onRaw) {
          static const StreamAttemptRestart kRestart;
          onRaw(&kRestart);
        }
        ++attempts;
        deltaSeen = false;
        substantiveSeen = false;
        return delegate_->CallGenerateTextStreaming(ctx, **request, o, onDelta);
      });
  const Clock::duration streamWait = clientSeams().now() - waitStart;
  if (!raw) {
    const Error& err = raw.error();
    textlog::Printf(
        "LLM streaming request failed request_id=%s model=%s prepare=%s stream_wait=%s stream_started=%t "
        "first_delta_after=%s err=%v",
        requestID, Model, client_detail::D(totalPrepare), client_detail::D(streamWait), streamStarted,
        client_detail::D(firstDeltaAfter), err);
    if (debug) {
      json::Value r = json::Value::Object();
      r.Add("type", json::Value::String("llm_streaming_error"));
      r.Add("ts", json::Value::String(llmDebugTimestamp()));
      r.Add("request_id", json::Value::String(std::string(requestID)));
      r.Add("model", json::Value::String(Model));
      r.Add("delegate_type", json::Value::String(client_detail::TypeNameOf(typeid(*delegate_))));
      r.Add("stream_started", json::Value::Bool(streamStarted));
      const auto ctxErr = ctx.Err();
      r.Add("ctx_done", json::Value::Bool(ctxErr.has_value()));
      r.Add("ctx_err", json::Value::String(ctxErr ? ctxErr->Message() : std::string()));
      json::Value chain = json::Value::Array();
      for (auto& line : ErrorChain(err)) chain.Append(json::Value::String(std::move(line)));
      r.Add("error_chain", std::move(chain));
      r.Add("recent_raw_deltas", recent->ToValue());
      writeLLMDebugLog(r);
    }
    logErrorChain("LLM streaming request failed", &err);
    return Fail(err);
  }
  textlog::Printf(
      "LLM streaming request completed request_id=%s model=%s prepare=%s stream_wait=%s stream_started=%t "
      "first_delta_after=%s",
      requestID, Model, client_detail::D(totalPrepare), client_detail::D(streamWait), streamStarted,
      client_detail::D(firstDeltaAfter));
  client_detail::WriteResponseRecord("streaming", requestID, Model, raw->get());
  return recordAssistantTurn(requestID, *raw, history, true);
}

Result<TurnResult> BaseClient::recordAssistantTurn(std::string_view requestID, const ProviderObjectRef& raw,
                                                   const ProviderRawHistoryManager* history, bool streaming) {
  auto parsed = delegate_->ParseRawResponse(raw);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return Fail(errNilRawResponse());
  int64_t start = 0;
  RawHistoryRef next;
  if (history != nullptr) {
    start = static_cast<int64_t>(history->Len());
    next = history->DeepCopy();
  } else {
    next = NewProviderRawHistoryManager();
  }
  QUILLOMAR_TRY(delegate_->AppendAssistantToHistoryFromRawResponse(*next, **parsed));
  if (!TrimSpace(requestID).empty()) {
    std::string usage;
    auto extracted = delegate_->ExtractUsageFromRawResponse((*parsed)->RawResponse.get());
    if (extracted) {
      usage = std::move(*extracted);
    } else {
      textlog::Printf(streaming ? "LLM streaming request: failed to extract raw usage (request_id=%s): %s: %v"
                                : "LLM non-streaming request: failed to extract raw usage (request_id=%s): %s: %v",
                      requestID, ErrorTypeName(extracted.error()), extracted.error());
    }
    const int64_t end = static_cast<int64_t>(next->Len()) - 1;
    std::optional<int64_t> startNumber, endNumber;
    if (start >= 0 && end >= start) {
      startNumber = start;
      endNumber = end;
    }
    next->AddCompletion(requestID, usage, startNumber, endNumber);
  }
  return TurnResult{std::move(*parsed), std::move(next)};
}

}  // namespace quillomar::llmclient
