// Exact key checks of decoded JSON. The ordinary record decoder matches keys ignoring letter case and a caller may
// let it skip unknown members; Mismatches names every key, at any depth, that the target type does not declare.
//
// C++ records carry no member tables, so each checked record describes its JSON shape beside its ToJSON/FromJSON:
//   const jsonkeys::Type& ParamsType() {
//     static const jsonkeys::Type t = jsonkeys::Record("Params", {{"Name", "name", &jsonkeys::Other()}});
//     return t;
//   }
// and a test checks that Mismatches finds nothing in what ToJSON writes (TableCovers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace quillomar::jsonkeys {

struct Type;

// One member of a record's JSON member table.
struct Field {
  std::string name;  // the JSON name
  const Type* type = nullptr;
};

struct Type {
  enum class Kind {
    kRecord,        // checked against its member table
    kList,          // a list or fixed-size array: elements checked against `element`
    kMap,           // an object keyed by data: values checked against `element`, keys never reported
    kSelfDecoding,  // decodes itself from JSON: not looked into
    kOther,         // text, numbers, truth values and the like
  };
  Kind kind = Kind::kOther;
  std::string name;               // a record's type name, used in the messages
  const Type* element = nullptr;  // kList, kMap
  std::vector<Field> fields;      // kRecord: the member table
};

// A record member as declared: its own name, its JSON declaration ("name,omitempty", "-", or empty), its type,
// whether it is embedded (its members stand in the record's place) and whether it is public.
struct Declared {
  std::string member;
  std::string tag;
  const Type* type = nullptr;
  bool embedded = false;
  bool exported = true;
};

// Builds a record's member table, member by member in declaration order: a member declared "-" is left out; the
// JSON name is the declared one (before the first ","), else the member's own name; an embedded member without a
// declared name whose type is a record contributes that record's members instead of itself; private members are
// left out; a later member with the same JSON name replaces an earlier one.
Type Record(std::string name, const std::vector<Declared>& members);
Type List(const Type* element);
Type Map(const Type* element);
const Type& Other();
const Type& SelfDecoding();

// The keys of `value` that `target` does not declare, with the root path "$": "$.a[1].z is not a JSON field of T".
// Record keys are checked in sorted order; map entries' results are sorted as text; list elements keep their order.
// A value of another shape than the type expects gives nothing (the decoder reports shapes itself).
std::vector<std::string> Mismatches(const json::Value& value, const Type& target);

}  // namespace quillomar::jsonkeys
