// Test helpers of the closure boundary: a Doveza's object store in a temporary directory, snapshots of files written
// as real directory trees, manifests, chunks, state indexes and commits, and the two walks the tests compare (the
// whole closure of some roots, and the pruned walk a sync makes).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/closure/boundary.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/references/references.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "testing/tempdir.h"

namespace quillomar::closure::closure_testing {

using commitgraph::NamedReference;

// Somewhere to write objects and the graph that reads them back.
class objectWriter {
 public:
  virtual ~objectWriter() = default;
  virtual std::string put(std::string_view type, std::string_view payload) const = 0;
  virtual const ObjectGraphReader& graph() const = 0;
};

// A Doveza with an empty object store in a temporary directory.
struct folder final : objectWriter {
  testing::TempDir dir{"quillomar-closure"};
  references::SyncWorkspace ws{makeLayout(dir)};

  static layout::StorageLayout makeLayout(const testing::TempDir& d) {
    layout::StorageLayout l = layout::TestStorageLayout(d);
    std::filesystem::create_directories(l.LocalRoot);
    return l;
  }

  std::string put(std::string_view type, std::string_view payload) const override {
    auto id = ws.Store().Put(Context::Background(), type, payload);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Hex() : std::string();
  }
  const ObjectGraphReader& graph() const override { return ws; }
};

// Objects in memory, read through the same reference listings and commit reader as a store: for tests that write
// many histories, where the disk would only add time.
class memoryGraph final : public objectWriter, public ObjectGraphReader {
 public:
  std::string put(std::string_view type, std::string_view payload) const override {
    std::string id = objects::objectDigest(type, payload);
    objects_.try_emplace(id, std::string(type), std::string(payload));
    return id;
  }
  const ObjectGraphReader& graph() const override { return *this; }

  Result<commit::SharedCommit> Commit(const Context&, const objects::ObjectId& id) const override {
    auto obj = find(id);
    if (!obj) return Fail(obj.error());
    if ((*obj)->first != "commit") return Fail(Errorf("object %s is not a commit", id.Hex()));
    return commit::DecodeSharedCommit((*obj)->second);
  }
  Result<std::map<objects::ObjectId, std::vector<NamedReference>>> NamedReferences(
      const Context&, std::span<const objects::ObjectId> ids) const override {
    std::map<objects::ObjectId, std::vector<NamedReference>> out;
    for (const objects::ObjectId& id : ids) {
      auto obj = find(id);
      if (!obj) return Fail(obj.error());
      auto named = references::ObjectNamedReferences((*obj)->first, (*obj)->second);
      if (!named) return Fail(named.error());
      out[id] = std::move(*named);
    }
    return out;
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context&, const objects::ObjectId& id) const override {
    auto obj = find(id);
    if (!obj) return Fail(obj.error());
    return references::ObjectReferences((*obj)->first, (*obj)->second);
  }

