// Whether a merged Doveza state keeps what both parents changed: configuration records, Outcome records, definitions
// (three ways against the merge base) and the Data & skills rules. The first parent is always the local side.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/permissions.h"
#include "core/PortableContractLib/store/approvals.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/derived.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace mergevalidation {

constexpr std::string_view kApprovalsDomain = "capability-approvals";

bool isConfigurationCollection(std::string_view name) {
  return name == kAppTagsCollection || name == kAppDataLocationsCollection || name == kDeliveryPresetsCollection;
}

bool isDerivedCollection(std::string_view name) {
  const std::vector<std::string> all = derivedCollections();
  return std::find(all.begin(), all.end(), name) != all.end();
}

// The record object identity of the entry under `key`, "" when there is none.
Result<std::string> entryObject(FolderStateSnapshot& snapshot, std::string_view collection, std::string_view key) {
  auto entry = snapshot.Collections().Get(collection, key);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return std::string();
  return entry->ObjectID;
}

struct approvalAtRevision {
  portable::CapabilityApproval Value;
  std::string Revision;
  bool Found = false;
};

// The approval entry of `item` in `snapshot`, resolved and decoded strictly; absent is found false.
Result<approvalAtRevision> readApproval(FolderStateSnapshot& snapshot, std::string_view item,
                                        const ObjectResolver& resolver) {
  auto entry = snapshot.DefinitionRevision(kApprovalsDomain, item);
  if (!entry) return Fail(entry.error());
  approvalAtRevision out;
  if (!entry->Found) return out;
  CommittedDefinition committed;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, entry->Record.RevisionID, kApprovalsDomain, item, committed));
  QUILLOMAR_TRY(portable::DecodeStrict(committed.Payload, out.Value));
  out.Revision = entry->Record.RevisionID;
  out.Found = true;
  return out;
}

}  // namespace mergevalidation

Status FolderStateSnapshot::validateMergedChanges(const Context& ctx, std::string_view first, std::string_view second,
                                                  const ObjectResolver& resolver) {
  if (first == second) return Fail(Error("merge parents must be distinct"));
  auto local = snapshotAtFolderCommit(first, resolver);
  if (!local) return Fail(local.error());
  auto origin = snapshotAtFolderCommit(second, resolver);
  if (!origin) return Fail(origin.error());
  std::vector<FolderStateSnapshot*> parents = {local->get(), origin->get()};
  QUILLOMAR_TRY(validateMergedFolderConfiguration(ctx, parents, first, resolver, second));

  bool outcomesChecked = false;
  bool dataAndSkills = false;
  std::vector<std::string> domains;
  for (FolderStateSnapshot* parent : parents) {
    QUILLOMAR_TRY(VisitTopLevelChanges(
        ctx, parent->Root(), Root(), [&](std::string_view name, std::string_view, std::string_view) -> Status {
          // Configuration records were judged as a whole above.
          if (mergevalidation::isConfigurationCollection(name)) return Ok();
          const size_t slash = name.find('/');
          const std::string_view head = name.substr(0, slash);
          const bool hasRest = slash != std::string_view::npos;
          if (IsOutcomeBusinessCollection(head)) {
            if (hasRest) return Failf("invalid business collection %s", name);
            // Outcome records are judged against both parents at once, so one walk that meets them is enough.
            if (outcomesChecked) return Ok();
            outcomesChecked = true;
            return ValidateMergedOutcomes(&ctx, first, second, resolver);
          }
          if (head == "definitions") {
            if (!hasRest) return Fail(Error("invalid definition collection"));
            const std::string domain(name.substr(slash + 1));
            if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
            return Ok();
          }
          if (head == "derived") {
            if (!mergevalidation::isDerivedCollection(name)) return Fail(Error("unknown derived collection"));
            dataAndSkills = true;
            return Ok();
          }
          if (head == kConfirmationHistoryCollection) {
            return Fail(Error("per-result confirmation history cannot be introduced by a merge"));
          }
          // Retired collections may differ here: a parent may still carry them from before they were retired.
          return Ok();
        }));
  }

  if (domains.empty()) {
    if (dataAndSkills) return validateDataAndSkillsSince(ctx, (*local)->Root(), resolver);
    return Ok();
  }
  // The merge base is only needed to tell which side changed a definition.
  auto base = folderMergeBase(ctx, first, second, resolver);
  if (!base) return Fail(base.error());
  for (const std::string& domain : domains) {
    QUILLOMAR_TRY(validateMergedDefinitions(ctx, **base, **local, **origin, domain, resolver));
  }
  return validateDataAndSkillsSince(ctx, (*local)->Root(), resolver);
}

