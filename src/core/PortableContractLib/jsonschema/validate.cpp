#include <re2/re2.h>

#include <algorithm>

#include "core/PortableContractLib/jsonschema/compiled.h"
#include "core/json/pointer.h"

namespace quillomar::jsonschema {
namespace validate_impl {

// Keyword evaluations one check may spend, and how deeply evaluations may nest, before it gives up with a failure:
// a schema whose branches multiply cannot hold a thread for long, nor run it out of stack.
constexpr uint64_t kMaxSteps = 20000000;
constexpr int kMaxNesting = 600;

std::optional<Decimal> NumberOf(const json::Value& v) { return ParseDecimal(v.Text()); }

// A comparison key in which equal JSON values (numbers by exact value, objects regardless of member order) are equal
// texts.
void AppendKey(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      out += 'n';
      return;
    case json::Value::Kind::kBool:
      out += v.AsBool() ? 't' : 'f';
      return;
    case json::Value::Kind::kNumber: {
      const auto d = NumberOf(v);
      if (!d) {
        out += "N" + v.Text() + ";";
      } else {
        out += d->negative ? "-" : "+";
        out += d->digits + "e" + std::to_string(d->exponent) + ";";
      }
      return;
    }
    case json::Value::Kind::kString:
      out += "s" + std::to_string(v.Text().size()) + ":" + v.Text();
      return;
    case json::Value::Kind::kArray:
      out += '[';
      for (const json::Value& e : v.Items()) AppendKey(out, e);
      out += ']';
      return;
    case json::Value::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.Members()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
      out += '{';
      for (const json::Member* m : members) {
        out += std::to_string(m->key.size()) + ":" + m->key;
        AppendKey(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

std::string Key(const json::Value& v) {
  std::string out;
  AppendKey(out, v);
  return out;
}

bool IsInteger(const json::Value& v) {
  if (!v.IsNumber()) return false;
  const auto d = NumberOf(v);
  return d && d->IsInteger();
}

uint64_t CodePoints(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Short(const json::Value& v) {
  auto text = json::Write(v, json::kPlain);
  std::string s = text ? *text : std::string(v.KindName());
  if (s.size() > 64) s = s.substr(0, 61) + "...";
  return s;
}

std::string TypeNames(uint8_t types) {
  static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
      {kTypeNull, "null"},     {kTypeBoolean, "boolean"}, {kTypeObject, "object"}, {kTypeArray, "array"},
      {kTypeNumber, "number"}, {kTypeString, "string"},   {kTypeInteger, "integer"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (types & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out;
}

// What a subschema evaluated of the value it was given: object members by position, array elements by index.
struct Evaluated {
  std::vector<bool> members;
  std::vector<bool> items;
  explicit Evaluated(const json::Value& v)
      : members(v.IsObject() ? v.Members().size() : 0), items(v.IsArray() ? v.Items().size() : 0) {}
  void Merge(const Evaluated& o) {
    for (size_t i = 0; i < members.size(); ++i) members[i] = members[i] || o.members[i];
    for (size_t i = 0; i < items.size(); ++i) items[i] = items[i] || o.items[i];
  }
};

class Checker {
 public:
  explicit Checker(const CompiledSchema& s) : s_(s) {}

  Status Run(const json::Value& value) {
    Evaluated top(value);
    // A check cut short by its limits fails, whatever the branches it left unfinished would have said.
    if (Eval(0, value, top, true) && !stopped_) return Ok();
    return Fail(Error(reason_.empty() ? "value is not allowed" : reason_));
  }

 private:
  const Node& node(int i) const { return s_.nodes[static_cast<size_t>(i)]; }

  bool Report(bool report, std::string message) {
    if (report && reason_.empty()) reason_ = (path_.empty() ? "value" : "value at " + path_) + " " + message;
    return false;
  }

  // Evaluates a node against a value in place (annotations go to `ev`).
  bool Eval(int index, const json::Value& v, Evaluated& ev, bool report) {
    if (stopped_) return false;
    if (++steps_ > kMaxSteps) return Stop("JSON schema check exceeds its step limit");
    if (nesting_ >= kMaxNesting) return Stop("JSON schema check nests too deeply");
    ++nesting_;
    const Node& n = node(index);
    const bool entered = scopes_.empty() || scopes_.back() != n.resource;
    if (entered) scopes_.push_back(n.resource);
    const bool ok = EvalNode(n, v, ev, report);
    if (entered) scopes_.pop_back();
    --nesting_;
    return ok;
  }

  bool Stop(std::string message) {
    stopped_ = true;
    reason_ = std::move(message);
    return false;
  }

  // Evaluates a node against a child value at the child's place in the path.
  bool EvalChild(int index, const json::Value& child, std::string_view token, bool report) {
    const size_t size = path_.size();
    path_ += '/';
    json::AppendPointerToken(path_, token);
    Evaluated own(child);
    const bool ok = Eval(index, child, own, report);
    path_.resize(size);
    return ok;
  }

  bool EvalNode(const Node& n, const json::Value& v, Evaluated& ev, bool report) {
    if (n.always) return *n.always ? true : Report(report, "is not allowed here");
    // A failed node keeps no annotations, so the first failure ends it.
    Evaluated local(v);
    if (n.ref != kNone && !Eval(n.ref, v, local, report)) return false;
    if (n.dynamicRef != kNone) {
      int target = n.dynamicRef;
      if (!n.dynamicName.empty()) {
        for (int scope : scopes_) {
          const auto& anchors = s_.dynamicAnchors[static_cast<size_t>(scope)];
          if (auto it = anchors.find(n.dynamicName); it != anchors.end()) {
            target = it->second;
            break;
          }
        }
      }
      if (!Eval(target, v, local, report)) return false;
    }
    if (n.types != 0 && !TypeMatches(n.types, v)) return Report(report, "must be of type " + TypeNames(n.types));
    if (n.enumValues) {
      const std::string key = Key(v);
      bool found = false;
      for (const json::Value& e : *n.enumValues) found = found || Key(e) == key;
      if (!found) return Report(report, "is not one of the allowed values");
    }
    if (n.constValue && Key(*n.constValue) != Key(v)) return Report(report, "must equal " + Short(*n.constValue));
    if (v.IsNumber() && !CheckNumber(n, v, report)) return false;
    if (v.IsString()) {
      const uint64_t length = (n.maxLength || n.minLength) ? CodePoints(v.Text()) : 0;
      if (n.maxLength && length > *n.maxLength) {
        return Report(report, "is longer than " + std::to_string(*n.maxLength) + " characters");
      }
      if (n.minLength && length < *n.minLength) {
        return Report(report, "is shorter than " + std::to_string(*n.minLength) + " characters");
      }
      if (n.pattern && !RE2::PartialMatch(re2::StringPiece(v.Text().data(), v.Text().size()), *n.pattern->re)) {
        return Report(report, "does not match pattern " + n.pattern->text);
      }
    }
    if (v.IsObject() && !CheckObject(n, v, local, report)) return false;
    if (v.IsArray() && !CheckArray(n, v, local, report)) return false;
    if (!CheckCombinators(n, v, local, report)) return false;
    // unevaluated* see the annotations of everything above, in this node and the subschemas that passed.
    if (n.unevaluatedProperties != kNone && v.IsObject()) {
      for (size_t i = 0; i < v.Members().size(); ++i) {
        if (local.members[i]) continue;
        const json::Member& m = v.Members()[i];
        if (!EvalChild(n.unevaluatedProperties, m.value, m.key, false)) {
          return Report(report, "has unevaluated property " + m.key + " that is not allowed");
        }
        local.members[i] = true;
      }
    }
    if (n.unevaluatedItems != kNone && v.IsArray()) {
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (local.items[i]) continue;
        if (!EvalChild(n.unevaluatedItems, v.Items()[i], std::to_string(i), report)) return false;
        local.items[i] = true;
      }
    }
    ev.Merge(local);
    return true;
  }

  static bool TypeMatches(uint8_t types, const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::kNull:
        return types & kTypeNull;
      case json::Value::Kind::kBool:
        return types & kTypeBoolean;
      case json::Value::Kind::kObject:
        return types & kTypeObject;
      case json::Value::Kind::kArray:
        return types & kTypeArray;
      case json::Value::Kind::kString:
        return types & kTypeString;
      case json::Value::Kind::kNumber:
        return (types & kTypeNumber) || ((types & kTypeInteger) && IsInteger(v));
    }
    return false;
  }

  bool CheckNumber(const Node& n, const json::Value& v, bool report) {
    if (!n.multipleOf && !n.maximum && !n.minimum && !n.exclusiveMaximum && !n.exclusiveMinimum) return true;
    const auto d = NumberOf(v);
    if (!d) return Report(report, "is a number too large to compare exactly");
    if (n.maximum && CompareDecimal(*d, *n.maximum) > 0) return Report(report, "is above the maximum");
    if (n.minimum && CompareDecimal(*d, *n.minimum) < 0) return Report(report, "is below the minimum");
    if (n.exclusiveMaximum && CompareDecimal(*d, *n.exclusiveMaximum) >= 0) {
      return Report(report, "is not below the exclusive maximum");
    }
    if (n.exclusiveMinimum && CompareDecimal(*d, *n.exclusiveMinimum) <= 0) {
      return Report(report, "is not above the exclusive minimum");
    }
    if (n.multipleOf) {
      const auto multiple = IsMultipleOf(*d, *n.multipleOf);
      if (!multiple) return Report(report, "cannot be checked exactly against multipleOf");
      if (!*multiple) return Report(report, "is not a multiple of the multipleOf value");
    }
    return true;
  }

  bool CheckObject(const Node& n, const json::Value& v, Evaluated& local, bool report) {
    const auto& members = v.Members();
    if (n.maxProperties && members.size() > *n.maxProperties) return Report(report, "has too many properties");
    if (n.minProperties && members.size() < *n.minProperties) return Report(report, "has too few properties");
    for (const std::string& name : n.required) {
      if (v.Find(name) == nullptr) return Report(report, "lacks required property " + name);
    }
    for (const auto& [name, needed] : n.dependentRequired) {
      if (v.Find(name) == nullptr) continue;
      for (const std::string& other : needed) {
        if (v.Find(other) == nullptr) return Report(report, "has " + name + " but lacks property " + other);
      }
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const json::Member& m = members[i];
      bool matched = false;
      for (const auto& [name, child] : n.properties) {
        if (name != m.key) continue;
        matched = true;
        if (!EvalChild(child, m.value, m.key, report)) return false;
      }
      for (const auto& [pattern, child] : n.patternProperties) {
        if (!RE2::PartialMatch(re2::StringPiece(m.key.data(), m.key.size()), *pattern.re)) continue;
        matched = true;
        if (!EvalChild(child, m.value, m.key, report)) return false;
      }
      if (!matched && n.additionalProperties != kNone) {
        if (!EvalChild(n.additionalProperties, m.value, m.key, false)) {
          return Report(report, "has property " + m.key + " that is not allowed");
        }
        matched = true;
      }
      if (n.propertyNames != kNone) {
        const json::Value name = json::Value::String(m.key);
        if (!EvalChild(n.propertyNames, name, m.key, false)) {
          return Report(report, "has property name " + m.key + " that is not allowed");
        }
      }
      if (matched) local.members[i] = true;
    }
    for (const auto& [name, child] : n.dependentSchemas) {
      if (v.Find(name) != nullptr && !Eval(child, v, local, report)) return false;
    }
    return true;
  }

  bool CheckArray(const Node& n, const json::Value& v, Evaluated& local, bool report) {
    const auto& items = v.Items();
    if (n.maxItems && items.size() > *n.maxItems) return Report(report, "has too many elements");
    if (n.minItems && items.size() < *n.minItems) return Report(report, "has too few elements");
    if (n.uniqueItems) {
      std::vector<std::string> keys;
      keys.reserve(items.size());
      for (const json::Value& e : items) keys.push_back(Key(e));
      steps_ += items.size();
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return Report(report, "has repeated elements");
    }
    for (size_t i = 0; i < items.size(); ++i) {
      int child = kNone;
      if (i < n.prefixItems.size()) {
        child = n.prefixItems[i];
      } else {
        child = n.items;
      }
      if (child == kNone) continue;
      if (!EvalChild(child, items[i], std::to_string(i), report)) return false;
      local.items[i] = true;
    }
    if (n.contains != kNone) {
      uint64_t count = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        if (EvalChild(n.contains, items[i], std::to_string(i), false)) {
          ++count;
          local.items[i] = true;
        }
        if (stopped_) return false;
      }
      const uint64_t least = n.minContains.value_or(1);
      if (count < least) return Report(report, "has too few elements that match contains");
      if (n.maxContains && count > *n.maxContains) return Report(report, "has too many elements that match contains");
    }
    return true;
  }

  bool CheckCombinators(const Node& n, const json::Value& v, Evaluated& local, bool report) {
    const bool all = s_.tracksAnnotations;
    for (int child : n.allOf) {
      if (!Eval(child, v, local, report)) return false;
    }
    if (!n.anyOf.empty()) {
      bool any = false;
      for (int child : n.anyOf) {
        Evaluated branch(v);
        if (Eval(child, v, branch, false)) {
          any = true;
          local.Merge(branch);
          if (!all) break;
        }
        if (stopped_) return false;
      }
      if (!any) return Report(report, "matches none of the anyOf schemas");
    }
    if (!n.oneOf.empty()) {
      int passed = 0;
      Evaluated chosen(v);
      for (int child : n.oneOf) {
        Evaluated branch(v);
        if (Eval(child, v, branch, false)) {
          if (++passed == 1) chosen = std::move(branch);
        }
        if (stopped_) return false;
      }
      if (passed != 1) return Report(report, passed == 0 ? "matches none of the oneOf schemas" : "matches more than one oneOf schema");
      local.Merge(chosen);
    }
    if (n.notSchema != kNone) {
      Evaluated ignored(v);
      if (Eval(n.notSchema, v, ignored, false)) return Report(report, "matches a schema it must not match");
      if (stopped_) return false;
    }
    if (n.ifSchema != kNone) {
      Evaluated condition(v);
      const bool holds = Eval(n.ifSchema, v, condition, false);
      if (stopped_) return false;
      if (holds) {
        local.Merge(condition);
        if (n.thenSchema != kNone && !Eval(n.thenSchema, v, local, report)) return false;
      } else if (n.elseSchema != kNone && !Eval(n.elseSchema, v, local, report)) {
        return false;
      }
    }
    return true;
  }

  const CompiledSchema& s_;
  std::string path_;
  std::string reason_;
  std::vector<int> scopes_;  // resources entered, outermost first
  uint64_t steps_ = 0;
  int nesting_ = 0;
  bool stopped_ = false;
};

}  // namespace validate_impl

Status ValidateInstance(const CompiledSchema& schema, const json::Value& value) {
  if (auto st = validate_impl::Checker(schema).Run(value); !st) {
    return Failf("value does not match JSON schema: %w", st.error());
  }
  return Ok();
}

}  // namespace quillomar::jsonschema
