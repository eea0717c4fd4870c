#include "core/RIREde/llm-client/Ollama/llm-client-mode/ollama.h"

#include <utility>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar::ollama {

namespace ollama_detail {

void WriteToolCalls(json::Writer& w, const std::vector<OllamaToolCall>& calls) {
  if (calls.empty()) return;
  w.Field("tool_calls", calls);
}

void WriteAnyOmitAbsent(json::Writer& w, std::string_view key, const std::optional<json::Value>& v) {
  if (v) w.Field(key, *v);
}

void WriteOwn(json::Writer& w, const OllamaChatMessage& m) {
  w.BeginObject();
  w.Field("role", m.Role);
  w.Field("content", m.Content);
  w.FieldOmitEmpty("images", m.Base64EncodedImages);
  w.FieldOmitEmpty("image_refs", m.ImageRefs);
  WriteToolCalls(w, m.ToolCalls);
  w.FieldOmitEmpty("tool_call_id", m.ToolCallID);
  WriteAnyOmitAbsent(w, "thinking", m.Thinking);
  WriteAnyOmitAbsent(w, "reasoning", m.Reasoning);
  w.EndObject();
}

void WriteOwn(json::Writer& w, const OllamaCompletionMessage& m) {
  w.BeginObject();
  w.Field("role", m.Role);
  w.Field("content", m.Content);
  WriteToolCalls(w, m.ToolCalls);
  WriteAnyOmitAbsent(w, "thinking", m.Thinking);
  WriteAnyOmitAbsent(w, "reasoning", m.Reasoning);
  w.EndObject();
}

// The record's own members with the extras added under names the record does not use, top level in name order.
template <class M>
Result<std::string> MarshalWithExtras(const M& m) {
  std::string own;
  json::Writer w(own, json::kCompact);
  WriteOwn(w, m);
  QUILLOMAR_TRY(w.Finish());
  if (m.ExtraFields.empty()) return own;
  auto table = json::Parse(own);
  if (!table) return Fail(table.error());
  for (const auto& [name, raw] : m.ExtraFields) {
    if (table->Find(name)) continue;
    auto value = json::Parse(raw);
    if (!value) return Fail(Errorf("ollama message extra member %q: %w", name, value.error()));
    table->Add(name, std::move(*value));
  }
  return json::WriteTopLevelSorted(*table, json::kCompact);
}

template <class M>
void WriteMessage(json::Writer& w, const M& m) {
  if (m.ExtraFields.empty()) {
    WriteOwn(w, m);
    return;
  }
  auto text = MarshalWithExtras(m);
  if (!text) {
    w.Fail(text.error());
    return;
  }
  auto value = json::Parse(*text);
  if (!value) {
    w.Fail(value.error());
    return;
  }
  w.WriteValue(*value);
}

Status DecodeAny(const json::Value& v, std::optional<json::Value>& out) {
  if (v.IsNull()) {
    out.reset();
  } else {
    out = v;
  }
  return Ok();
}

Status AtKey(Status st, std::string_view key) {
  if (st) return st;
  return Fail(Errorf("%s: %w", key, st.error()));
}

// The members only a chat message models; false for any other member.
bool DecodeChatOnly(const json::Member& mem, OllamaChatMessage& m, const json::DecodeOptions& o, Status& st) {
  if (mem.key == "images") {
    st = AtKey(json::Decode(mem.value, m.Base64EncodedImages, o), mem.key);
  } else if (mem.key == "image_refs") {
    st = AtKey(json::Decode(mem.value, m.ImageRefs, o), mem.key);
  } else if (mem.key == "tool_call_id") {
    st = AtKey(json::Decode(mem.value, m.ToolCallID, o), mem.key);
  } else {
    return false;
  }
  return true;
}
bool DecodeChatOnly(const json::Member&, OllamaCompletionMessage&, const json::DecodeOptions&, Status&) {
  return false;
}

// Reads the modelled members; every other member goes to extras as its JSON text.
template <class M>
Status DecodeMessage(const json::Value& v, M& m, const json::DecodeOptions& o) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Fail(Errorf("cannot decode JSON %s into an Ollama message: %w", v.KindName(), json::ErrType()));
  m.ExtraFields.clear();
  for (const json::Member& mem : v.Members()) {
    const std::string& k = mem.key;
    if (k == "role") {
      QUILLOMAR_TRY(AtKey(json::Decode(mem.value, m.Role, o), k));
    } else if (k == "content") {
      QUILLOMAR_TRY(AtKey(json::Decode(mem.value, m.Content, o), k));
    } else if (k == "tool_calls") {
      QUILLOMAR_TRY(AtKey(json::Decode(mem.value, m.ToolCalls, o), k));
    } else if (k == "thinking") {
      QUILLOMAR_TRY(DecodeAny(mem.value, m.Thinking));
    } else if (k == "reasoning") {
      QUILLOMAR_TRY(DecodeAny(mem.value, m.Reasoning));
    } else if (Status st = Ok(); DecodeChatOnly(mem, m, o, st)) {
      QUILLOMAR_TRY(st);
    } else {
      auto raw = json::Write(mem.value, json::kPlain);
      if (!raw) return Fail(raw.error());
      m.ExtraFields[k] = std::move(*raw);
    }
  }
  return Ok();
}

}  // namespace ollama_detail

