// The bounds on the language-model calls of a definition that may call a model while it runs (a model-calling
// Action or runtime of an App, a Parser that extracts with a model, a tool of the definition runtime).
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::definitioncore {

// The largest input of one model call, in bytes (1 MiB), and the largest output, in tokens.
inline constexpr int64_t kMaxLLMInputBytes = 1048576;
inline constexpr int64_t kMaxLLMOutputTokens = 16384;

// Carried by records under the key "llmPolicy", as an optional member.
struct LLMExecutionPolicy {
  int64_t MaxCallsPerExecution = 0;  // "maxCallsPerExecution": model calls allowed in one execution
  int64_t MaxBatchItems = 0;         // "maxBatchItems": items allowed in one batched call
  int64_t MaxInputBytes = 0;         // "maxInputBytes": bytes of input allowed in one call
  int64_t MaxOutputTokens = 0;       // "maxOutputTokens": output tokens allowed in one call
  json::Value ResponseSchema;        // "responseSchema": the JSON Schema answers must follow (an object, or null)

  friend bool operator==(const LLMExecutionPolicy&, const LLMExecutionPolicy&) = default;
};

// The keys in field order; responseSchema's members sorted by key (it is a free-form map).
void ToJSON(json::Writer& w, const LLMExecutionPolicy& p);
// Refuses undeclared members, and a responseSchema that is neither an object nor null.
Status FromJSON(const json::Value& v, LLMExecutionPolicy& p, const json::DecodeOptions& options);

// The one check of a policy's bounds, run before a definition that carries one is accepted or run. The first failure
// of, in order: "llmPolicy is required"; "llmPolicy.maxCallsPerExecution must be at least 1";
// "llmPolicy.maxBatchItems must be at least 1"; "llmPolicy.maxInputBytes must be between 1 and 1048576";
// "llmPolicy.maxOutputTokens must be between 1 and 16384". The response schema is not examined.
Status ValidateLLMExecutionPolicyLimits(const LLMExecutionPolicy* policy);
Status ValidateLLMExecutionPolicyLimits(const std::optional<LLMExecutionPolicy>& policy);

}  // namespace quillomar::definitioncore