 private:
  using object = std::pair<std::string, std::string>;  // type, payload
  Result<const object*> find(const objects::ObjectId& id) const {
    auto it = objects_.find(id.Hex());
    if (it == objects_.end()) return Fail(Errorf("object %s not found", id.Hex()));
    return &it->second;
  }
  mutable std::unordered_map<std::string, object> objects_;
};

// The files of one saved state: path -> content. Content holding "|" is stored chunked, each piece one chunk blob
// listed by a manifest; other content is only hashed (a content hash is not a reference). Directories listed in
// `dirs` are kept even when empty.
struct snapshot {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
};

inline std::vector<std::string> chunksOf(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    out.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

// Stores the chunks and manifest of a chunked file and returns the manifest id.
inline std::string writeManifest(const objectWriter& f, std::string_view text) {
  std::vector<chunking::manifestChunk> chunks;
  int64_t offset = 0;
  for (const std::string& piece : chunksOf(text)) {
    const auto size = static_cast<int64_t>(piece.size());
    chunks.push_back({f.put("blob", piece), size, offset, offset + size});
    offset += size;
  }
  auto payload = chunking::encodeManifestPayload(offset, chunks);
  EXPECT_TRUE(payload) << payload.error().Message();
  return f.put("manifest", payload.value_or(""));
}

// Stores every tree (and manifest and chunk) of a snapshot and returns the root tree id.
inline std::string writeTree(const objectWriter& f, const snapshot& s) {
  std::vector<filetree::directoryTreeItem> items;
  for (const std::string& d : s.dirs) {
    filetree::directoryTreeItem item;
    item.Path = d;
    item.Entry.Type = "dir";
    items.push_back(std::move(item));
  }
  for (const auto& [path, text] : s.files) {
    filetree::directoryTreeItem item;
    item.Path = path;
    item.Entry.Type = "file";
    item.Entry.ContentHash = objects::objectDigest("blob", text);
    item.Entry.SizeBytes = static_cast<int64_t>(text.size());
    if (text.find('|') != std::string::npos) item.Entry.ManifestHash = writeManifest(f, text);
    items.push_back(std::move(item));
  }
  auto root = filetree::buildDirectoryTrees(
      items,
      [&](std::string_view payload) -> Result<objects::ObjectId> { return objects::IdOf(f.put("tree", payload)); });
  EXPECT_TRUE(root) << root.error().Message();
  return root ? root->Hex() : std::string();
}

// Stores a state index of one record per key (an inner node over one-entry leaves) and returns its root id. A
// record's value holding "|" also lists a blob of that value.
inline std::string writeState(const objectWriter& f, const std::map<std::string, std::string>& values) {
  stateindex::indexNode root;
  root.version = 1;
  int slot = 0;
  for (const auto& [key, value] : values) {
    stateindex::IndexedRecord record{1, "note", key, "{\"v\":\"" + value + "\"}", {}};
    if (value.find('|') != std::string::npos) record.Objects.push_back(f.put("blob", value));
    const std::string recordID = f.put("record", stateindex::encodeRecord(record));
    stateindex::indexNode leaf;
    leaf.version = 1;
    leaf.entries.push_back({key, recordID, ""});
    const std::string leafID = f.put("index", stateindex::encodeIndexNode(leaf));
    root.children.push_back({slot++, objects::ObjectIdOfCheckedText(leafID)});
  }
  return f.put("index", stateindex::encodeIndexNode(root));
}

inline std::string writeCommit(const objectWriter& f, const std::string& tree, std::vector<std::string> parents,
                               const std::string& stateRoot = "", const std::string& message = "") {
  commit::SharedCommit c;
  c.FormatVersion = 1;
  c.Domain = "files";
  c.Operation = "user_commit";
  c.Kind = "user_commit";
  c.CreatedAt = "2025-03-01T10:00:00.000000000Z";
  c.Message = message;
  c.Parents = std::move(parents);
  c.TargetHash = tree;
  c.ContentRoot = tree;
  c.Restorable = true;
  c.StateRoot = stateRoot;
  auto payload = objects::canonicalJSON(c);
  EXPECT_TRUE(payload) << payload.error().Message();
  return f.put("commit", payload.value_or(""));
}

// The id a path leads to from a root tree: a directory's tree, or a file's first reference (its manifest).
inline std::string idAt(const ObjectGraphReader& reader, const std::string& root, std::string_view path) {
  std::string current = root;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    auto named = reader.NamedReferences(Context::Background(), std::vector<objects::ObjectId>{objects::IdOf(current)});
    EXPECT_TRUE(named) << named.error().Message();
    if (!named) return "";
    std::string found;
    for (const auto& r : (*named)[objects::IdOf(current)]) {
      if (r.Name == name + "/" || r.Name == name) {
        found = r.Hash.Hex();
        break;
      }
    }
    EXPECT_FALSE(found.empty()) << "no " << name << " below " << current;
    current = found;
  }
  return current;
}

using objectSet = std::unordered_set<std::string>;

// The references of an object named by text, as text: the tests keep ids as the hex they wrote.
inline Result<std::vector<std::string>> TextReferences(const ObjectGraphReader& reader, const std::string& id) {
  auto refs = reader.ObjectReferences(Context::Background(), objects::IdOf(id));
  if (!refs) return Fail(refs.error());
  return objects::ObjectIdsHex(*refs);
}

// Everything reachable from `roots`, roots included.
inline objectSet closureOf(const ObjectGraphReader& reader, const std::vector<std::string>& roots) {
  objectSet seen(roots.begin(), roots.end());
  std::deque<std::string> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto refs = TextReferences(reader, id);
    EXPECT_TRUE(refs) << id << ": " << refs.error().Message();
    if (!refs) continue;
    for (const std::string& r : *refs) {
      if (seen.insert(r).second) queue.push_back(r);
    }
  }
  return seen;
}

