#include "internal/jsonkeys/jsonkeys.h"

#include <algorithm>

namespace quillomar::jsonkeys {
namespace jsonkeys_impl {

void AddField(std::vector<Field>& fields, Field f) {
  for (Field& existing : fields) {
    if (existing.name == f.name) {
      existing = std::move(f);
      return;
    }
  }
  fields.push_back(std::move(f));
}

void Check(const std::string& path, const json::Value& value, const Type& type, std::vector<std::string>& out) {
  switch (type.kind) {
    case Type::Kind::kList: {
      if (!value.IsArray() || type.element == nullptr) return;
      const auto& items = value.Items();
      for (size_t i = 0; i < items.size(); ++i) {
        Check(path + "[" + std::to_string(i) + "]", items[i], *type.element, out);
      }
      return;
    }
    case Type::Kind::kMap: {
      if (!value.IsObject() || type.element == nullptr) return;
      std::vector<std::string> found;
      for (const json::Member& m : value.Members()) Check(path + "." + m.key, m.value, *type.element, found);
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
      return;
    }
    case Type::Kind::kRecord: {
      if (!value.IsObject()) return;
      std::vector<const json::Member*> members;
      for (const json::Member& m : value.Members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      for (const json::Member* m : members) {
        const Field* field = nullptr;
        for (const Field& f : type.fields) {
          if (f.name == m->key) {
            field = &f;
            break;
          }
        }
        if (field == nullptr) {
          out.push_back(path + "." + m->key + " is not a JSON field of " + type.name);
        } else if (field->type != nullptr) {
          Check(path + "." + m->key, m->value, *field->type, out);
        }
      }
      return;
    }
    case Type::Kind::kSelfDecoding:
    case Type::Kind::kOther:
      return;
  }
}

}  // namespace jsonkeys_impl

Type Record(std::string name, const std::vector<Declared>& members) {
  Type t;
  t.kind = Type::Kind::kRecord;
  t.name = std::move(name);
  for (const Declared& d : members) {
    if (d.tag == "-") continue;
    std::string_view declared = d.tag;
    if (size_t comma = declared.find(','); comma != std::string_view::npos) declared = declared.substr(0, comma);
    if (d.embedded && declared.empty() && d.type != nullptr && d.type->kind == Type::Kind::kRecord) {
      for (const Field& inner : d.type->fields) jsonkeys_impl::AddField(t.fields, inner);
      continue;
    }
    if (!d.exported) continue;
    jsonkeys_impl::AddField(t.fields, Field{declared.empty() ? d.member : std::string(declared), d.type});
  }
  return t;
}

Type List(const Type* element) {
  Type t;
  t.kind = Type::Kind::kList;
  t.element = element;
  return t;
}

Type Map(const Type* element) {
  Type t;
  t.kind = Type::Kind::kMap;
  t.element = element;
  return t;
}

const Type& Other() {
  static const Type t;
  return t;
}

const Type& SelfDecoding() {
  static const Type t{Type::Kind::kSelfDecoding, "", nullptr, {}};
  return t;
}

std::vector<std::string> Mismatches(const json::Value& value, const Type& target) {
  std::vector<std::string> out;
  jsonkeys_impl::Check("$", value, target, out);
  return out;
}

}  // namespace quillomar::jsonkeys
