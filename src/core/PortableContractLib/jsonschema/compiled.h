// The compiled form of a schema: a flat table of nodes, one per subschema, whose applicators name other nodes by
// index. References are resolved to node indices at compile time; only a "$dynamicRef" whose static target carries a
// matching "$dynamicAnchor" is looked up again during a check, in the resources entered on the way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/PortableContractLib/jsonschema/decimal.h"
#include "core/PortableContractLib/jsonschema/schema.h"

namespace re2 {
class RE2;
}

namespace quillomar::jsonschema {

enum class Draft : uint8_t { k202012, k07 };

// Bits of the "type" keyword.
enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct Pattern {
  std::string text;
  std::shared_ptr<const re2::RE2> re;
};

inline constexpr int kNone = -1;

struct Node {
  std::optional<bool> always;  // a boolean schema
  int resource = 0;            // the resource (by index) the node belongs to
  std::string location;        // JSON Pointer of the node in the schema document, for messages

  uint8_t types = 0;  // 0: no "type"
  std::optional<std::vector<json::Value>> enumValues;
  std::optional<json::Value> constValue;
  std::optional<Decimal> multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum;
  std::optional<uint64_t> maxLength, minLength, maxItems, minItems, maxContains, minContains, maxProperties,
      minProperties;
  bool uniqueItems = false;
  std::optional<Pattern> pattern;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;

  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::pair<Pattern, int>> patternProperties;
  int additionalProperties = kNone;
  int propertyNames = kNone;
  std::vector<int> prefixItems;  // draft-07: the array form of "items"
  int items = kNone;             // the elements after prefixItems (draft-07: "items" as one schema, or additionalItems)
  int contains = kNone;
  std::vector<int> allOf, anyOf, oneOf;
  int notSchema = kNone, ifSchema = kNone, thenSchema = kNone, elseSchema = kNone;
  std::vector<std::pair<std::string, int>> dependentSchemas;
  int unevaluatedProperties = kNone, unevaluatedItems = kNone;
  int ref = kNone;
  int dynamicRef = kNone;
  std::string dynamicName;  // set when the static target of dynamicRef carries this "$dynamicAnchor"
};

class CompiledSchema {
 public:
  Draft draft = Draft::k202012;
  std::vector<Node> nodes;  // node 0 is the root
  // Per resource: its "$dynamicAnchor" names and their nodes.
  std::vector<std::map<std::string, int, std::less<>>> dynamicAnchors;
  // Whether any node uses unevaluated*: only then do applicators collect annotations of every branch.
  bool tracksAnnotations = false;
};

// The code of a compile failure caused by a reference that does not resolve inside the document.
inline constexpr std::string_view kUnresolvedCode = "json_schema_unresolved";

// Compiles a parsed schema document; the failures are the causes that resolveEncodedJSONSchema wraps.
Result<SchemaHandle> compileSchema(const json::Value& document);

}  // namespace quillomar::jsonschema
