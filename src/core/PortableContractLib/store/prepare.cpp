#include "core/PortableContractLib/store/prepare.h"

#include <set>

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/store/approvals.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/definitions/definitions.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {
namespace prepare {

// The one parent of a commit, or "" for none or several.
std::string_view onlyParent(const commit::SharedCommit& c) {
  return c.Parents.size() == 1 ? std::string_view(c.Parents[0]) : std::string_view();
}

// A delete commit as the new revision: the deletion must follow the live entry it deletes.
Status validateDefinitionDeletion(const ObjectResolver& resolver, std::string_view domain, std::string_view id,
                                  std::string_view expected, const commit::SharedCommit& deletion) {
  if (!deletableDefinitionDomain(domain)) return Failf("%s definitions cannot be deleted", domain);
  if (!deletion.ObjectDependencies.empty()) return Fail(Error("definition deletion lists dependencies"));
  if (expected.empty() || onlyParent(deletion) != expected) {
    return Fail(Error("definition deletion does not follow the snapshot entry"));
  }
  CommittedDefinition previous;
  auto st = ResolveCommittedDefinition(resolver, expected, domain, id, previous);
  if (st) return Ok();
  if (Is(st.error(), ErrDefinitionDeleted())) return Fail(Error("definition is already deleted"));
  return Fail(st.error());
}

// A Data & skills item keeps its identity and kind for its whole history, and a new item starts a history of its own.
Status validateCapabilityLineage(const ObjectResolver& resolver, std::string_view id, std::string_view expected,
                                 const CommittedDefinition& next) {
  if (expected.empty()) {
    if (!next.Commit.Parents.empty()) return Failf("new Data & skills item %s cannot continue another history", id);
    return Ok();
  }
  CommittedDefinition previous;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, expected, "capabilities", id, previous));
  if (previous.Summary.Identity != next.Summary.Identity || previous.Summary.CapabilityKind.empty() ||
      previous.Summary.CapabilityKind != next.Summary.CapabilityKind) {
    return Failf("Data & skills item %s changed its id or type in history", id);
  }
  return Ok();
}

Status validateApprovalChange(const ObjectResolver& resolver, std::string_view id, std::string_view expected,
                              const CommittedDefinition& next) {
  portable::CapabilityApproval approval;
  QUILLOMAR_TRY(portable::DecodeStrict(next.Payload, approval));
  if (expected.empty()) return ValidateCapabilityApprovalTransition(nullptr, approval);
  CommittedDefinition previousRevision;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, expected, "capability-approvals", id, previousRevision));
  portable::CapabilityApproval previous;
  QUILLOMAR_TRY(portable::DecodeStrict(previousRevision.Payload, previous));
  return ValidateCapabilityApprovalTransition(&previous, approval);
}

}  // namespace prepare

Status validateDefinitionRevisionChange(const Context& ctx, const ObjectResolver& resolver, std::string_view domain,
                                        std::string_view id, std::string_view expected, std::string_view next) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  if (!portable::ValidEntityID(id)) return Fail(Error("invalid definition identity"));

  if (next.empty()) {
    if (domain == "capability-approvals") {
      return Fail(Error("Data & skills approval cannot be removed; publish an empty scope"));
    }
    if (domain == "capabilities") return Fail(Error("Data & skills item cannot be removed; archive it"));
    if (deletableDefinitionDomain(domain)) {
      return Failf("%s definition cannot be removed; delete it so its history stays", domain);
    }
    return Ok();  // Apps and the Doveza settings
  }

  CommittedDefinition committed;
  if (auto st = ResolveCommittedDefinition(resolver, next, domain, id, committed); !st) {
    if (!Is(st.error(), ErrDefinitionDeleted())) return Fail(st.error());
    return prepare::validateDefinitionDeletion(resolver, domain, id, expected, committed.Commit);
  }
  if (domain == "capability-approvals") QUILLOMAR_TRY(prepare::validateApprovalChange(resolver, id, expected, committed));
  if (domain == "capabilities") QUILLOMAR_TRY(prepare::validateCapabilityLineage(resolver, id, expected, committed));

  const definitions::DefinitionCommitReader load = [&resolver](const std::string& objectID) -> Result<commit::SharedCommit> {
    auto object = readImmutableObject(resolver, objectID);
    if (!object) return Fail(object.error());
    commit::SharedCommit c;
    if (object->ObjectType != objects::ObjectTypeCommit || !decodeDefinitionCommit(object->Payload, c)) {
      return Fail(Error("invalid definition history object"));
    }
    return c;
  };
  QUILLOMAR_TRY(definitions::ValidateDefinitionRestore(ctx, load, committed.Commit));

  const commit::SharedCommit& c = committed.Commit;
  const std::string_view parent = prepare::onlyParent(c);
  if (expected == parent) return Ok();
  // A definition whose entry is gone comes back by restoring its last revision.
  if (expected.empty() && c.Operation == "restore" && parent == c.RestoreSource) return Ok();
  return Fail(Error("definition revision does not descend from the snapshot entry"));
}

