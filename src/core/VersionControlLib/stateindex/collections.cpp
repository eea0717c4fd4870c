#include "core/VersionControlLib/stateindex/collections.h"

#include <map>
#include <set>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/json/json.h"

namespace quillomar::stateindex {

namespace collections_detail {

// The data of a descriptor record.
struct collectionRoot {
  std::string root;
};

void ToJSON(json::Writer& w, const collectionRoot& c) {
  w.BeginObject();
  w.Field("root", c.root);
  w.EndObject();
}

Status FromJSON(const json::Value& v, collectionRoot& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("root", &c.root).Finish();
}

const Error& ErrInvalidDescriptor() {
  static const Error err = NewSentinel("invalid record collection descriptor");
  return err;
}

// The collection root a descriptor record names, when the record is a valid descriptor of `name`.
Result<std::string> descriptorRoot(std::string_view name, const IndexedRecord& r) {
  if (r.Kind != collectionRecordKind || r.ID != name) return Fail(ErrInvalidDescriptor());
  collectionRoot data;
  if (!json::Unmarshal(r.Data, data)) return Fail(ErrInvalidDescriptor());
  if (!objects::ValidObjectID(data.root) || r.Objects.size() != 1 || r.Objects[0] != data.root) {
    return Fail(ErrInvalidDescriptor());
  }
  return std::move(data.root);
}

std::string pairKey(std::string_view collection, std::string_view key) {
  std::string out;
  out.reserve(collection.size() + 1 + key.size());
  out.append(collection);
  out.push_back('\0');
  out.append(key);
  return out;
}

}  // namespace collections_detail

std::string CollectionConflict::Error() const {
  return "conflicting collection record: " + Collection + " / " + Key;
}

quillomar::Error CollectionConflictError(const CollectionConflict& conflict) {
  return quillomar::Error(conflict.Error()).WithDetail(std::make_shared<const CollectionConflict>(conflict));
}

Result<RecordCollections::resolvedCollection> RecordCollections::readCollection(std::string_view name) const {
  auto found = tree.Get(root, name);
  if (!found) return Fail(std::move(found).error());
  if (rootErr_) return Fail(*rootErr_);
  if (!found->Found) return resolvedCollection{};
  // An entry holds its record id as the text its node stores.
  auto recordID = tree.idToRead(found->ObjectID);
  if (!recordID) return Fail(std::move(recordID).error());
  auto record = tree.Record(*recordID);
  if (!record) return Fail(std::move(record).error());
  auto collectionRoot = collections_detail::descriptorRoot(name, *record);
  if (!collectionRoot) return Fail(std::move(collectionRoot).error());
  auto rootID = tree.rootToRead(*collectionRoot);
  if (!rootID) return Fail(std::move(rootID).error());
  return resolvedCollection{*rootID, found->ObjectID};
}

Result<RecordCollections::resolvedCollection> RecordCollections::collection(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = descriptors_.find(std::string(name)); it != descriptors_.end()) return it->second;
  }
  auto resolved = readCollection(name);
  if (!resolved) return resolved;
  std::lock_guard lock(mu_);
  descriptors_[std::string(name)] = *resolved;
  return resolved;
}

Result<IndexedRecord> RecordCollections::readRecord(std::string_view key, std::string_view id) const {
  auto recordID = tree.idToRead(id);
  if (!recordID) return Fail(std::move(recordID).error());
  auto record = tree.Record(*recordID);
  if (!record) return record;
  if (record->ID != key) return Fail(Error("record identity does not match its index key"));
  return record;
}

void RecordCollections::remember(const std::string& cacheKey, memoRecord memo) {
  std::lock_guard lock(mu_);
  if (records_.size() >= collectionCacheEntries) return;
  records_[cacheKey] = std::move(memo);
}

Result<CollectionRecord> RecordCollections::Get(std::string_view collection, std::string_view key) {
  const std::string cacheKey = collections_detail::pairKey(collection, key);
  {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(cacheKey); it != records_.end()) {
      return CollectionRecord{it->second.record, it->second.id, it->second.found};
    }
  }
  auto resolved = this->collection(collection);
  if (!resolved) return Fail(std::move(resolved).error());
  auto found = tree.Get(resolved->root, key);
  if (!found) return Fail(std::move(found).error());
  memoRecord memo;
  if (found->Found) {
    auto record = readRecord(key, found->ObjectID);
    if (!record) return Fail(std::move(record).error());
    memo = memoRecord{std::move(*record), found->ObjectID, true};
  }
  CollectionRecord out{memo.record, memo.id, memo.found};
  remember(cacheKey, std::move(memo));
  return out;
}

