// Test helpers for directory trees: an object store in memory that counts reads and writes, and short ids.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/sha256.h"

namespace quillomar::filetree::filetree_testing {

// A valid lower-case id made from any text.
inline std::string ID(std::string_view seed) { return Sha256Hex(seed); }
// The id of a tree the test holds as text (always lower-case hex here).
inline objects::ObjectId TreeID(std::string_view hex) { return objects::ObjectIdOfCheckedText(hex); }

// Objects in memory, by id. Reads and tree writes are counted (and listed) so that tests can see what an operation
// touched.
class MemoryObjects {
 public:
  // Stores a tree payload as a `tree` object.
  TreeStoreFunc Store() {
    return [this](std::string_view payload) -> Result<objects::ObjectId> {
      const objects::ObjectId id = objects::objectIdOf(objects::ObjectTypeTree, payload);
      objects_[id.Hex()] = objects::ObjectContent{std::string(objects::ObjectTypeTree), std::string(payload)};
      written.push_back(id.Hex());
      return id;
    };
  }
  ObjectReadFunc Read() {
    return [this](const objects::ObjectId& objectId) -> Result<objects::ObjectContent> {
      const std::string id = objectId.Hex();
      read.emplace_back(id);
      auto it = objects_.find(id);
      if (it == objects_.end()) return Fail(Errorf("object %s: %w", id, ErrNotExist()));
      return it->second;
    };
  }
  // Puts any object under an id of the caller's choice (damaged objects included).
  void Put(std::string id, std::string type, std::string payload) {
    objects_[std::move(id)] = objects::ObjectContent{std::move(type), std::move(payload)};
  }
  // Stores a payload as a tree and returns its id.
  std::string PutTree(std::string_view payload) { return Store()(payload)->Hex(); }
  const std::string& Payload(const std::string& id) const { return objects_.at(id).payload; }
  void ResetCounts() {
    read.clear();
    written.clear();
  }

  std::vector<std::string> read;     // ids asked for, in order
  std::vector<std::string> written;  // ids of stored trees, in order

 private:
  std::map<std::string, objects::ObjectContent> objects_;
};

// A file entry with a content hash made from `seed`.
inline directoryTreeEntry FileEntry(std::string name, std::string_view seed, int64_t size = 0) {
  directoryTreeEntry e;
  e.Name = std::move(name);
  e.Type = std::string(directoryTreeEntryTypeFile);
  e.ContentHash = ID(seed);
  e.SizeBytes = size;
  return e;
}

inline directoryTreeEntry DirEntry(std::string name, std::string tree) {
  directoryTreeEntry e;
  e.Name = std::move(name);
  e.Type = std::string(directoryTreeEntryTypeDir);
  e.Tree = std::move(tree);
  return e;
}

}  // namespace quillomar::filetree::filetree_testing
