#include "core/DefinitionCoreLib/llmpolicy.h"

namespace quillomar::definitioncore {

void ToJSON(json::Writer& w, const LLMExecutionPolicy& p) {
  w.BeginObject();
  w.Field("maxCallsPerExecution", p.MaxCallsPerExecution);
  w.Field("maxBatchItems", p.MaxBatchItems);
  w.Field("maxInputBytes", p.MaxInputBytes);
  w.Field("maxOutputTokens", p.MaxOutputTokens);
  w.Field("responseSchema", json::SortedMembers{p.ResponseSchema});
  w.EndObject();
}

Status FromJSON(const json::Value& v, LLMExecutionPolicy& p, const json::DecodeOptions& options) {
  QUILLOMAR_TRY(json::ObjectReader(v, options)
                    .Field("maxCallsPerExecution", &p.MaxCallsPerExecution)
                    .Field("maxBatchItems", &p.MaxBatchItems)
                    .Field("maxInputBytes", &p.MaxInputBytes)
                    .Field("maxOutputTokens", &p.MaxOutputTokens)
                    .Field("responseSchema", &p.ResponseSchema)
                    .Finish());
  if (!p.ResponseSchema.IsNull() && !p.ResponseSchema.IsObject()) {
    return Fail(Errorf("responseSchema: cannot decode %s into object", p.ResponseSchema.KindName()));
  }
  return Ok();
}

Status ValidateLLMExecutionPolicyLimits(const LLMExecutionPolicy* policy) {
  if (policy == nullptr) return Fail(Error("llmPolicy is required"));
  if (policy->MaxCallsPerExecution < 1) return Fail(Error("llmPolicy.maxCallsPerExecution must be at least 1"));
  if (policy->MaxBatchItems < 1) return Fail(Error("llmPolicy.maxBatchItems must be at least 1"));
  if (policy->MaxInputBytes < 1 || policy->MaxInputBytes > kMaxLLMInputBytes) {
    return Fail(Errorf("llmPolicy.maxInputBytes must be between 1 and %d", kMaxLLMInputBytes));
  }
  if (policy->MaxOutputTokens < 1 || policy->MaxOutputTokens > kMaxLLMOutputTokens) {
    return Fail(Errorf("llmPolicy.maxOutputTokens must be between 1 and %d", kMaxLLMOutputTokens));
  }
  return Ok();
}

Status ValidateLLMExecutionPolicyLimits(const std::optional<LLMExecutionPolicy>& policy) {
  return ValidateLLMExecutionPolicyLimits(policy ? &*policy : nullptr);
}

}  // namespace quillomar::definitioncore