Result<IndexedRecord> RecordCollections::GetEntry(std::string_view collection, std::string_view key,
                                                  std::string_view objectID) {
  const std::string cacheKey = collections_detail::pairKey(collection, key);
  bool listed = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(cacheKey); it != records_.end() && it->second.found && it->second.id == objectID) {
      return it->second.record;
    }
    if (auto it = paged_.find(cacheKey); it != paged_.end()) listed = it->second == objectID;
  }
  if (!listed) {
    auto got = Get(collection, key);
    if (!got) return Fail(std::move(got).error());
    if (!got->Found || got->ObjectID != objectID) {
      return Fail(Errorf("entry is not in record collection %s", collection));
    }
    return std::move(got->Record);
  }
  // A listed page already showed this object at this key: no second walk down the index.
  auto record = readRecord(key, objectID);
  if (!record) return record;
  remember(cacheKey, memoRecord{*record, std::string(objectID), true});
  return record;
}

Result<IndexPage> RecordCollections::recordPaged(std::string_view collection, Result<IndexPage> page) {
  if (!page) return page;
  std::lock_guard lock(mu_);
  for (const IndexEntry& e : page->Entries) {
    if (paged_.size() >= collectionCacheEntries) break;
    paged_[collections_detail::pairKey(collection, e.Key)] = e.ObjectID;
  }
  return page;
}

Result<IndexPage> RecordCollections::Page(std::string_view collection, std::string_view cursor, size_t limit) {
  auto resolved = this->collection(collection);
  if (!resolved) return Fail(std::move(resolved).error());
  return recordPaged(collection, tree.Page(resolved->root, cursor, limit));
}

Result<IndexPage> RecordCollections::PageAfterKey(std::string_view collection, std::string_view key, size_t limit) {
  auto resolved = this->collection(collection);
  if (!resolved) return Fail(std::move(resolved).error());
  return recordPaged(collection, tree.PageAfterKey(resolved->root, key, limit));
}

Result<IndexPage> RecordCollections::PageOrderedGroup(std::string_view collection, std::string_view group,
                                                      std::string_view cursor, size_t limit) {
  auto resolved = this->collection(collection);
  if (!resolved) return Fail(std::move(resolved).error());
  return tree.PageOrderedGroup(resolved->root, group, cursor, limit);
}

Result<std::string> RecordCollections::putDescriptor(std::string_view name, const IndexRoot& collectionRoot) const {
  if (!collectionRoot) return std::string();
  const std::string rootText = collectionRoot->Hex();
  IndexedRecord descriptor;
  descriptor.Kind = std::string(collectionRecordKind);
  descriptor.ID = std::string(name);
  auto data = json::Marshal(collections_detail::collectionRoot{rootText}, json::kCompact);
  if (!data) return Fail(std::move(data).error());
  descriptor.Data = std::move(*data);
  descriptor.Objects.push_back(rootText);
  auto id = tree.PutRecord(descriptor);
  if (!id) return Fail(std::move(id).error());
  return id->Hex();
}

