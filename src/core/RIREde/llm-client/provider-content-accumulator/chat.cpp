#include "core/RIREde/llm-client/provider-content-accumulator/chat.h"

#include <utility>

#include "core/base/utf8.h"

namespace quillomar::accumulator {

namespace chat_detail {

bool ChatBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Appends a streamed text or keeps the latest non-text value of "thinking" / "reasoning".
void TakeThinking(const std::optional<json::Value>& v, std::string& text, bool& sawText,
                  std::optional<json::Value>& value) {
  if (!v || v->IsNull()) return;
  if (v->IsString()) {
    if (v->Text().empty()) return;
    text += v->Text();
    sawText = true;
    return;
  }
  value = *v;
}

}  // namespace chat_detail

using namespace chat_detail;

json::Value mergeStreamValue(json::Value x, const json::Value& y) {
  if (x.IsArray() && y.IsArray()) {
    for (const json::Value& e : y.Items()) x.Append(e);
    return x;
  }
  if (x.IsString() && y.IsString()) return json::Value::String(x.Text() + y.Text());
  if (x.IsObject() && y.IsObject()) {
    for (const json::Member& m : y.Members()) {
      json::Value* have = x.Find(m.key);
      if (have) {
        *have = mergeStreamValue(std::move(*have), m.value);
      } else {
        x.Add(m.key, m.value);
      }
    }
    return x;
  }
  return y;
}

std::string mergeStreamJSONValue(std::string_view existing, std::string_view incoming) {
  if (existing.empty()) return std::string(incoming);
  auto e = json::Parse(existing);
  auto n = json::Parse(incoming);
  if (!e || !n) return std::string(incoming);
  auto out = json::Write(mergeStreamValue(std::move(*e), *n), json::kCanonical);
  if (!out) return std::string(incoming);
  return std::move(*out);
}

// ---- Ollama ----

std::optional<json::Value> mergeOllamaToolArguments(const std::optional<json::Value>& a,
                                                    const std::optional<json::Value>& b) {
  if (!a) return b;
  if (!b) return b;
  if (a->IsString() && b->IsString()) {
    const std::string& as = a->Text();
    const std::string& bs = b->Text();
    if (bs.rfind(as, 0) == 0) return b;
    if (as.size() >= bs.size() && as.compare(as.size() - bs.size(), bs.size(), bs) == 0) return a;
    return json::Value::String(as + bs);
  }
  if (a->IsObject() && b->IsObject()) {
    json::Value merged = *a;
    for (const json::Member& m : b->Members()) merged.Set(m.key, m.value);
    return merged;
  }
  return b;
}

void mergeOllamaToolCalls(std::vector<ollama::OllamaToolCall>& into, const std::vector<ollama::OllamaToolCall>& in) {
  for (const ollama::OllamaToolCall& call : in) {
    std::string_view id = TrimSpace(call.ID);
    ollama::OllamaToolCall* match = nullptr;
    if (!id.empty()) {
      for (ollama::OllamaToolCall& have : into) {
        if (TrimSpace(have.ID) == id) {
          match = &have;
          break;
        }
      }
    }
    if (!match) {
      into.push_back(call);
      continue;
    }
    if (!ChatBlank(call.ID)) match->ID = call.ID;
    if (!ChatBlank(call.Type)) match->Type = call.Type;
    if (!ChatBlank(call.Function.Name)) match->Function.Name = call.Function.Name;
    if (call.Function.Arguments) {
      match->Function.Arguments = mergeOllamaToolArguments(match->Function.Arguments, call.Function.Arguments);
    }
  }
}

void OllamaChatContentAccumulator::HandleRawDelta(const ollama::OllamaCompletionResponse& chunk) {
  lastChunk_ = chunk;
  haveLastChunk_ = true;
  started_ = true;
  if (!chunk.Message) return;
  const ollama::OllamaCompletionMessage& m = *chunk.Message;
  if (!ChatBlank(m.Role)) lastRole_ = m.Role;
  contentText_ += m.Content;
  TakeThinking(m.Thinking, thinkingText_, sawThinkingText_, thinkingValue_);
  TakeThinking(m.Reasoning, reasoningText_, sawReasoningText_, reasoningValue_);
  if (!m.ToolCalls.empty()) mergeOllamaToolCalls(toolCalls_, m.ToolCalls);
  for (const auto& [name, raw] : m.ExtraFields) {
    auto it = extraFields_.find(name);
    extraFields_[name] = mergeStreamJSONValue(it == extraFields_.end() ? std::string_view() : it->second, raw);
  }
}

std::optional<ollama::OllamaCompletionResponse> OllamaChatContentAccumulator::FinalizeCompletionResponse() const {
  if (!started_ || !haveLastChunk_) return std::nullopt;
  ollama::OllamaCompletionResponse r;
  ollama::OllamaCompletionMessage m;
  std::string role(TrimSpace(lastRole_));
  m.Role = role.empty() ? "assistant" : role;
  m.Content = contentText_;
  m.ToolCalls = toolCalls_;
  m.ExtraFields = extraFields_;
  if (sawThinkingText_) {
    m.Thinking = json::Value::String(thinkingText_);
  } else {
    m.Thinking = thinkingValue_;
  }
  if (sawReasoningText_) {
    m.Reasoning = json::Value::String(reasoningText_);
  } else {
    m.Reasoning = reasoningValue_;
  }
  r.Message = std::move(m);
  r.Model = lastChunk_.Model;
  r.CreatedAt = lastChunk_.CreatedAt;
  r.Done = lastChunk_.Done;
  r.DoneReason = lastChunk_.DoneReason;
  r.TotalDuration = lastChunk_.TotalDuration;
  r.LoadDuration = lastChunk_.LoadDuration;
  r.PromptEvalCount = lastChunk_.PromptEvalCount;
  r.PromptEvalDuration = lastChunk_.PromptEvalDuration;
  r.EvalCount = lastChunk_.EvalCount;
  r.EvalDuration = lastChunk_.EvalDuration;
  return r;
}

// ---- OpenAI Chat Completions ----

void OpenAIChatContentAccumulator::captureMessageExtraFields(const openaiapi::ChatCompletionChunk& chunk) {
  for (const openaiapi::ChatChunkChoice& choice : chunk.choices) {
    if (choice.rawDelta.empty()) continue;
    auto delta = json::Parse(choice.rawDelta);
    if (!delta || !delta->IsObject()) continue;
    for (const json::Member& m : delta->Members()) {
      if (m.key == "role" || m.key == "content" || m.key == "refusal" || m.key == "function_call" ||
          m.key == "tool_calls" || m.value.IsNull()) {
        continue;
      }
      auto raw = json::Write(m.value, json::kPlain);
      if (!raw) continue;
      std::map<std::string, std::string>& fields = extraFieldsByChoice_[choice.index];
      auto it = fields.find(m.key);
      fields[m.key] = mergeStreamJSONValue(it == fields.end() ? std::string_view() : it->second, *raw);
    }
  }
}

Status OpenAIChatContentAccumulator::HandleRawDelta(const openaiapi::ChatCompletionChunk& chunk) {
  started_ = true;
  captureMessageExtraFields(chunk);
  if (!acc_.AddChunk(chunk)) return Fail(Error("openai: stream accumulator rejected chunk"));
  return Ok();
}

std::optional<openaiapi::ChatCompletion> OpenAIChatContentAccumulator::FinalizeChatCompletion() const {
  if (!started_) return std::nullopt;
  return acc_.Completion();
}

std::optional<std::map<std::string, std::string>> OpenAIChatContentAccumulator::MessageExtraFields(
    int64_t choiceIndex) const {
  auto it = extraFieldsByChoice_.find(choiceIndex);
  if (it == extraFieldsByChoice_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace quillomar::accumulator
