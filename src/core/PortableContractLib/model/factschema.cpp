#include "core/PortableContractLib/model/factschema.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "core/base/format.h"

namespace quillomar::portable {
namespace factschema_impl {

// The value with every number read as a double and written back in its shortest form: the plain JSON reading that
// makes 10 and 10.0 one value. A number beyond the double range fails.
Result<json::Value> PlainNumbers(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNumber: {
      auto d = v.ToDouble();
      if (!d) return Fail(d.error());
      return json::Value::Double(*d);
    }
    case json::Value::Kind::kArray: {
      json::Value out = json::Value::Array();
      for (const json::Value& item : v.Items()) {
        auto plain = PlainNumbers(item);
        if (!plain) return plain;
        out.Append(std::move(*plain));
      }
      return out;
    }
    case json::Value::Kind::kObject: {
      json::Value out = json::Value::Object();
      for (const json::Member& m : v.Members()) {
        auto plain = PlainNumbers(m.value);
        if (!plain) return plain;
        out.Add(m.key, std::move(*plain));
      }
      return out;
    }
    default:
      return v;
  }
}

// Encodes the schema and reads the encoding back as plain JSON: a value JSON cannot express, or an object with a
// repeated key, fails here.
Result<json::Value> PlainSchema(const json::Value& schema) {
  auto text = json::Write(schema, json::kCompact);
  if (!text) return Fail(text.error());
  auto decoded = json::Parse(*text);
  if (!decoded) return Fail(decoded.error());
  return PlainNumbers(*decoded);
}

bool SameValue(const json::Value& a, const json::Value& b) {
  auto ea = json::Canonical(a);
  auto eb = json::Canonical(b);
  return ea && eb && *ea == *eb;
}

std::vector<const json::Member*> SortedMembers(const json::Value& v) {
  std::vector<const json::Member*> out;
  for (const json::Member& m : v.Members()) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return out;
}

bool IsObjectSchema(const json::Value& node) {
  if (const json::Value* type = node.Find("type")) {
    if (type->IsString() && type->Text() == "object") return true;
    if (type->IsArray()) {
      for (const json::Value& t : type->Items()) {
        if (t.IsString() && t.Text() == "object") return true;
      }
    }
  }
  for (std::string_view key : {"properties", "patternProperties"}) {
    const json::Value* v = node.Find(key);
    if (v != nullptr && !v->IsNull()) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 6> kKeyedKeywordOrder = {"properties",       "patternProperties", "$defs",
                                                                "definitions",      "dependentSchemas",  "dependencies"};
constexpr std::array<std::string_view, 16> kSchemaKeywords = {
    "items", "additionalItems", "contains", "unevaluatedItems", "additionalProperties", "unevaluatedProperties",
    "propertyNames", "not", "if", "then", "else", "contentSchema", "allOf", "anyOf", "oneOf", "prefixItems"};

Status WalkClosed(const json::Value& node, const std::string& path) {
  if (!node.IsObject()) return Ok();
  if (IsObjectSchema(node)) {
    const json::Value* additional = node.Find("additionalProperties");
    if (additional == nullptr || !additional->IsBool() || additional->AsBool()) {
      return Failf("%s.additionalProperties: Parser objects must explicitly set additionalProperties to false", path);
    }
  }
  for (std::string_view keyword : kKeyedKeywordOrder) {
    const json::Value* v = node.Find(keyword);
    if (v == nullptr || !v->IsObject()) continue;
    for (const json::Member* m : SortedMembers(*v)) {
      QUILLOMAR_TRY(WalkClosed(m->value, path + "." + std::string(keyword) + "[" + Quote(m->key) + "]"));
    }
  }
  for (std::string_view keyword : kSchemaKeywords) {
    const json::Value* v = node.Find(keyword);
    if (v == nullptr) continue;
    if (v->IsArray()) {
      for (size_t i = 0; i < v->Items().size(); ++i) {
        QUILLOMAR_TRY(WalkClosed(v->Items()[i], path + "." + std::string(keyword) + "[" + std::to_string(i) + "]"));
      }
    } else {
      QUILLOMAR_TRY(WalkClosed(*v, path + "." + std::string(keyword)));
    }
  }
  return Ok();
}

// The text of a "required" list: each element's plain text, sorted, joined with NUL.
std::string RequiredText(const json::Value* v) {
  if (v == nullptr || !v->IsArray()) return "";
  std::vector<std::string> names;
  for (const json::Value& item : v->Items()) {
    if (item.IsString()) {
      names.push_back(item.Text());
    } else {
      auto text = json::Canonical(item);
      names.push_back(text ? *text : "");
    }
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += names[i];
  }
  return out;
}

const json::Value& EmptyObject() {
  static const json::Value empty = json::Value::Object();
  return empty;
}

Status CompareNodes(const json::Value& o, const json::Value& n, const std::string& path) {
  if (SameValue(o, n)) return Ok();
  std::set<std::string> keys;
  for (const json::Member& m : o.Members()) keys.insert(m.key);
  for (const json::Member& m : n.Members()) keys.insert(m.key);
  for (const std::string& k : keys) {
    const json::Value* ov = o.Find(k);
    const json::Value* nv = n.Find(k);
    if (k == "properties") {
      const json::Value& op = ov ? *ov : EmptyObject();
      const json::Value& np = nv ? *nv : EmptyObject();
      if (!op.IsObject() || !np.IsObject()) return Failf("%s.properties: field structure changed", path);
      for (const json::Member* m : SortedMembers(op)) {
        const std::string fieldPath = path + "." + m->key;
        const json::Value* next = np.Find(m->key);
        if (next != nullptr && SameValue(m->value, *next)) continue;
        if (next == nullptr || !next->IsObject()) return Failf("%s: existing field removed or renamed", fieldPath);
        if (!m->value.IsObject()) return Failf("%s: unsupported field contract change", fieldPath);
        QUILLOMAR_TRY(CompareNodes(m->value, *next, fieldPath));
      }
      if (np.Members().size() > op.Members().size()) {
        const json::Value* additional = o.Find("additionalProperties");
        if (additional == nullptr || !additional->IsBool() || additional->AsBool()) {
          return Failf("%s: new fields overlap previously unconstrained data", path);
        }
      }
    } else if (k == "$defs" || k == "definitions") {
      const json::Value& od = ov ? *ov : EmptyObject();
      if (!od.IsObject() || nv == nullptr || !nv->IsObject()) {
        return Failf("%s.%s: referenced contracts changed", path, k);
      }
      for (const json::Member* m : SortedMembers(od)) {
        const json::Value* next = nv->Find(m->key);
        if (next != nullptr && SameValue(m->value, *next)) continue;
        if (next == nullptr || !m->value.IsObject() || !next->IsObject()) {
          return Failf("%s.%s.%s: referenced contract removed", path, k, m->key);
        }
        QUILLOMAR_TRY(CompareNodes(m->value, *next, path + "." + k + "." + m->key));
      }
    } else if (k == "items" || k == "additionalProperties") {
      if (ov != nullptr && nv != nullptr && ov->IsObject() && nv->IsObject()) {
        QUILLOMAR_TRY(CompareNodes(*ov, *nv, path + "." + k));
      } else if (ov == nullptr || nv == nullptr || !SameValue(*ov, *nv)) {
        return Failf("%s.%s: contract changed", path, k);
      }
    } else if (k == "required") {
      if (RequiredText(ov) != RequiredText(nv)) return Failf("%s: required fields changed", path);
    } else if (ov == nullptr || nv == nullptr || !SameValue(*ov, *nv)) {
      return Failf("%s.%s: existing type, constraint or declared meaning changed", path, k);
    }
  }
  return Ok();
}

}  // namespace factschema_impl

Status ValidateClosedParserSchema(const json::Value& schema) {
  auto plain = factschema_impl::PlainSchema(schema);
  if (!plain) return Fail(plain.error());
  return factschema_impl::WalkClosed(*plain, "$");
}

Status ValidateParserSchemaEvolution(const json::Value& previous, const json::Value& next) {
  using namespace factschema_impl;
  auto o = PlainSchema(previous);
  if (!o) return Fail(o.error());
  auto n = PlainSchema(next);
  if (!n) return Fail(n.error());
  if (auto st = CompareNodes(*o, *n, "$"); !st) {
    return Failf("breaking Parser data-contract change at %w; keep existing fields and their meaning, or create a new "
                 "Parser",
                 st.error());
  }
  return Ok();
}

}  // namespace quillomar::portable