Result<stateindex::IndexedRecord> definitionSnapshotRecord(std::string_view domain, std::string_view id,
                                                           std::string_view revision, const ObjectResolver& resolver) {
  DefinitionRevisionRecord data{std::string(id), std::string(revision), false};
  std::vector<std::string> objects;
  CommittedDefinition committed;
  if (auto st = ResolveCommittedDefinition(resolver, revision, domain, id, committed); !st) {
    if (!Is(st.error(), ErrDefinitionDeleted())) return Fail(st.error());
    data.Deleted = true;
    objects.emplace_back(revision);
  } else {
    auto entryObjects = definitionRecordObjects(domain, revision, resolver, committed);
    if (!entryObjects) return Fail(entryObjects.error());
    objects = std::move(entryObjects->Objects);
  }
  auto text = portable::EncodeCanonical(data);
  if (!text) return Fail(text.error());
  return stateindex::IndexedRecord{1, std::string(kDefinitionRevisionKind), std::string(id), std::move(*text),
                                   std::move(objects)};
}

Result<std::vector<stateindex::CollectionChange>> FolderStateSnapshot::PrepareDefinitions(
    const std::vector<DefinitionRevisionChange>& changes, const ObjectResolver& resolver) {
  // The checks need no cancellation: they only read immutable objects, and stopping half way would leave nothing to
  // resume.
  const Context never = Context::Background();
  std::set<std::string> seen;
  std::vector<stateindex::CollectionChange> out;
  struct pending {
    std::string domain, revision;
  };
  std::vector<pending> pendings;  // beside each change of `out`
  for (const DefinitionRevisionChange& change : changes) {
    auto collection = definitionCollection(change.Domain);
    if (!collection) return Fail(collection.error());
    std::string key = *collection;
    key.push_back('\0');
    key += change.ID;
    if (!seen.insert(std::move(key)).second) return Fail(Error("repeated definition change"));
    auto current = DefinitionRevision(change.Domain, change.ID);
    if (!current) return Fail(current.error());
    const std::string currentRevision = current->Found ? current->Record.RevisionID : std::string();
    if (currentRevision != change.ExpectedRevision) {
      return Fail(Error("definition snapshot changed since preparation"));
    }
    if (change.RevisionID == change.ExpectedRevision) continue;
    QUILLOMAR_TRY(validateDefinitionRevisionChange(never, resolver, change.Domain, change.ID, change.ExpectedRevision,
                                                   change.RevisionID));
    out.push_back({*collection, change.ID, current->Found ? current->ObjectID : std::string(), ""});
    pendings.push_back({change.Domain, change.RevisionID});
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (pendings[i].revision.empty()) continue;
    auto record = definitionSnapshotRecord(pendings[i].domain, out[i].Key, pendings[i].revision, resolver);
    if (!record) return Fail(record.error());
    auto objectID = tree_.PutRecord(*record);
    if (!objectID) return Fail(objectID.error());
    out[i].ObjectID = objectID->Hex();
  }
  if (out.empty()) return out;

  auto indexChanges = collections_.Prepare(out);
  if (!indexChanges) return Fail(indexChanges.error());
  auto next = ApplyTopLevel(root_, *indexChanges);
  if (!next) return Fail(next.error());
  auto after = NewFolderStateSnapshotWithSummaries(tree_, std::move(*next), summaries_);
  auto derivedChanges = after->derivedIndexChanges(never, *this, resolver);
  if (!derivedChanges) return Fail(derivedChanges.error());
  out.insert(out.end(), std::make_move_iterator(derivedChanges->begin()), std::make_move_iterator(derivedChanges->end()));
  return out;
}

Status FolderStateSnapshot::validateDefinitionCollection(const Context& ctx, std::string_view baseRoot,
                                                         std::string_view domain, const ObjectResolver& resolver) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  auto base = NewFolderStateSnapshotWithSummaries(tree_, std::string(baseRoot), summaries_);
  return collections_.VisitChanges(
      ctx, baseRoot, *collection, [&](std::string_view key, std::string_view, std::string_view) -> Status {
        auto before = base->DefinitionRevision(domain, key);
        if (!before) return Fail(before.error());
        auto now = DefinitionRevision(domain, key);
        if (!now) return Fail(now.error());
        const std::string expected = before->Found ? before->Record.RevisionID : std::string();
        const std::string revision = now->Found ? now->Record.RevisionID : std::string();
        QUILLOMAR_TRY(validateDefinitionRevisionChange(ctx, resolver, domain, key, expected, revision));
        return validateDefinitionInSnapshot(ctx, domain, key, revision, resolver);
      });
}

Status FolderStateSnapshot::validateDefinitionInSnapshot(const Context& ctx, std::string_view domain,
                                                         std::string_view id, std::string_view revision,
                                                         const ObjectResolver& resolver) {
  (void)ctx;  // every read here is of immutable objects and bounded by one definition
  if (revision.empty()) return Ok();
  auto live = ResolveDefinition(domain, id, resolver);
  if (!live) return Fail(live.error());
  if (live->Found) return Ok();
  auto deleted = DeletedDefinition(domain, id, resolver);
  if (!deleted) return Fail(deleted.error());
  if (deleted->Found) return Ok();
  return Fail(Error("definition is absent from the snapshot"));
}

}  // namespace quillomar::store