using namespace ollama_detail;

// ---- messages ----

Result<std::string> OllamaChatMessage::MarshalJSON() const { return MarshalWithExtras(*this); }
Result<std::string> OllamaCompletionMessage::MarshalJSON() const { return MarshalWithExtras(*this); }

Status OllamaChatMessage::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  *this = OllamaChatMessage{};
  return FromJSON(*v, *this, {});
}

Status OllamaCompletionMessage::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  *this = OllamaCompletionMessage{};
  return FromJSON(*v, *this, {});
}

std::string anyToStringBestEffort(const std::optional<json::Value>& v) {
  if (!v) return {};
  if (v->IsString()) return v->Text();
  auto text = json::Write(*v, json::kCompact);
  return text ? *text : std::string();
}

std::string OllamaCompletionMessage::ThinkingSummaryText() const {
  std::string text = anyToStringBestEffort(Thinking);
  if (text.empty()) text = anyToStringBestEffort(Reasoning);
  return text;
}

std::string ThinkingSummaryText(const OllamaCompletionMessage* m) { return m ? m->ThinkingSummaryText() : std::string(); }

// ---- requests ----

void OllamaCompletionRequest::ApplyFromLLMOptionOverride(const llmclient::LLMOptionOverride* o) {
  if (!o) return;
  if (o->ThinkingEnabled && !*o->ThinkingEnabled) {
    Think = json::Value::Bool(false);
  } else if (o->ThinkingStrength && !o->ThinkingStrength->empty()) {
    std::string strength = unicode::ToLower(TrimSpace(*o->ThinkingStrength));
    if (strength == "low" || strength == "medium" || strength == "high") Think = json::Value::String(strength);
  } else if (o->ThinkingEnabled) {
    Think = json::Value::Bool(true);
  }
  if (o->JsonMode && *o->JsonMode) Format = "json";
  std::optional<int64_t> limit = o->NumPredict;
  if (o->MaxTokenCap && *o->MaxTokenCap > 0 && (!limit || *o->MaxTokenCap < *limit)) limit = *o->MaxTokenCap;
  if (!o->Temperature && !o->TopK && !o->TopP && !o->Seed && !limit && !o->ContextLength && !o->RopeFrequency &&
      !o->RepeatPenalty) {
    return;
  }
  if (!Options) Options.emplace();
  if (o->Temperature) Options->Temperature = *o->Temperature;
  if (o->TopK) Options->TopK = *o->TopK;
  if (o->TopP) Options->TopP = *o->TopP;
  if (o->Seed) Options->Seed = *o->Seed;
  if (limit) Options->NumPredict = *limit;
  if (o->ContextLength) Options->ContextLength = *o->ContextLength;
  if (o->RopeFrequency) Options->RopeFrequency = *o->RopeFrequency;
  if (o->RepeatPenalty) Options->RepeatPenalty = *o->RepeatPenalty;
}

