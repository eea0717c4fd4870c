#include "core/PortableContractLib/store/snapshot.h"

#include <algorithm>
#include <optional>

#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {

bool IsOutcomeBusinessCollection(std::string_view collection) {
  return std::find(std::begin(kOutcomeBusinessCollections), std::end(kOutcomeBusinessCollections), collection) !=
         std::end(kOutcomeBusinessCollections);
}

FolderStateSnapshot::FolderStateSnapshot(stateindex::PersistentIndex tree, std::string root,
                                         std::shared_ptr<DefinitionSummaryCache> summaries)
    : root_(std::move(root)), tree_(std::move(tree)), collections_(tree_, root_), summaries_(std::move(summaries)) {}

Status FolderStateSnapshot::VisitTopLevelChanges(const Context& ctx, std::string_view first, std::string_view second,
                                                 const stateindex::IndexChangeVisitor& visitor) const {
  if (first == second) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  auto firstRoot = tree_.rootToRead(first);
  if (!firstRoot) return Fail(firstRoot.error());
  auto secondRoot = tree_.rootToRead(second);
  if (!secondRoot) return Fail(secondRoot.error());
  return tree_.VisitChanges(ctx, *firstRoot, *secondRoot, visitor);
}

Result<std::string> FolderStateSnapshot::ApplyTopLevel(std::string_view root,
                                                       const std::vector<stateindex::IndexChange>& changes) const {
  if (changes.empty()) return std::string(root);
  auto rootID = tree_.rootToRead(root);
  if (!rootID) return Fail(rootID.error());
  auto next = tree_.Apply(*rootID, changes);
  if (!next) return Fail(next.error());
  return stateindex::IndexRootHex(*next);
}

Result<std::string> FolderStateSnapshot::SetTopLevel(std::string_view root,
                                                     const std::vector<stateindex::IndexChange>& changes) const {
  if (changes.empty()) return std::string(root);
  auto next = tree_.rootToRead(root);
  if (!next) return Fail(next.error());
  for (const stateindex::IndexChange& change : changes) {
    std::optional<objects::ObjectId> record;
    if (!change.ObjectID.empty()) {
      if (!objects::ValidObjectID(change.ObjectID)) return Fail(Error("invalid indexed state entry"));
      auto id = tree_.idToRead(change.ObjectID);
      if (!id) return Fail(id.error());
      record = *id;
    }
    auto set = tree_.Set(*next, change.Key, record);
    if (!set) return Fail(set.error());
    *next = *set;
  }
  return stateindex::IndexRootHex(*next);
}

Result<stateindex::IndexedRecord> FolderStateSnapshot::EntryRecord(std::string_view objectID) const {
  auto id = tree_.idToRead(objectID);
  if (!id) return Fail(id.error());
  return tree_.Record(*id);
}

std::shared_ptr<const SuccessorTable> FolderStateSnapshot::RevisionChildren() const {
  std::lock_guard lock(childrenMu_);
  return revisionChildren_;
}

std::shared_ptr<const SuccessorTable> FolderStateSnapshot::SetRevisionChildren(
    std::shared_ptr<const SuccessorTable> table) {
  std::lock_guard lock(childrenMu_);
  if (!revisionChildren_) revisionChildren_ = std::move(table);
  return revisionChildren_;
}

Result<stateindex::CollectionChange> FolderStateSnapshot::recordChange(std::string_view collection,
                                                                       std::string_view kind, std::string_view id,
                                                                       std::string_view expectedObjectID,
                                                                       const json::Value& value,
                                                                       std::vector<std::string> objects) {
  auto text = json::Canonical(value);
  if (!text) return Fail(text.error());
  return recordChangeData(collection, kind, id, expectedObjectID, *text, std::move(objects));
}

Result<stateindex::CollectionChange> FolderStateSnapshot::recordChangeData(std::string_view collection,
                                                                           std::string_view kind, std::string_view id,
                                                                           std::string_view expectedObjectID,
                                                                           std::string_view data,
                                                                           std::vector<std::string> objects) {
  if (!IsOutcomeBusinessCollection(collection) || !portable::ValidEntityID(id)) {
    return Fail(Error("invalid business record identity"));
  }
  stateindex::IndexedRecord record;
  record.Version = 1;
  record.Kind = std::string(kind);
  record.ID = std::string(id);
  record.Data = std::string(data);
  record.Objects = std::move(objects);
  auto objectID = tree_.PutRecord(record);
  if (!objectID) return Fail(objectID.error());
  return stateindex::CollectionChange{std::string(collection), std::string(id), std::string(expectedObjectID),
                                      objectID->Hex()};
}

std::shared_ptr<FolderStateSnapshot> NewFolderStateSnapshot(const stateindex::PersistentIndex& tree,
                                                            std::string root) {
  return std::make_shared<FolderStateSnapshot>(tree, std::move(root), nullptr);
}

std::shared_ptr<FolderStateSnapshot> NewFolderStateSnapshotWithSummaries(
    const stateindex::PersistentIndex& tree, std::string root, std::shared_ptr<DefinitionSummaryCache> summaries) {
  return std::make_shared<FolderStateSnapshot>(tree, std::move(root), std::move(summaries));
}

namespace snapshot_detail {

Status checkRecordEnvelope(std::string_view collection, std::string_view key, std::string_view kind,
                           const stateindex::IndexedRecord& record) {
  if (record.Kind != kind) return Failf("unexpected %s record kind", collection);
  // Only the identity is read here, leniently: repeated keys and undeclared members are the strict decoder's
  // business, after the record has shown that it belongs under this key.
  json::ParseOptions options;
  options.allowDuplicateKeys = true;
  auto data = json::Parse(record.Data, options);
  const json::Value* id = data && data->IsObject() ? data->Find("id") : nullptr;
  if (id == nullptr || !id->IsString() || id->Text() != key) return Fail(Error("record identity differs from index"));
  return Ok();
}

}  // namespace snapshot_detail

}  // namespace quillomar::store