// The tests keep ids as the hex they wrote. A boundary over ids given as text, parsed as a caller parses ids that
// arrive as text: empty ones name nothing and are left out.
inline std::unique_ptr<ClosureBoundary> newBoundary(const ObjectGraphReader& reader,
                                                    const std::vector<std::string>& trusted,
                                                    const std::map<std::string, std::vector<std::string>>& peers) {
  std::vector<objects::ObjectId> trustedIDs;
  for (const std::string& id : trusted) {
    if (!id.empty()) trustedIDs.push_back(objects::IdOf(id));
  }
  std::map<objects::ObjectId, std::vector<objects::ObjectId>> peerIDs;
  for (const auto& entry : peers) {
    auto& list = peerIDs[objects::IdOf(entry.first)];
    for (const std::string& id : entry.second) {
      if (!id.empty()) list.push_back(objects::IdOf(id));
    }
  }
  return NewClosureBoundary(reader, trustedIDs, peerIDs);
}

inline std::vector<objects::ObjectId> idsOf(const std::vector<std::string>& texts) {
  std::vector<objects::ObjectId> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(objects::IdOf(t));
  return out;
}

// Children of an object named by text, as text; without a boundary, all of the references.
inline Result<std::vector<std::string>> childrenOf(ClosureBoundary* boundary, const std::string& id,
                                                   const std::vector<std::string>& refs) {
  auto kept = Children(Context::Background(), boundary, objects::IdOf(id), idsOf(refs));
  if (!kept) return Fail(kept.error());
  return objects::ObjectIdsHex(*kept);
}
inline Result<std::vector<std::string>> childrenOf(ClosureBoundary& boundary, const std::string& id,
                                                   const std::vector<std::string>& refs) {
  return childrenOf(&boundary, id, refs);
}

inline std::vector<std::string> trustedHex(const ClosureBoundary& b) {
  std::vector<std::string> out;
  for (const objects::ObjectId& id : b.Trusted()) out.push_back(id.Hex());
  return out;
}

// The walk of a sync: breadth first from the roots, trusted objects are leaves, and every other object is expanded
// once with its references pruned by the boundary (all of them without one). Returns the objects reached.
struct walkResult {
  objectSet reached;
  std::vector<std::string> order;
};
inline walkResult syncWalk(const ObjectGraphReader& reader, ClosureBoundary* boundary,
                           const std::vector<std::string>& roots) {
  walkResult out;
  std::deque<std::string> queue;
  for (const std::string& r : roots) {
    if (out.reached.insert(r).second) queue.push_back(r);
  }
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    out.order.push_back(id);
    if (boundary != nullptr && boundary->IsTrusted(objects::IdOf(id))) continue;
    auto refs = TextReferences(reader, id);
    EXPECT_TRUE(refs) << id << ": " << refs.error().Message();
    if (!refs) continue;
    auto kept = childrenOf(boundary, id, *refs);
    EXPECT_TRUE(kept) << id << ": " << kept.error().Message();
    if (!kept) continue;
    for (const std::string& r : *kept) {
      if (out.reached.insert(r).second) queue.push_back(r);
    }
  }
  return out;
}

}  // namespace quillomar::closure::closure_testing
