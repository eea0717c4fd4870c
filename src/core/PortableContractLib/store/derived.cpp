#include "core/PortableContractLib/store/derived.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/PortableContractLib/store/snapshot.h"
#include "core/PortableContractLib/store/summaries.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace derived {

constexpr size_t kReferrerPage = 128;

bool hasReferrers(std::string_view domain) { return domain == "semantic-models" || domain == "document-data-scopes"; }

// The definitions a live summary refers to: a View's distinct looked-up Views in order, a Scope's pinned Parser.
std::vector<std::string> referrerTargets(std::string_view domain, const portable::Summary& summary) {
  std::vector<std::string> out;
  if (domain == "semantic-models") {
    for (const portable::SemanticRelation& r : summary.SemanticRelations) {
      if (!r.ModelID.empty() && std::find(out.begin(), out.end(), r.ModelID) == out.end()) out.push_back(r.ModelID);
    }
  } else if (domain == "document-data-scopes" && !summary.PinnedID.empty()) {
    out.push_back(summary.PinnedID);
  }
  return out;
}

// The live summary of a definition through the summary read (and so through the snapshot's summary cache); nullopt
// for an absent, removed or deleted one.
Result<std::optional<portable::Summary>> liveSummary(FolderStateSnapshot& snapshot, std::string_view domain,
                                                     std::string_view id, const ObjectResolver& resolver) {
  auto summary = snapshot.definitionSummary(domain, id, resolver);
  if (!summary) return Fail(summary.error());
  if (!summary->Live) return std::optional<portable::Summary>();
  return std::optional<portable::Summary>(std::move(summary->Value));
}

// One touched derived entry while the wanted states are worked out.
struct touchedEntry {
  derivedKey key;
  std::vector<std::string> holders;                // new state only: the definitions claiming the name
  std::optional<uniqueName> name;                  // the name key behind the holders, for its clash message
  std::optional<derivedIndexRecord> referrer;      // new state only: the referrer record wanted
};

// Entries sorted by the bytes of collection + NUL + key.
using touchedEntries = std::map<std::string, touchedEntry>;

touchedEntry& touch(touchedEntries& entries, const std::string& collection, const std::string& key) {
  std::string sortKey = collection;
  sortKey.push_back('\0');
  sortKey += key;
  auto it = entries.find(sortKey);
  if (it == entries.end()) it = entries.emplace(std::move(sortKey), touchedEntry{{collection, key}, {}, {}, {}}).first;
  return it->second;
}

// The domain a derived collection belongs to: its last path segment.
std::string_view collectionDomain(std::string_view collection) {
  const size_t slash = collection.rfind('/');
  return slash == std::string_view::npos ? collection : collection.substr(slash + 1);
}

bool isNameCollection(std::string_view collection) {
  return collection.starts_with(kDefinitionNamesCollectionPrefix);
}

}  // namespace derived

std::string derivedNameCollection(std::string_view domain) {
  return std::string(kDefinitionNamesCollectionPrefix) + std::string(domain);
}

std::string derivedReferrerCollection(std::string_view domain) {
  return std::string(kDefinitionReferrersCollectionPrefix) + std::string(domain);
}

std::vector<std::string> derivedCollections() {
  std::vector<std::string> out;
  for (std::string_view domain : kDataAndSkillsDomains) out.push_back(derivedNameCollection(domain));
  out.push_back(derivedReferrerCollection("semantic-models"));
  out.push_back(derivedReferrerCollection("document-data-scopes"));
  return out;
}

std::string derivedNameKey(std::string_view value) { return Sha256Hex(value); }

std::string derivedReferrerGroup(std::string_view target) {
  return Sha256Hex(target).substr(0, stateindex::orderedGroupDigits);
}

Result<std::string> derivedReferrerKey(std::string_view target, std::string_view referrer) {
  std::string identity(target);
  identity.push_back('/');
  identity.append(referrer);
  return stateindex::OrderedIndexKey(derivedReferrerGroup(target), identity);
}

Result<derivedRecordLookup> FolderStateSnapshot::derivedRecord(std::string_view collection, std::string_view key) {
  auto entry = collections_.Get(collection, key);
  if (!entry) return Fail(entry.error());
  derivedRecordLookup out;
  if (!entry->Found) return out;
  const stateindex::IndexedRecord& r = entry->Record;
  derivedIndexRecord data;
  if (r.Kind != kDerivedIndexKind || r.ID != key || !r.Objects.empty() || !portable::DecodeStrict(r.Data, data) ||
      data.Entity.empty()) {
    return Fail(Error("invalid Data & skills index entry"));
  }
  out.Entity = std::move(data.Entity);
  out.Target = std::move(data.Target);
  out.Found = true;
  return out;
}