Result<std::vector<IndexChange>> RecordCollections::Prepare(const std::vector<CollectionChange>& changes) {
  std::set<std::string> pairs;
  std::map<std::string, std::vector<const CollectionChange*>> byCollection;  // byte order of names
  for (const CollectionChange& c : changes) {
    if (!validIndexKey(c.Collection) || !validIndexKey(c.Key) ||
        !pairs.insert(collections_detail::pairKey(c.Collection, c.Key)).second) {
      return Fail(Error("invalid or repeated collection change"));
    }
    byCollection[c.Collection].push_back(&c);
  }
  std::vector<IndexChange> out;
  for (const auto& [name, group] : byCollection) {
    auto resolved = collection(name);
    if (!resolved) return Fail(std::move(resolved).error());
    std::vector<IndexChange> indexChanges;
    indexChanges.reserve(group.size());
    for (const CollectionChange* c : group) {
      if (!c->ObjectID.empty()) {
        auto recordID = tree.idToRead(c->ObjectID);
        if (!recordID) return Fail(std::move(recordID).error());
        auto record = tree.Record(*recordID);
        if (!record) return Fail(std::move(record).error());
        if (record->ID != c->Key) return Fail(Error("record identity differs from collection key"));
      }
      indexChanges.push_back(IndexChange{c->Key, c->ExpectedObjectID, c->ObjectID});
    }
    auto next = tree.Apply(resolved->root, indexChanges);
    if (!next) return Fail(std::move(next).error());
    if (*next == resolved->root) continue;
    auto descriptor = putDescriptor(name, *next);
    if (!descriptor) return Fail(std::move(descriptor).error());
    out.push_back(IndexChange{name, resolved->descriptor, std::move(*descriptor)});
  }
  return out;
}

Status RecordCollections::VisitChanges(const Context& ctx, std::string_view otherRoot, std::string_view collection,
                                       const CollectionChangeVisitor& visitor) {
  RecordCollections other(tree, otherRoot);
  return visitChangesSince(ctx, other, collection, visitor);
}

Status RecordCollections::VisitChanges(const Context& ctx, const IndexRoot& otherRoot, std::string_view collection,
                                       const CollectionChangeVisitor& visitor) {
  RecordCollections other(tree, otherRoot);
  return visitChangesSince(ctx, other, collection, visitor);
}

Status RecordCollections::visitChangesSince(const Context& ctx, RecordCollections& other, std::string_view collection,
                                            const CollectionChangeVisitor& visitor) {
  auto there = other.collection(collection);
  if (!there) return Fail(std::move(there).error());
  auto here = this->collection(collection);
  if (!here) return Fail(std::move(here).error());
  return tree.VisitChanges(ctx, there->root, here->root, visitor);
}

Result<IndexRoot> RecordCollections::Merge(const Context* ctx, const IndexRoot& left, const IndexRoot& right,
                                           const CollectionConflictResolver& resolver) {
  // A refused base root fails after the missing context, as the merge of roots given as text did.
  if (rootErr_ && ctx != nullptr) return Fail(*rootErr_);
  return tree.Merge(ctx, root, left, right, [&](const IndexConflict& c) -> Result<std::string> {
    return mergeConflict(ctx, left, right, resolver, c.Key, c.Base, c.Left, c.Right);
  });
}

Result<std::string> RecordCollections::mergeConflict(const Context* ctx, const IndexRoot& left,
                                                     const IndexRoot& right,
                                                     const CollectionConflictResolver& resolver,
                                                     std::string_view name, std::string_view, std::string_view,
                                                     std::string_view) {
  // The descriptors are resolved through the three states by name, which also checks that each present side is a
  // valid descriptor of that name.
  auto base = collection(name);
  if (!base) return Fail(std::move(base).error());
  RecordCollections leftState(tree, left);
  auto leftSide = leftState.collection(name);
  if (!leftSide) return Fail(std::move(leftSide).error());
  RecordCollections rightState(tree, right);
  auto rightSide = rightState.collection(name);
  if (!rightSide) return Fail(std::move(rightSide).error());

  const std::string collectionName(name);
  auto merged = tree.Merge(ctx, base->root, leftSide->root, rightSide->root,
                           [&](const IndexConflict& c) -> Result<std::string> {
                             if (!resolver) return Fail(CollectionConflictError(CollectionConflict(collectionName, c)));
                             auto chosen = resolver(collectionName, c.Key, c.Base, c.Left, c.Right);
                             if (!chosen || chosen->empty()) return chosen;
                             auto chosenID = tree.idToRead(*chosen);
                             if (!chosenID) return Fail(std::move(chosenID).error());
                             auto record = tree.Record(*chosenID);
                             if (!record) return Fail(std::move(record).error());
                             if (record->ID != c.Key) {
                               return Fail(Error("resolved record identity differs from collection key"));
                             }
                             return chosen;
                           });
  if (!merged) return Fail(std::move(merged).error());
  if (!*merged) return std::string();
  return putDescriptor(name, *merged);
}

}  // namespace quillomar::stateindex
