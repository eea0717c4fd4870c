// A state fixture for tests of the snapshot and of everything built on it: an object store (in memory, or a real
// Doveza object store in a temporary directory), a persistent index over it, a current state root that records are
// put into and removed from, definition commits in the commit format, and a resolver over the same objects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/store/resolver.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "testing/tempdir.h"

namespace quillomar::store::testing {

class StateFixture {
 public:
  // In memory: every read reaches the memory store (no shared cache scope).
  StateFixture() : memory_(std::make_shared<stateindex::testing::memoryStore>()) {
    index = stateindex::testing::MemoryIndex(memory_);
  }
  // On disk: a Doveza object store under a private temporary directory.
  struct OnDisk {};
  explicit StateFixture(OnDisk) : dir_(std::make_unique<quillomar::testing::TempDir>("quillomar-state")) {
    layout::FolderManifest m;
    m.FormatVersion = 1;
    m.FolderID = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
    m.Mode = "controlled";
    const layout::StorageLayout l = layout::layoutFromManifest(dir_->Path("doveza"), dir_->Path("home"), m);
    std::filesystem::create_directories(l.ObjectsRoot);
    disk_ = objects::NewFolderObjectStore(l);
    index = stateindex::NewPersistentIndex(Context::Background(), *disk_);
  }

  stateindex::PersistentIndex index;
  std::string root;  // the current state root ("" while empty)

  // Stores an object of any type and gives its identity.
  std::string PutObject(std::string_view type, std::string_view payload) {
    if (!disk_) {
      auto id = memory_->Put(type, payload);
      return id ? *id : std::string();
    }
    auto id = disk_->Put(Context::Background(), type, payload);
    return id ? id->Hex() : std::string();
  }
  // Stores a record object without placing it anywhere.
  std::string PutRecord(std::string_view kind, std::string_view id, std::string_view data,
                        std::vector<std::string> objects = {}) {
    stateindex::IndexedRecord r{1, std::string(kind), std::string(id), std::string(data), std::move(objects)};
    auto got = index.PutRecord(r);
    return got ? got->Hex() : std::string();
  }
  // Places a stored record object (or removes the key, for "") in a collection of the current root; fails the
  // calling test's expectations through an empty result when the index refuses.
  bool Set(std::string_view collection, std::string_view key, std::string objectID) {
    stateindex::RecordCollections c(index, root);
    auto current = c.Get(collection, key);
    if (!current) return false;
    auto changes = c.Prepare({{std::string(collection), std::string(key), current->ObjectID, std::move(objectID)}});
    if (!changes) return false;
    auto next = stateindex::testing::ApplyHex(index, root, *changes);
    if (!next) return false;
    root = *next;
    return true;
  }
  // PutRecord and Set in one step; the record object identity.
  std::string Put(std::string_view collection, std::string_view kind, std::string_view id, std::string_view data,
                  std::vector<std::string> objects = {}) {
    std::string objectID = PutRecord(kind, id, data, std::move(objects));
    return Set(collection, id, objectID) ? objectID : std::string();
  }

  // A definition commit in the commit format: "create" without parents, any other operation on top of `parent`.
  std::string DefinitionCommit(std::string_view domain, std::string_view entityID, std::string_view payload,
                               std::string_view operation = "create", std::string_view parent = "",
                               std::string_view createdAt = "2024-01-02T03:04:05Z") {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = std::string(domain);
    c.EntityID = std::string(entityID);
    c.Operation = std::string(operation);
    c.CreatedAt = std::string(createdAt);
    if (!parent.empty()) c.Parents.push_back(std::string(parent));
    if (operation != "delete") c.TargetHash = PutObject(objects::ObjectTypeBlob, payload);
    auto text = objects::canonicalJSON(c);
    return text ? PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }

  // Reads objects of this fixture's store by identity (unverified: readImmutableObject does the proving).
  ObjectResolver Resolver() const {
    auto read = index.read;
    return [read](std::string_view id) -> Result<ResolvedObject> {
      auto parsed = objects::ParseObjectIdToRead(id);
      if (!parsed) return Fail(parsed.error());
      auto object = read(*parsed);
      if (!object) return Fail(object.error());
      return ResolvedObject{object->Kind, object->Payload};
    };
  }

  std::shared_ptr<FolderStateSnapshot> Snapshot() const { return NewFolderStateSnapshot(index, root); }

  // The memory store (null on disk), for read counts and forged objects.
  const std::shared_ptr<stateindex::testing::memoryStore>& Memory() const { return memory_; }

 private:
  std::shared_ptr<stateindex::testing::memoryStore> memory_;
  std::unique_ptr<quillomar::testing::TempDir> dir_;
  std::optional<objects::ObjectStore> disk_;
};

}  // namespace quillomar::store::testing