Status OllamaCompletionRequest::AddToolUsage(const std::vector<llmclient::LLMFunctionRef>& tools) {
  if (tools.empty()) return Ok();
  auto text = json::Marshal(llmclient::ToOpenAITools(tools));
  if (!text) return Fail(text.error());
  auto value = json::Parse(*text);
  if (!value) return Fail(value.error());
  Tools = std::move(*value);
  return Ok();
}

Result<std::string> OllamaCompletionRequest::ConvertToString() const { return json::Marshal(*this); }

void EmbeddingRequest::ApplyFromLLMOptionOverride(const llmclient::LLMOptionOverride* o) {
  if (!o) return;
  if (!Options) Options.emplace();
  if (o->Temperature) Options->Temperature = *o->Temperature;
  if (o->TopK) Options->TopK = *o->TopK;
  if (o->TopP) Options->TopP = *o->TopP;
  if (o->Seed) Options->Seed = *o->Seed;
  if (o->NumPredict) Options->NumPredict = *o->NumPredict;
}

Result<std::string> EmbeddingRequest::ConvertToString() const { return json::Marshal(*this); }

llmclient::LLMEmbeddingResponse EmbeddingResponse::ToLLMEmbeddingResponse() const {
  llmclient::LLMEmbeddingResponse r;
  r.Embeddings = Embeddings;
  return r;
}

Result<OllamaCompletionResponse> DecodeOllamaCompletionResponse(std::string_view text) {
  OllamaCompletionResponse r;
  json::DecodeOptions o;
  o.allowUnknownFields = true;
  QUILLOMAR_TRY(json::Unmarshal(text, r, o));
  return r;
}

// ---- JSON forms ----

void ToJSON(json::Writer& w, const OllamaToolCall& c) {
  w.BeginObject();
  w.FieldOmitEmpty("id", c.ID);
  w.Field("type", c.Type);
  w.Key("function");
  w.BeginObject();
  w.Field("name", c.Function.Name);
  w.Field("arguments", c.Function.Arguments ? *c.Function.Arguments : json::Value());
  w.EndObject();
  w.EndObject();
}

void ToJSON(json::Writer& w, const OllamaChatMessage& m) { WriteMessage(w, m); }
void ToJSON(json::Writer& w, const OllamaCompletionMessage& m) { WriteMessage(w, m); }

void ToJSON(json::Writer& w, const OllamaCompletionAdditionalOptions& o) {
  w.BeginObject();
  w.FieldOmitEmpty("temperature", o.Temperature);
  w.FieldOmitEmpty("top_k", o.TopK);
  w.FieldOmitEmpty("top_p", o.TopP);
  w.FieldOmitEmpty("seed", o.Seed);
  w.FieldOmitEmpty("stop", o.Stop);
  w.FieldOmitEmpty("num_predict", o.NumPredict);
  w.FieldOmitEmpty("num_ctx", o.ContextLength);
  w.FieldOmitEmpty("rope_frequency_base", o.RopeFrequency);
  w.FieldOmitEmpty("repeat_penalty", o.RepeatPenalty);
  w.EndObject();
}

void ToJSON(json::Writer& w, const OllamaCompletionRequest& r) {
  w.BeginObject();
  w.Field("model", r.Model);
  w.Field("messages", r.Messages);
  w.Field("tools", r.Tools);
  if (r.Think) w.Field("think", *r.Think);
  w.Field("stream", r.Stream);
  w.FieldOmitEmpty("format", r.Format);
  w.FieldOmitEmpty("keep_alive", r.KeepAlive);
  if (r.Options) w.Field("options", *r.Options);
  w.EndObject();
}

void ToJSON(json::Writer& w, const OllamaCompletionResponse& r) {
  w.BeginObject();
  w.Field("model", r.Model);
  w.Field("created_at", r.CreatedAt);
  if (r.Message) w.Field("message", *r.Message);
  w.Field("done", r.Done);
  w.FieldOmitEmpty("done_reason", r.DoneReason);
  w.FieldOmitEmpty("error", r.Error);
  w.FieldOmitEmpty("total_duration", r.TotalDuration);
  w.FieldOmitEmpty("load_duration", r.LoadDuration);
  w.FieldOmitEmpty("prompt_eval_count", r.PromptEvalCount);
  w.FieldOmitEmpty("prompt_eval_duration", r.PromptEvalDuration);
  w.FieldOmitEmpty("eval_count", r.EvalCount);
  w.FieldOmitEmpty("eval_duration", r.EvalDuration);
  w.EndObject();
}

