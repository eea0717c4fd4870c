#include "core/RIREde/llm-client/common/tools.h"

namespace quillomar::llmclient {

void ToJSON(json::Writer& w, const LLMProperty& p) {
  w.BeginObject();
  w.FieldOmitEmpty("type", p.Type);
  w.Field("description", p.Description);
  w.FieldOmitEmpty("properties", p.Properties);
  w.FieldOmitEmpty("required", p.Required);
  w.FieldOmitEmpty("enum", p.Enum);
  w.FieldOmitEmpty("items", p.Items);
  w.FieldOmitEmpty("anyOf", p.AnyOf);
  w.FieldOmitEmpty("additionalProperties", p.AdditionalProperties);
  w.EndObject();
}

void ToJSON(json::Writer& w, const LLMFunctionParams& p) {
  w.BeginObject();
  w.Field("type", p.Type);
  w.Field("properties", p.Properties);
  w.FieldOmitEmpty("required", p.Required);
  w.Field("visible", p.Visible);
  w.Field("additionalProperties", p.AdditionalProperties);
  w.EndObject();
}

void ToJSON(json::Writer& w, const LLMFreeformTool& t) {
  w.BeginObject();
  w.Field("formatType", t.FormatType);
  w.FieldOmitEmpty("syntax", t.Syntax);
  w.FieldOmitEmpty("definition", t.Definition);
  w.EndObject();
}

void ToJSON(json::Writer& w, const LLMFunction& f) {
  w.BeginObject();
  w.Field("name", f.Name);
  w.Field("description", f.Description);
  w.Field("parameters", f.Parameters);
  w.FieldOmitEmpty("strict", f.Strict);
  w.FieldOmitEmpty("freeform", f.Freeform);
  w.EndObject();
}

void ToJSON(json::Writer& w, const JSONSchemaParams& p) {
  w.BeginObject();
  w.Field("type", p.Type);
  w.Field("properties", p.Properties);
  w.FieldOmitEmpty("required", p.Required);
  w.Field("additionalProperties", p.AdditionalProperties);
  w.EndObject();
}

void ToJSON(json::Writer& w, const OpenAIFunctionSchema& s) {
  w.BeginObject();
  w.Field("name", s.Name);
  w.FieldOmitEmpty("description", s.Description);
  w.Field("parameters", s.Parameters);
  w.EndObject();
}

void ToJSON(json::Writer& w, const OpenAITool& t) {
  w.BeginObject();
  w.Field("type", t.Type);
  w.Field("function", t.Function);
  w.EndObject();
}

Status FromJSON(const json::Value& v, LLMProperty& p, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("type", &p.Type)
      .Field("description", &p.Description)
      .Field("properties", &p.Properties)
      .Field("required", &p.Required)
      .Field("enum", &p.Enum)
      .Field("items", &p.Items)
      .Field("anyOf", &p.AnyOf)
      .Field("additionalProperties", &p.AdditionalProperties)
      .Finish();
}

Status FromJSON(const json::Value& v, LLMFunctionParams& p, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("type", &p.Type)
      .Field("properties", &p.Properties)
      .Field("required", &p.Required)
      .Field("visible", &p.Visible)
      .Field("additionalProperties", &p.AdditionalProperties)
      .Finish();
}

Status FromJSON(const json::Value& v, LLMFreeformTool& t, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("formatType", &t.FormatType)
      .Field("syntax", &t.Syntax)
      .Field("definition", &t.Definition)
      .Finish();
}

Status FromJSON(const json::Value& v, LLMFunction& f, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("name", &f.Name)
      .Field("description", &f.Description)
      .Field("parameters", &f.Parameters)
      .Field("strict", &f.Strict)
      .Field("freeform", &f.Freeform)
      .Finish();
}

JSONSchemaParams ToJSONSchemaParams(const LLMFunctionParams& params) {
  JSONSchemaParams out;
  out.Type = params.Type;
  if (params.Properties) out.Properties = *params.Properties;
  out.Required = params.Required;
  out.AdditionalProperties = params.AdditionalProperties;
  return out;
}

Result<json::Value> ToJSONSchemaMap(const LLMFunctionParams& params) {
  auto text = json::Marshal(ToJSONSchemaParams(params));
  if (!text) return Fail(text.error());
  return json::Parse(*text);
}

std::vector<OpenAITool> ToOpenAITools(const std::vector<LLMFunctionRef>& functions) {
  std::vector<OpenAITool> out;
  out.reserve(functions.size());
  for (const auto& f : functions) {
    if (!f) continue;
    out.push_back(OpenAITool{"function", OpenAIFunctionSchema{f->Name, f->Description, ToJSONSchemaParams(f->Parameters)}});
  }
  return out;
}

}  // namespace quillomar::llmclient
