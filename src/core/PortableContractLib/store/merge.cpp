#include "core/PortableContractLib/store/merge.h"

#include <set>

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/semanticmodel.h"
#include "core/base/unicode.h"

namespace quillomar::store {
namespace merge {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The value with every object reduced to one member per name (the last one, as a generic decode keeps it) and every
// number carried as a double; false when a number does not fit one.
bool canonicalValue(const json::Value& in, json::Value& out) {
  switch (in.kind()) {
    case json::Value::Kind::kNumber: {
      auto d = in.ToDouble();
      if (!d) return false;
      out = json::Value::Double(*d);
      return true;
    }
    case json::Value::Kind::kArray: {
      out = json::Value::Array();
      for (const json::Value& item : in.Items()) {
        json::Value converted;
        if (!canonicalValue(item, converted)) return false;
        out.Append(std::move(converted));
      }
      return true;
    }
    case json::Value::Kind::kObject: {
      std::map<std::string_view, const json::Value*> last;
      for (const json::Member& m : in.Members()) last[m.key] = &m.value;
      out = json::Value::Object();
      for (const auto& entry : last) {
        json::Value converted;
        if (!canonicalValue(*entry.second, converted)) return false;
        out.Add(std::string(entry.first), std::move(converted));
      }
      return true;
    }
    default:
      out = in;
      return true;
  }
}

std::optional<std::string> written(const json::Value& value, const json::Style& style) {
  std::string out;
  json::Writer w(out, style);
  w.WriteValue(value);
  if (!w.Finish()) return std::nullopt;
  return out;
}

// Every member name of the payloads, in ascending byte order.
std::set<std::string, std::less<>> memberNames(std::initializer_list<const definitionObject*> payloads) {
  std::set<std::string, std::less<>> names;
  for (const definitionObject* payload : payloads) {
    for (const auto& member : *payload) names.insert(member.first);
  }
  return names;
}

}  // namespace merge

bool resolvableDefinitionDomain(std::string_view domain) {
  for (std::string_view d : kResolvableDefinitionDomains) {
    if (d == domain) return true;
  }
  return false;
}

bool keptCopyDefinitionDomain(std::string_view domain) {
  return domain == "capabilities" || domain == "semantic-models";
}

std::string_view definitionNameMember(std::string_view domain) {
  return domain == "document-parsers" ? "title" : "name";
}

bool DefinitionBookkeepingKey(std::string_view member) {
  if (member.empty() || member.front() == '_') return true;
  // Unicode lower case, as member names are compared elsewhere: a dotted capital I counts as "i".
  const std::string name = unicode::SimpleToLower(member);
  for (std::string_view exact : {"id", "hash", "digest", "revision", "revisionid", "createdat", "updatedat",
                                 "formatversion", "schemaversion"}) {
    if (name == exact) return true;
  }
  for (std::string_view suffix : {"digest", "hash", "revisionid", "operationid"}) {
    if (merge::endsWith(name, suffix)) return true;
  }
  return false;
}

std::optional<definitionObject> definitionPayloadObject(std::string_view payload) {
  json::ParseOptions options;
  options.allowDuplicateKeys = true;
  auto value = json::Parse(payload, options);
  if (!value || !value->IsObject()) return std::nullopt;
  definitionObject out;
  for (json::Member& m : value->Members()) out.insert_or_assign(std::move(m.key), std::move(m.value));
  return out;
}

std::string canonicalPart(const definitionObject& payload, std::string_view member) {
  auto it = payload.find(member);
  if (it == payload.end()) return std::string("\0absent", 7);
  json::Value canonical;
  if (merge::canonicalValue(it->second, canonical)) {
    if (auto text = merge::written(canonical, json::kCanonical)) return *text;
  }
  auto raw = merge::written(it->second, json::kCompact);
  return raw ? *raw : std::string();
}

Status requireComposedParts(std::string_view domain, std::string_view identity, std::string_view merged,
                            std::string_view local, std::string_view origin) {
  auto m = definitionPayloadObject(merged);
  auto l = definitionPayloadObject(local);
  auto o = definitionPayloadObject(origin);
  if (!m || !l || !o) return Failf("combined definition %s is not an object", identity);
  for (const std::string& name : merge::memberNames({&*m, &*l, &*o})) {
    if (DefinitionBookkeepingKey(name) || (domain == "semantic-models" && name == "sourceContract")) continue;
    const std::string part = canonicalPart(*m, name);
    if (part != canonicalPart(*l, name) && part != canonicalPart(*o, name)) {
      return Failf("combined definition %s has a %s from neither side", identity, name);
    }
  }
  return Ok();
}

Status requireInactiveCopy(std::string_view domain, std::string_view identity, std::string_view payload) {
  if (domain == "semantic-models") {
    portable::SemanticModelDefinition view;
    json::DecodeOptions plain;
    plain.allowUnknownFields = true;
    plain.allowDuplicateKeys = true;
    QUILLOMAR_TRY(json::Unmarshal(payload, view, plain));
    if (view.Enabled) return Failf("View %s kept from a merge must be disabled", identity);
    return Ok();
  }
  auto item = portable::DecodeCapabilityDefinition(payload, identity);
  if (!item) return Fail(item.error());
  if (item->ArchivedAt.empty()) return Failf("Data & skills item %s kept from a merge must be archived", identity);
  return Ok();
}

}  // namespace quillomar::store