void ToJSON(json::Writer& w, const EmbeddingAdditionalOptions& o) {
  w.BeginObject();
  w.FieldOmitEmpty("temperature", o.Temperature);
  w.FieldOmitEmpty("top_k", o.TopK);
  w.FieldOmitEmpty("top_p", o.TopP);
  w.FieldOmitEmpty("seed", o.Seed);
  w.FieldOmitEmpty("stop", o.Stop);
  w.FieldOmitEmpty("num_predict", o.NumPredict);
  w.EndObject();
}

void ToJSON(json::Writer& w, const EmbeddingRequest& r) {
  w.BeginObject();
  w.Field("model", r.Model);
  w.Field("input", r.Input);
  w.FieldOmitEmpty("truncate", r.Truncate);
  w.FieldOmitEmpty("keep_alive", r.KeepAlive);
  if (r.Options) w.Field("options", *r.Options);
  w.EndObject();
}

void ToJSON(json::Writer& w, const EmbeddingResponse& r) {
  w.BeginObject();
  w.Field("model", r.Model);
  w.Field("embeddings", r.Embeddings);
  w.FieldOmitEmpty("total_duration", r.TotalDuration);
  w.FieldOmitEmpty("load_duration", r.LoadDuration);
  w.FieldOmitEmpty("prompt_eval_count", r.PromptEvalCount);
  w.EndObject();
}

Status FromJSON(const json::Value& v, OllamaToolCall& c, const json::DecodeOptions& o) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Fail(Errorf("cannot decode JSON %s into a tool call: %w", v.KindName(), json::ErrType()));
  for (const json::Member& m : v.Members()) {
    if (m.key == "id") {
      QUILLOMAR_TRY(AtKey(json::Decode(m.value, c.ID, o), m.key));
    } else if (m.key == "type") {
      QUILLOMAR_TRY(AtKey(json::Decode(m.value, c.Type, o), m.key));
    } else if (m.key == "function" && m.value.IsObject()) {
      for (const json::Member& f : m.value.Members()) {
        if (f.key == "name") {
          QUILLOMAR_TRY(AtKey(json::Decode(f.value, c.Function.Name, o), "function.name"));
        } else if (f.key == "arguments") {
          QUILLOMAR_TRY(DecodeAny(f.value, c.Function.Arguments));
        }
      }
    }
  }
  return Ok();
}

Status FromJSON(const json::Value& v, OllamaChatMessage& m, const json::DecodeOptions& o) {
  return DecodeMessage(v, m, o);
}

Status FromJSON(const json::Value& v, OllamaCompletionMessage& m, const json::DecodeOptions& o) {
  return DecodeMessage(v, m, o);
}

Status FromJSON(const json::Value& v, OllamaCompletionResponse& r, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("model", &r.Model)
      .Field("created_at", &r.CreatedAt)
      .Field("message", &r.Message)
      .Field("done", &r.Done)
      .Field("done_reason", &r.DoneReason)
      .Field("error", &r.Error)
      .Field("total_duration", &r.TotalDuration)
      .Field("load_duration", &r.LoadDuration)
      .Field("prompt_eval_count", &r.PromptEvalCount)
      .Field("prompt_eval_duration", &r.PromptEvalDuration)
      .Field("eval_count", &r.EvalCount)
      .Field("eval_duration", &r.EvalDuration)
      .Finish();
}

Status FromJSON(const json::Value& v, EmbeddingResponse& r, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("model", &r.Model)
      .Field("embeddings", &r.Embeddings)
      .Field("total_duration", &r.TotalDuration)
      .Field("load_duration", &r.LoadDuration)
      .Field("prompt_eval_count", &r.PromptEvalCount)
      .Finish();
}

}  // namespace quillomar::ollama
