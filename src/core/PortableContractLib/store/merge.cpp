#include "core/PortableContractLib/store/merge.h"

#include <set>

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/semanticmodel.h"
#include "core/PortableContractLib/store/derived.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"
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

// The refusal, joined after the failure of the resolution that led to it when there was one.
template <class T>
Error joinedAfter(const Result<T>& resolution, Error refusal) {
  if (resolution) return refusal;
  return Join({resolution.error(), std::move(refusal)});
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

Status FolderStateSnapshot::validateRenamedEntry(std::string_view domain, std::string_view id,
                                                 FolderStateSnapshot& side, const ObjectResolver& resolver) {
  if (!resolvableDefinitionDomain(domain)) return Failf("%s definitions are never renamed by a merge", domain);
  auto merged = ResolveDefinition(domain, id, resolver);
  if (!merged || !merged->Found) {
    return Fail(merge::joinedAfter(merged, Errorf("renamed definition %s is missing", id)));
  }
  auto source = side.ResolveDefinition(domain, id, resolver);
  if (!source || !source->Found) {
    return Fail(merge::joinedAfter(source, Errorf("renamed definition %s has no source", id)));
  }
  CommittedDefinition committed;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, merged->RevisionID, domain, id, committed));
  const std::vector<std::string>& parents = committed.Commit.Parents;
  if (parents.size() != 1 || parents.front() != source->RevisionID) {
    return Failf("renamed definition %s must follow its own version", id);
  }
  auto m = definitionPayloadObject(merged->Payload);
  auto s = definitionPayloadObject(source->Payload);
  if (!m || !s) return Failf("renamed definition %s is not an object", id);
  const std::string_view nameMember = definitionNameMember(domain);
  for (const std::string& name : merge::memberNames({&*m, &*s})) {
    if (name == nameMember || DefinitionBookkeepingKey(name) ||
        (domain == "semantic-models" && name == "sourceContract")) {
      continue;
    }
    if (canonicalPart(*m, name) != canonicalPart(*s, name)) {
      return Failf("renamed definition %s changes its %s", id, name);
    }
  }
  return Ok();
}

Status FolderStateSnapshot::validateResolutionEntry(std::string_view domain, std::string_view id,
                                                    std::string_view baseEntry, std::string_view localEntry,
                                                    std::string_view originEntry, FolderStateSnapshot& local,
                                                    FolderStateSnapshot& origin, const ObjectResolver& resolver) {
  const auto refuse = [] { return Fail(Error("merge definition must come from a parent snapshot")); };
  if (!resolvableDefinitionDomain(domain)) return refuse();
  auto merged = ResolveDefinition(domain, id, resolver);
  if (!merged) return Fail(merged.error());
  if (!merged->Found) return refuse();
  if (baseEntry.empty() && localEntry.empty() && originEntry.empty()) {
    if (!keptCopyDefinitionDomain(domain)) return refuse();
    return requireInactiveCopy(domain, id, merged->Payload);
  }
  if (localEntry == baseEntry || originEntry == baseEntry || localEntry.empty() || originEntry.empty()) {
    return refuse();
  }
  auto l = local.ResolveDefinition(domain, id, resolver);
  if (!l) return Fail(l.error());
  auto o = origin.ResolveDefinition(domain, id, resolver);
  if (!o) return Fail(o.error());
  if (!l->Found || !o->Found) return refuse();
  CommittedDefinition committed;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, merged->RevisionID, domain, id, committed));
  const std::vector<std::string>& parents = committed.Commit.Parents;
  if (parents.size() != 1 || parents.front() != o->RevisionID) {
    return Failf("combined definition %s must follow the Team version", id);
  }
  return requireComposedParts(domain, id, merged->Payload, l->Payload, o->Payload);
}

Result<AgreedDeletionResult> AgreedDeletion(FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                            std::string_view domain, std::string_view id,
                                            const ObjectResolver& resolver) {
  if (!deletableDefinitionDomain(domain)) return AgreedDeletionResult{};
  std::string entries[2];
  FolderStateSnapshot* sides[2] = {&local, &origin};
  for (int i = 0; i < 2; ++i) {
    auto deleted = sides[i]->DeletedDefinition(domain, id, resolver);
    if (!deleted) return Fail(deleted.error());
    if (!deleted->Found) return AgreedDeletionResult{};
    auto entry = sides[i]->DefinitionRevision(domain, id);
    if (!entry) return Fail(entry.error());
    entries[i] = std::move(entry->ObjectID);
  }
  if (entries[0] == entries[1]) return AgreedDeletionResult{};
  return AgreedDeletionResult{entries[0] < entries[1], true};
}

Result<std::string> NameTakenBy(FolderStateSnapshot& base, FolderStateSnapshot& chosen, FolderStateSnapshot& other,
                                std::string_view domain, std::string_view id, const ObjectResolver& resolver) {
  auto summary = chosen.definitionSummary(domain, id, resolver);
  if (!summary) return Fail(summary.error());
  if (!summary->Live) return std::string();
  const std::string collection = derivedNameCollection(domain);
  for (const uniqueName& name : definitionNameKeys(summary->Value)) {
    auto holder = other.derivedRecord(collection, derivedNameKey(name.value));
    if (!holder) return Fail(holder.error());
    if (!holder->Found || holder->Entity == id) continue;
    auto before = base.DefinitionRevision(domain, holder->Entity);
    if (!before) return Fail(before.error());
    auto now = other.DefinitionRevision(domain, holder->Entity);
    if (!now) return Fail(now.error());
    if (before->ObjectID != now->ObjectID) return std::move(holder->Entity);
  }
  return std::string();
}

}  // namespace quillomar::store
