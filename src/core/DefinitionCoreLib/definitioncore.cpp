#include "core/DefinitionCoreLib/definitioncore.h"

namespace quillomar::definitioncore {
namespace definitioncore_impl {

Status ObjectOrNull(const json::Value& v, std::string_view key) {
  if (v.IsNull() || v.IsObject()) return Ok();
  return Fail(Errorf("%s: cannot decode %s into object", key, v.KindName()));
}

}  // namespace definitioncore_impl

void ToJSON(json::Writer& w, const PythonFunction& f) {
  w.BeginObject();
  w.Field("name", f.Name);
  w.Field("description", f.Description);
  w.Field("inputSchema", json::SortedMembers{f.InputSchema});
  w.Field("pythonCode", f.PythonCode);
  w.Field("timeoutSeconds", f.TimeoutSeconds);
  w.EndObject();
}

Status FromJSON(const json::Value& v, PythonFunction& f, const json::DecodeOptions& options) {
  QUILLOMAR_TRY(json::ObjectReader(v, options)
                    .Field("name", &f.Name)
                    .Field("description", &f.Description)
                    .Field("inputSchema", &f.InputSchema)
                    .Field("pythonCode", &f.PythonCode)
                    .Field("timeoutSeconds", &f.TimeoutSeconds)
                    .Finish());
  return definitioncore_impl::ObjectOrNull(f.InputSchema, "inputSchema");
}

void ToJSON(json::Writer& w, const ExecutionPolicy& p) {
  w.BeginObject();
  w.Field("interactionMode", p.InteractionMode);
  w.Field("filesystem", p.Filesystem);
  w.Field("approval", p.Approval);
  w.EndObject();
}

Status FromJSON(const json::Value& v, ExecutionPolicy& p, const json::DecodeOptions& options) {
  return json::ObjectReader(v, options)
      .Field("interactionMode", &p.InteractionMode)
      .Field("filesystem", &p.Filesystem)
      .Field("approval", &p.Approval)
      .Finish();
}

void ToJSON(json::Writer& w, const DefinitionCore& d) {
  w.BeginObject();
  w.Field("kind", d.Kind);
  if (!d.InputSchema.IsNull()) w.Field("inputSchema", json::SortedMembers{d.InputSchema});
  if (!d.DefaultInput.IsNull()) w.Field("defaultInput", json::SortedMembers{d.DefaultInput});
  w.FieldOmitEmpty("pythonCode", d.PythonCode);
  w.FieldOmitEmpty("pythonFiles", d.PythonFiles);
  w.FieldOmitEmpty("prompt", d.Prompt);
  w.FieldOmitEmpty("pythonFunctions", d.PythonFunctions);
  w.FieldOmitEmpty("capabilityPolicy", d.CapabilityPolicy);
  w.FieldOmitEmpty("timeoutSeconds", d.TimeoutSeconds);
  if (!d.ResultSchema.IsNull()) w.Field("resultSchema", json::SortedMembers{d.ResultSchema});
  w.FieldOmitEmpty("llmPolicy", d.LLMPolicy);
  w.Field("policy", d.Policy);
  w.EndObject();
}

Status FromJSON(const json::Value& v, DefinitionCore& d, const json::DecodeOptions& options) {
  QUILLOMAR_TRY(json::ObjectReader(v, options)
                    .Field("kind", &d.Kind)
                    .Field("inputSchema", &d.InputSchema)
                    .Field("defaultInput", &d.DefaultInput)
                    .Field("pythonCode", &d.PythonCode)
                    .Field("pythonFiles", &d.PythonFiles)
                    .Field("prompt", &d.Prompt)
                    .Field("pythonFunctions", &d.PythonFunctions)
                    .Field("capabilityPolicy", &d.CapabilityPolicy)
                    .Field("timeoutSeconds", &d.TimeoutSeconds)
                    .Field("resultSchema", &d.ResultSchema)
                    .Field("llmPolicy", &d.LLMPolicy)
                    .Field("policy", &d.Policy)
                    .Finish());
  QUILLOMAR_TRY(definitioncore_impl::ObjectOrNull(d.InputSchema, "inputSchema"));
  QUILLOMAR_TRY(definitioncore_impl::ObjectOrNull(d.DefaultInput, "defaultInput"));
  return definitioncore_impl::ObjectOrNull(d.ResultSchema, "resultSchema");
}

}  // namespace quillomar::definitioncore
