#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/patterns.h"

namespace quillomar::portable {
namespace appoverview_impl {

constexpr size_t kMaxOverviewBytes = 8192;

// One alternative per overview kind, in the order of the presentation templates; lengths count characters.
constexpr std::string_view kOverviewAlternatives[] = {
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","value","unit"],
        "properties":{"version":{"const":1},"kind":{"const":"count"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "value":{"type":"integer","minimum":0},"unit":{"type":"string","minLength":1,"maxLength":40}}})",
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","value","currency","label"],
        "properties":{"version":{"const":1},"kind":{"const":"amount"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "value":{"type":"number"},"currency":{"type":"string","pattern":"^[A-Z]{3}$"},
          "label":{"type":"string","minLength":1,"maxLength":80}}})",
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","items"],
        "properties":{"version":{"const":1},"kind":{"const":"comparison"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "items":{"type":"array","minItems":2,"maxItems":2,"items":{"type":"object","additionalProperties":false,
            "required":["name","value"],"properties":{"name":{"type":"string","minLength":1,"maxLength":80},
            "value":{"type":"string","minLength":1,"maxLength":120}}}}}})",
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","checked","total","items"],
        "properties":{"version":{"const":1},"kind":{"const":"checklist"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "checked":{"type":"integer","minimum":0},"total":{"type":"integer","minimum":0},
          "items":{"type":"array","maxItems":3,"items":{"type":"object","additionalProperties":false,
            "required":["label","checked"],"properties":{"label":{"type":"string","minLength":1,"maxLength":120},
            "checked":{"type":"boolean"}}}}}})",
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","title","files","fileCount"],
        "properties":{"version":{"const":1},"kind":{"const":"document"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "title":{"type":"string","minLength":1,"maxLength":160},
          "files":{"type":"array","maxItems":3,"items":{"type":"object","additionalProperties":false,
            "required":["name"],"properties":{"name":{"type":"string","minLength":1,"maxLength":160},"type":true}}},
          "fileCount":{"type":"integer","minimum":0}}})",
    R"({"type":"object","additionalProperties":false,"required":["version","kind","scope","text"],
        "properties":{"version":{"const":1},"kind":{"const":"finding"},
          "scope":{"type":"string","minLength":1,"maxLength":160},"summary":{"type":"string","maxLength":280},
          "text":{"type":"string","minLength":1,"maxLength":280},
          "tags":{"type":"array","maxItems":3,"items":{"type":"string","minLength":1,"maxLength":32}}}})",
};
constexpr std::string_view kNoneDecision =
    R"({"type":"object","additionalProperties":false,"required":["kind","reason"],
        "properties":{"kind":{"const":"none"},"reason":{"type":"string","minLength":1}}})";

json::Value Parsed(std::string_view text) { return *json::Parse(text); }

json::Value Schema(bool withNone) {
  json::Value alternatives = json::Value::Array();
  for (std::string_view alt : kOverviewAlternatives) alternatives.Append(Parsed(alt));
  if (withNone) alternatives.Append(Parsed(kNoneDecision));
  json::Value schema = json::Value::Object();
  schema.Add("$schema", json::Value::String("https://json-schema.org/draft/2020-12/schema"));
  schema.Add("oneOf", std::move(alternatives));
  return schema;
}

const json::Value& OverviewSchema() {
  static const json::Value schema = Schema(false);
  return schema;
}

const json::Value& InitialOverviewSchema() {
  static const json::Value schema = Schema(true);
  return schema;
}

json::Value ObjectValue(const JSONObject& object) {
  json::Value v = json::Value::Object();
  for (const auto& [key, value] : object) v.Add(key, value);
  return v;
}

std::optional<int64_t> IntMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (!m) return std::nullopt;
  auto d = m->ToDouble();
  if (!d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

}  // namespace appoverview_impl

JSONObject AppInitialOverviewSchema() {
  JSONObject out;
  for (const json::Member& m : appoverview_impl::InitialOverviewSchema().Members()) out[m.key] = m.value;
  return out;
}

Status ValidateAppOverview(std::string_view templateName, const JSONObject& overview) {
  using namespace appoverview_impl;
  auto encoded = EncodeCanonical(overview);
  if (!encoded || encoded->size() > kMaxOverviewBytes) return Fail(Error("App overview exceeds its data limit"));
  auto value = readBackJSON(ObjectValue(overview));
  if (!value) return Fail(value.error());
  const json::Value* kind = value->Find("kind");
  if (!kind || !kind->IsString() || kind->Text() != templateName) {
    return Failf("App overview kind %q does not match declared presentation.template %q",
                 kind && kind->IsString() ? kind->Text() : std::string(), templateName);
  }
  if (auto st = jsonschema::ValidateJSONSchemaInstance(OverviewSchema(), *value); !st) {
    for (size_t i = 0; i < kPresentationTemplates.size(); ++i) {
      if (kPresentationTemplates[i] != templateName) continue;
      if (auto alone = jsonschema::ValidateJSONSchemaInstance(Parsed(kOverviewAlternatives[i]), *value); !alone) {
        return Fail(Errorf("App overview (%s): %w", templateName, alone.error()));
      }
    }
    return Fail(Errorf("App overview: %w", st.error()));
  }
  if (templateName == "checklist" && IntMember(*value, "checked") > IntMember(*value, "total")) {
    return Fail(Error("App overview checked count exceeds total"));
  }
  if (templateName == "document") {
    const json::Value* files = value->Find("files");
    const size_t count = files ? files->Items().size() : 0;
    if (IntMember(*value, "fileCount").value_or(0) < static_cast<int64_t>(count)) {
      return Fail(Error("App overview file preview exceeds file count"));
    }
  }
  return Ok();
}

Status ValidateAppInitialOverview(std::string_view templateName, const std::optional<JSONObject>& initialData) {
  using namespace appoverview_impl;
  if (!initialData) {
    return Fail(Error("presentation.initialData is required: provide a useful verified overview, or "
                      "{kind:\"none\",reason:\"why no useful overview can be provided\"}"));
  }
  auto kind = initialData->find("kind");
  if (kind == initialData->end() || !kind->second.IsString() || kind->second.Text() != "none") {
    return ValidateAppOverview(templateName, *initialData);
  }
  auto encoded = EncodeCanonical(*initialData);
  if (!encoded || encoded->size() > kMaxOverviewBytes) {
    return Fail(Error("App overview decision exceeds its data limit"));
  }
  if (!jsonschema::ValidateJSONSchemaInstance(InitialOverviewSchema(), normalizedJSONValue(ObjectValue(*initialData)))) {
    return Fail(Error("presentation.initialData none requires only kind and a nonempty reason"));
  }
  auto reason = initialData->find("reason");
  if (reason == initialData->end() || !reason->second.IsString() ||
      !ValidText(reason->second.Text(), kMaxOverviewBytes, true)) {
    return Fail(Error("presentation.initialData none requires a nonempty reason"));
  }
  return Ok();
}

}  // namespace quillomar::portable
