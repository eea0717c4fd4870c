#include "core/PortableContractLib/store/outcomes.h"

#include <algorithm>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/deepcopy.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {

// ---- Validated group cache ----

std::string ValidatedGroupCache::keyOf(std::string_view revision, std::string_view id) {
  std::string key(revision);
  key.push_back('\0');
  key.append(id);
  return key;
}

std::optional<OutcomeGroupSnapshot> ValidatedGroupCache::Lookup(std::string_view revision, std::string_view id) {
  std::shared_ptr<const OutcomeGroupSnapshot> found;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(keyOf(revision, id));
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    found = it->second->group;
  }
  return deepCopy(*found);
}

void ValidatedGroupCache::Insert(std::string_view revision, std::string_view id, const OutcomeGroupSnapshot& group,
                                 size_t cost) {
  if (cost > maxBytes_) return;
  std::string key = keyOf(revision, id);
  auto copy = std::make_shared<const OutcomeGroupSnapshot>(deepCopy(group));
  std::list<entry> evicted;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(entry{key, std::move(copy), cost});
  entries_.emplace(std::move(key), order_.begin());
  cost_ += cost;
  while (!order_.empty() && (order_.size() > maxEntries_ || cost_ > maxBytes_)) {
    auto last = std::prev(order_.end());
    cost_ -= last->cost;
    entries_.erase(last->key);
    evicted.splice(evicted.begin(), order_, last);
  }
}

size_t ValidatedGroupCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t ValidatedGroupCache::Cost() const {
  std::lock_guard lock(mu_);
  return cost_;
}

ValidatedGroupCache& validatedGroupCache() {
  static ValidatedGroupCache cache(kValidatedGroupCacheEntries, kValidatedGroupCacheBytes);
  return cache;
}

// ---- Reading groups and decisions ----

Result<OutcomeGroupLookup> FolderStateSnapshot::OutcomeGroup(std::string_view id) {
  const std::string key(id);
  if (auto memo = outcomeGroups.Load(key)) {
    return OutcomeGroupLookup{memo->Revision, true, deepCopy(*memo->Group)};
  }
  auto entry = collections_.Get(kOutcomeGroupsCollection, id);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return OutcomeGroupLookup{};

  OutcomeGroupLookup out;
  out.Revision = entry->ObjectID;
  out.Found = true;
  if (auto cached = validatedGroupCache().Lookup(out.Revision, id)) {
    out.Group = std::move(*cached);
  } else {
    auto group = decodeFolderStateRecord<OutcomeGroupSnapshot>(kOutcomeGroupsCollection, id, kOutcomeGroupKind,
                                                               entry->Record);
    if (!group) return Fail(group.error());
    QUILLOMAR_TRY(portable::ValidateOutcomeGroup(group->Definition()));
    out.Group = std::move(*group);
    validatedGroupCache().Insert(out.Revision, id, out.Group, entry->Record.Data.size());
  }
  outcomeGroups.Store(key, outcomeGroupMemo{std::make_shared<const OutcomeGroupSnapshot>(deepCopy(out.Group)),
                                            out.Revision});
  return out;
}

Result<OutcomeGroupLookup> FolderStateSnapshot::FolderOutcomeGroup(std::string_view id) {
  if (!portable::ValidEntityID(id)) return Fail(Error("invalid Outcome identity"));
  return OutcomeGroup(id);
}

Result<OutcomeDecisionLookup> FolderStateSnapshot::OutcomeGroupDecision(std::string_view id) {
  auto loaded =
      loadFolderStateRecord<OutcomeDecisionSnapshot>(*this, kOutcomeDecisionsCollection, id, kOutcomeDecisionKind);
  if (!loaded) return Fail(loaded.error());
  OutcomeDecisionLookup out;
  if (!loaded->Found) return out;
  out.DecisionID = std::move(loaded->ObjectID);
  out.Found = true;
  out.Decision = std::move(loaded->Value);
  return out;
}

// ---- Changes since a base ----

Status FolderStateSnapshot::VisitNewOutcomeGroups(const Context& ctx, std::string_view baseRoot,
                                                  const NewOutcomeGroupVisitor& visit) {
  return collections_.VisitChanges(
      ctx, baseRoot, kOutcomeGroupsCollection,
      [&](std::string_view key, std::string_view baseID, std::string_view thisID) -> Status {
        if (thisID.empty()) return Ok();
        if (!baseID.empty()) return Fail(Error("submitted Outcome was modified"));
        auto group = OutcomeGroup(key);
        if (!group) return Fail(group.error());
        if (!group->Found) return Fail(Error("Outcome index is inconsistent"));
        return visit(group->Revision, group->Group);
      });
}

Result<std::set<std::string>> FolderStateSnapshot::ChangedOutcomeIDs(const Context& ctx, std::string_view baseRoot) {
  static constexpr std::string_view kTracked[] = {kOutcomeGroupsCollection, kOutcomeDecisionsCollection,
                                                  kOutcomeRevisionsCollection};
  std::vector<std::string> collections;
  QUILLOMAR_TRY(VisitTopLevelChanges(ctx, baseRoot, root_,
                                   [&](std::string_view key, std::string_view, std::string_view) -> Status {
                                     if (std::find(std::begin(kTracked), std::end(kTracked), key) !=
                                         std::end(kTracked)) {
                                       collections.emplace_back(key);
                                     }
                                     return Ok();
                                   }));
  std::set<std::string> out;
  for (const std::string& collection : collections) {
    QUILLOMAR_TRY(collections_.VisitChanges(ctx, baseRoot, collection,
                                            [&](std::string_view key, std::string_view, std::string_view) -> Status {
                                              out.emplace(key);
                                              return Ok();
                                            }));
  }
  return out;
}

// ---- Required references ----

Status FolderStateSnapshot::requireRecordReferences(std::string_view collection, std::string_view key,
                                                    const std::vector<std::string>& required) {
  auto entry = collections_.Get(collection, key);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return Fail(Error("required record is missing"));
  const std::vector<std::string>& objects = entry->Record.Objects;
  for (const std::string& id : required) {
    if (id.empty()) continue;
    if (std::find(objects.begin(), objects.end(), id) == objects.end()) {
      return Fail(Error("record omits a required immutable object reference"));
    }
  }
  return Ok();
}

}  // namespace quillomar::store