Status FolderStateSnapshot::validateMergedDefinitions(const Context& ctx, FolderStateSnapshot& base,
                                                      FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                                      std::string_view domain, const ObjectResolver& resolver) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  std::set<std::string> changed;
  const stateindex::CollectionChangeVisitor collect = [&](std::string_view key, std::string_view, std::string_view) -> Status {
    changed.emplace(key);
    return Ok();
  };
  QUILLOMAR_TRY(local.Collections().VisitChanges(ctx, base.Root(), *collection, collect));
  QUILLOMAR_TRY(origin.Collections().VisitChanges(ctx, base.Root(), *collection, collect));
  QUILLOMAR_TRY(Collections().VisitChanges(ctx, base.Root(), *collection, collect));

  for (const std::string& id : changed) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto b = mergevalidation::entryObject(base, *collection, id);
    if (!b) return Fail(b.error());
    auto l = mergevalidation::entryObject(local, *collection, id);
    if (!l) return Fail(l.error());
    auto o = mergevalidation::entryObject(origin, *collection, id);
    if (!o) return Fail(o.error());
    auto m = mergevalidation::entryObject(*this, *collection, id);
    if (!m) return Fail(m.error());

    if (*l != *b && *o == *b && *m != *l) {
      if (!validateRenamedEntry(domain, id, local, resolver)) {
        return Failf("merge dropped the local change to definition %s", id);
      }
    } else if (*o != *b && *l == *b && *m != *o) {
      if (!validateRenamedEntry(domain, id, origin, resolver)) {
        return Failf("merge dropped the origin change to definition %s", id);
      }
    } else if (*m != *l && *m != *o) {
      QUILLOMAR_TRY(validateResolutionEntry(domain, id, *b, *l, *o, local, origin, resolver));
    }

    if (*m == *l && *m == *o) continue;
    auto entry = DefinitionRevision(domain, id);
    if (!entry) return Fail(entry.error());
    if (domain == mergevalidation::kApprovalsDomain) {
      QUILLOMAR_TRY(validateMergedCapabilityApproval(ctx, local, origin, id, resolver));
    }
    const std::string revision = entry->Found ? entry->Record.RevisionID : std::string();
    QUILLOMAR_TRY(validateDefinitionInSnapshot(ctx, domain, id, revision, resolver));
  }
  return Ok();
}

Status FolderStateSnapshot::validateMergedCapabilityApproval(const Context& ctx, FolderStateSnapshot& local,
                                                             FolderStateSnapshot& origin, std::string_view item,
                                                             const ObjectResolver& resolver) {
  auto merged = mergevalidation::readApproval(*this, item, resolver);
  if (!merged) return Fail(merged.error());
  if (!merged->Found) return Fail(Error("merge cannot remove Data & skills approval"));
  for (FolderStateSnapshot* side : {&local, &origin}) {
    auto approval = mergevalidation::readApproval(*side, item, resolver);
    if (!approval) return Fail(approval.error());
    if (!approval->Found) continue;
    if (merged->Value.AuthorizationGeneration < approval->Value.AuthorizationGeneration) {
      return Fail(Error("merge cannot roll back Data & skills approval"));
    }
    auto descends = capabilityApprovalDescends(ctx, merged->Revision, approval->Revision, item, resolver);
    if (!descends) return Fail(descends.error());
    if (*descends) continue;
    // Two approvals made side by side: the merged one may not grant anything the side's approval did not.
    auto narrowed = portable::NarrowCapabilityPermissions(approval->Value.Permissions, merged->Value.Permissions);
    if (!narrowed) {
      return Failf("concurrent Data & skills approvals require explicit resolution: %w", narrowed.error());
    }
  }
  return Ok();
}

Result<std::vector<DefinitionNameClash>> DefinitionNameClashes(const Context& ctx, FolderStateSnapshot& base,
                                                               FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                                               std::string_view domain, const ObjectResolver& resolver) {
  struct sideNames {
    std::set<std::string> changed;
    std::map<std::string, std::string> names;  // name value -> identity
  };
  sideNames sides[2];
  FolderStateSnapshot* snapshots[2] = {&local, &origin};
  for (int i = 0; i < 2; ++i) {
    sideNames& side = sides[i];
    FolderStateSnapshot& snapshot = *snapshots[i];
    QUILLOMAR_TRY(snapshot.VisitDefinitionChanges(ctx, base.Root(), domain, [&](std::string_view id, bool) -> Status {
      side.changed.emplace(id);
      auto keys = snapshot.uniqueNames(domain, id, resolver);
      if (!keys) return Fail(keys.error());
      for (const uniqueName& key : *keys) {
        if (key.rename) side.names.insert_or_assign(key.value, std::string(id));
      }
      return Ok();
    }));
  }
  std::vector<DefinitionNameClash> clashes;
  for (const auto& localName : sides[0].names) {
    auto originName = sides[1].names.find(localName.first);
    if (originName == sides[1].names.end()) continue;
    if (originName->second == localName.second) continue;
    if (sides[1].changed.count(localName.second) != 0) continue;
    clashes.push_back(DefinitionNameClash{std::string(domain), localName.second, originName->second});
  }
  return clashes;
}

}  // namespace quillomar::store