Result<std::vector<derivedState>> FolderStateSnapshot::derivedIndexStates(const Context& ctx,
                                                                          FolderStateSnapshot& base,
                                                                          const ObjectResolver& resolver) {
  derived::touchedEntries touched;
  std::map<std::string, std::set<std::string>, std::less<>> changed;  // domain -> changed identities

  for (std::string_view domain : kDataAndSkillsDomains) {
    const std::string names = derivedNameCollection(domain);
    const std::string referrerCollection = derivedReferrerCollection(domain);
    std::set<std::string>& changedHere = changed[std::string(domain)];
    QUILLOMAR_TRY(VisitDefinitionChanges(ctx, base.Root(), domain, [&](std::string_view id, bool) -> Status {
      changedHere.emplace(id);
      for (FolderStateSnapshot* side : {&base, this}) {
        const bool isNew = side == this;
        auto summary = derived::liveSummary(*side, domain, id, resolver);
        if (!summary) return Fail(summary.error());
        if (!*summary) continue;
        for (uniqueName& name : definitionNameKeys(**summary)) {
          derived::touchedEntry& e = derived::touch(touched, names, derivedNameKey(name.value));
          if (!isNew) continue;
          e.holders.emplace_back(id);
          e.name = std::move(name);
        }
        if (!derived::hasReferrers(domain)) continue;
        for (const std::string& target : derived::referrerTargets(domain, **summary)) {
          auto key = derivedReferrerKey(target, id);
          if (!key) return Fail(key.error());
          derived::touchedEntry& e = derived::touch(touched, referrerCollection, *key);
          if (isNew) e.referrer = derivedIndexRecord{std::string(id), target};
        }
      }
      return Ok();
    }));
  }

  // Stored entries that changed on their own are looked at too: what the definitions demand decides them.
  for (const std::string& collection : derivedCollections()) {
    QUILLOMAR_TRY(collections_.VisitChanges(ctx, base.Root(), collection,
                                            [&](std::string_view key, std::string_view, std::string_view) -> Status {
                                              derived::touch(touched, collection, std::string(key));
                                              return Ok();
                                            }));
  }

  std::vector<derivedState> out;
  out.reserve(touched.size());
  for (auto& [sortKey, e] : touched) {
    auto before = base.derivedRecord(e.key.Collection, e.key.Key);
    if (!before) return Fail(before.error());
    const auto domainChanged = changed.find(derived::collectionDomain(e.key.Collection));
    const bool survives = before->Found && (domainChanged == changed.end() ||
                                            domainChanged->second.count(before->Entity) == 0);
    derivedState state{e.key, {}};
    if (derived::isNameCollection(e.key.Collection)) {
      std::sort(e.holders.begin(), e.holders.end());
      if (e.holders.size() >= 2) return Fail(e.name->Clash(e.holders[0], e.holders[1]));
      if (survives && e.holders.size() == 1 && e.holders[0] != before->Entity) {
        return Fail(e.name->Clash(before->Entity, e.holders[0]));
      }
      if (e.holders.size() == 1) state.Record.Entity = e.holders[0];
    } else if (e.referrer) {
      state.Record = *e.referrer;
    }
    if (survives) state.Record = derivedIndexRecord{before->Entity, before->Target};
    out.push_back(std::move(state));
  }
  return out;
}

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::derivedIndexChanges(
    const Context& ctx, FolderStateSnapshot& base, const ObjectResolver& resolver) {
  auto states = derivedIndexStates(ctx, base, resolver);
  if (!states) return Fail(states.error());
  std::vector<stateindex::CollectionChange> out;
  for (const derivedState& s : *states) {
    auto current = collections_.Get(s.Key.Collection, s.Key.Key);
    if (!current) return Fail(current.error());
    if (s.Record.Entity.empty()) {
      if (current->Found) out.push_back({s.Key.Collection, s.Key.Key, current->ObjectID, ""});
      continue;
    }
    auto data = portable::EncodeCanonical(s.Record);
    if (!data) return Fail(data.error());
    const stateindex::IndexedRecord& r = current->Record;
    if (current->Found && r.Kind == kDerivedIndexKind && r.Objects.empty() && r.Data == *data) continue;
    auto objectID = tree_.PutRecord(stateindex::IndexedRecord{1, std::string(kDerivedIndexKind), s.Key.Key, *data, {}});
    if (!objectID) return Fail(objectID.error());
    out.push_back({s.Key.Collection, s.Key.Key, current->Found ? current->ObjectID : std::string(), objectID->Hex()});
  }
  return out;
}

Status FolderStateSnapshot::validateDerivedIndexes(const Context& ctx, FolderStateSnapshot& before,
                                                   const ObjectResolver& resolver) {
  auto states = derivedIndexStates(ctx, before, resolver);
  if (!states) return Fail(states.error());
  for (const derivedState& s : *states) {
    auto stored = derivedRecord(s.Key.Collection, s.Key.Key);
    if (!stored) return Fail(stored.error());
    const bool wanted = !s.Record.Entity.empty();
    if (stored->Found != wanted ||
        (wanted && (stored->Entity != s.Record.Entity || stored->Target != s.Record.Target))) {
      return Fail(Error("Data & skills index differs from its entries"));
    }
  }
  return Ok();
}

Result<std::string> FolderStateSnapshot::ReindexDefinitions(const Context& ctx, std::string_view earlierRoot,
                                                            const ObjectResolver& resolver) {
  auto earlier = NewFolderStateSnapshotWithSummaries(tree_, std::string(earlierRoot), summaries_);
  auto changes = derivedIndexChanges(ctx, *earlier, resolver);
  if (!changes) return Fail(changes.error());
  if (changes->empty()) return root_;
  auto indexChanges = collections_.Prepare(*changes);
  if (!indexChanges) return Fail(indexChanges.error());
  return ApplyTopLevel(root_, *indexChanges);
}

Status FolderStateSnapshot::referrers(const Context& ctx, std::string_view domain, std::string_view target,
                                      const ReferrerVisitor& visitor) {
  const std::string collection = derivedReferrerCollection(domain);
  const std::string group = derivedReferrerGroup(target);
  std::string cursor;
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto page = collections_.PageOrderedGroup(collection, group, cursor, derived::kReferrerPage);
    if (!page) return Fail(page.error());
    for (const stateindex::IndexEntry& e : page->Entries) {
      auto record = derivedRecord(collection, e.Key);
      if (!record) return Fail(record.error());
      // Another target whose digest shares the group's first half is skipped, not reported.
      if (record->Found && record->Target == target) QUILLOMAR_TRY(visitor(record->Entity));
    }
    if (page->NextCursor.empty()) return Ok();
    cursor = std::move(page->NextCursor);
  }
}

}  // namespace quillomar::store
