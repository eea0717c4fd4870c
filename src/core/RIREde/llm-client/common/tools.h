// Tool declarations offered to a model. The keys are those of JSON Schema and of the function-tool form providers
// take, and the bytes matter: provider prompt caches and stored request hashes see the encoding, so property order
// is kept as declared (OrderMaintainMap) and the omission rules below never change.
//
//   LLMFunction        {"name":…,"description":…,"parameters":{…},"strict":true?,"freeform":{…}?}
//   LLMFunctionParams  {"type":…,"properties":{…}|null,"required":[…]?,"visible":[…]|null,"additionalProperties":b}
//   LLMProperty        {"type":…?,"description":…,"properties":{…}?,"required":[…]?,"enum":[…]?,"items":{…}?,
//                       "anyOf":[…]?,"additionalProperties":b?}
//
// Declarations are shared by reference (LLMFunctionRef) between the lists that name them; copying a list copies the
// references, never the declarations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/UtilsLib/utils/orderedmap.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

struct LLMProperty;
using PropertyMap = utils::OrderMaintainMap<std::string, LLMProperty>;

struct LLMProperty {
  std::string Type;
  std::string Description;
  std::optional<PropertyMap> Properties;
  std::vector<std::string> Required;
  std::vector<std::string> Enum;
  std::shared_ptr<LLMProperty> Items;
  std::vector<LLMProperty> AnyOf;
  std::optional<bool> AdditionalProperties;
};

struct LLMFunctionParams {
  std::string Type;
  std::optional<PropertyMap> Properties;
  std::vector<std::string> Required;
  std::optional<std::vector<std::string>> Visible;
  bool AdditionalProperties = false;
};

struct LLMFreeformTool {
  std::string FormatType;
  std::string Syntax;
  std::string Definition;
};

struct LLMFunction {
  std::string Name;
  std::string Description;
  LLMFunctionParams Parameters;
  bool Strict = false;
  std::optional<LLMFreeformTool> Freeform;
};

using LLMFunctionRef = std::shared_ptr<LLMFunction>;

// The parameter schema as sent to providers: LLMFunctionParams without Visible, properties always an object.
struct JSONSchemaParams {
  std::string Type;
  PropertyMap Properties;
  std::vector<std::string> Required;
  bool AdditionalProperties = false;
};

struct OpenAIFunctionSchema {
  std::string Name;
  std::string Description;
  JSONSchemaParams Parameters;
};

struct OpenAITool {
  std::string Type;
  OpenAIFunctionSchema Function;
};

JSONSchemaParams ToJSONSchemaParams(const LLMFunctionParams& params);
// The schema as a generic object (property order is not kept).
Result<json::Value> ToJSONSchemaMap(const LLMFunctionParams& params);
// One "function" tool per present declaration, in order; absent entries are skipped.
std::vector<OpenAITool> ToOpenAITools(const std::vector<LLMFunctionRef>& functions);

void ToJSON(json::Writer& w, const LLMProperty& p);
void ToJSON(json::Writer& w, const LLMFunctionParams& p);
void ToJSON(json::Writer& w, const LLMFreeformTool& t);
void ToJSON(json::Writer& w, const LLMFunction& f);
void ToJSON(json::Writer& w, const JSONSchemaParams& p);
void ToJSON(json::Writer& w, const OpenAIFunctionSchema& s);
void ToJSON(json::Writer& w, const OpenAITool& t);
Status FromJSON(const json::Value& v, LLMProperty& p, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, LLMFunctionParams& p, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, LLMFreeformTool& t, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, LLMFunction& f, const json::DecodeOptions& o);

}  // namespace quillomar::llmclient
