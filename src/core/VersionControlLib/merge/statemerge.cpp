#include "core/VersionControlLib/merge/statemerge.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/random.h"
#include "core/base/sha256.h"
#include "platform/fs.h"

namespace quillomar::merge {

namespace statemerge {

// The preview's directory and pack set, released and removed exactly once: by the normal way out, which reports the
// removal's failure, or by the destructor when fn unwinds.
class previewDirectory {
 public:
  previewDirectory(std::string dir, std::shared_ptr<objects::objectPackSet> packs)
      : dir_(std::move(dir)), packs_(std::move(packs)) {}
  previewDirectory(const previewDirectory&) = delete;
  previewDirectory& operator=(const previewDirectory&) = delete;
  ~previewDirectory() { (void)release(); }

  Status release() {
    if (done_) return Ok();
    done_ = true;
    objects::releaseObjectPacks(packs_);
    packs_.reset();
    return platform::RemoveAll(dir_);
  }

 private:
  std::string dir_;
  std::shared_ptr<objects::objectPackSet> packs_;
  bool done_ = false;
};

Result<std::string> makePreviewDirectory(const std::string& localRoot) {
  std::array<uint8_t, 8> bytes{};
  if (auto s = FillRandom(bytes); !s) return Fail(std::move(s).error());
  uint64_t n = 0;
  for (uint8_t b : bytes) n = (n << 8) | b;
  std::string dir = localRoot + "/" + std::string(statePreviewPrefix) + std::to_string(n);
  if (auto s = platform::Mkdir(dir, 0700); !s) return Fail(std::move(s).error());
  return dir;
}

}  // namespace statemerge

std::string StateConflict::Error() const {
  return Format("resolution required for state record %s / %s", Collection, Key);
}

quillomar::Error StateConflict::AsError() const {
  quillomar::Error inner = Collection.empty()
                               ? stateindex::IndexConflictError(conflict)
                               : stateindex::CollectionConflictError(stateindex::CollectionConflict(Collection, conflict));
  return quillomar::Error::Wrap(Error(), {inner}).WithDetail(std::make_shared<const StateConflict>(*this));
}

void ToJSON(json::Writer& w, const StateConflict& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.FieldOmitEmpty("collection", c.Collection);
  w.Field("key", c.Key);
  w.Field("localDeleted", c.LocalDeleted);
  w.Field("originDeleted", c.OriginDeleted);
  w.EndObject();
}

std::string stateConflictID(std::string_view collection, std::string_view key) {
  Sha256 h;
  h.Update(collection);
  h.Update(std::string_view("\0", 1));
  h.Update(key);
  std::string id(1, '\0');
  id += "state/";
  id += h.HexSum();
  return id;
}

StateConflict newStateConflict(std::string_view collection, std::string_view key, std::string_view base,
                               std::string_view local, std::string_view origin) {
  StateConflict c;
  c.ID = stateConflictID(collection, key);
  c.Collection = std::string(collection);
  c.Key = std::string(key);
  c.LocalDeleted = local.empty();
  c.OriginDeleted = origin.empty();
  c.conflict = stateindex::IndexConflict(std::string(key), std::string(base), std::string(local), std::string(origin));
  return c;
}

Result<stateindex::IndexRoot> mergeSnapshotState(const stateindex::PersistentIndex& index,
                                                 const stateindex::IndexRoot& base, const stateindex::IndexRoot& local,
                                                 const stateindex::IndexRoot& origin,
                                                 const StateConflictResolver& resolver) {
  // The merge is one step of a publication that has already been decided; it is never cut short half way.
  const Context ctx = Context::Background();
  auto ask = [&resolver](const StateConflict& c) -> Result<std::string> {
    if (!resolver) return Fail(c.AsError());
    return resolver(c);
  };
  const stateindex::CollectionConflictResolver inCollection =
      [&ask](std::string_view collection, std::string_view key, std::string_view baseID, std::string_view left,
             std::string_view right) -> Result<std::string> {
    // Derived collections are recomputed from the rest of the state: the local side wins, removal included.
    if (collection.starts_with(derivedCollectionPrefix)) return std::string(left);
    return ask(newStateConflict(collection, key, baseID, left, right));
  };
  return index.Merge(&ctx, base, local, origin, [&](const stateindex::IndexConflict& c) -> Result<std::string> {
    bool allCollections = true;
    for (const std::string* id : {&c.Base, &c.Left, &c.Right}) {
      if (id->empty()) continue;
      // A conflict names each side's entry as the text its node stores.
      auto recordID = index.idToRead(*id);
      if (!recordID) return Fail(std::move(recordID).error());
      auto record = index.Record(*recordID);
      if (!record) return Fail(std::move(record).error());
      if (record->Kind != stateindex::collectionRecordKind) allCollections = false;
    }
    if (allCollections) {
      stateindex::RecordCollections collections(index, base);
      return collections.mergeConflict(&ctx, local, origin, inCollection, c.Key, c.Base, c.Left, c.Right);
    }
    return ask(newStateConflict("", c.Key, c.Base, c.Left, c.Right));
  });
}

Status withStatePreview(const Context& ctx, const references::SyncWorkspace& ws, const StatePreviewFunc& fn) {
  auto dir = statemerge::makePreviewDirectory(ws.Layout().LocalRoot);
  if (!dir) return Fail(std::move(dir).error());
  objects::ObjectStore preview;
  preview.root = *dir;
  preview.packs = objects::objectPacksFor(*dir);
  statemerge::previewDirectory cleanup(*dir, preview.packs);

  // Reads the preview lacks come from the Doveza's store through its own handle; every write goes to the preview.
  const stateindex::PersistentIndex index = stateindex::NewPersistentIndex(ctx, ws.Store()).WithStaging(ctx, preview);
  Status ran = fn ? fn(index) : Ok();
  Status removed = cleanup.release();
  std::vector<Error> failures;
  if (!ran) failures.push_back(ran.error());
  if (!removed) failures.push_back(removed.error());
  if (failures.empty()) return Ok();
  return Fail(Join(std::move(failures)));
}

}  // namespace quillomar::merge
