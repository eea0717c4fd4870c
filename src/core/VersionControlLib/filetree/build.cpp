// The full build: every tree of a Doveza from a flat list of items.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::filetree {

namespace build_detail {

using pathrules::LastOf;
using pathrules::ParentOf;

size_t Depth(std::string_view key) {
  return key.empty() ? 0 : 1 + static_cast<size_t>(std::count(key.begin(), key.end(), '/'));
}

// One directory during a build.
struct directory {
  std::string path;                                             // as spelled; empty for the root
  bool isExplicit = false;                                      // an item of type "dir" named it
  std::unordered_map<std::string, directoryTreeEntry> entries;  // by the key of the entry's name
};

class Builder {
 public:
  Builder() { nodes_.emplace(std::string(), directory{}); }

  // The node of a directory, created with its missing ancestors. Node references stay valid as the map grows.
  Result<directory*> node(std::string_view spelled, std::string_view key) {
    if (auto it = nodes_.find(std::string(key)); it != nodes_.end()) {
      if (it->second.path != spelled) return Fail(errFolderSpelledTwoWays(it->second.path, spelled));
      return &it->second;
    }
    auto parent = node(ParentOf(spelled), ParentOf(key));
    if (!parent) return parent;
    const std::string nameKey(LastOf(key));
    auto& siblings = (*parent)->entries;
    if (auto it = siblings.find(nameKey); it != siblings.end() && !it->second.isDirectory()) {
      return Failf("%q is both a file and a directory", spelled);
    }
    directory& d = nodes_.emplace(std::string(key), directory{std::string(spelled), false, {}}).first->second;
    directoryTreeEntry dir;
    dir.Name = std::string(LastOf(spelled));
    dir.Type = std::string(directoryTreeEntryTypeDir);
    siblings.insert_or_assign(nameKey, std::move(dir));
    return &d;
  }

  Status add(const directoryTreeItem& item) {
    auto key = pathrules::validatePortableFilePath(item.Path);
    if (!key) {
      if (std::string part = pathrules::windowsUnkeepablePart(item.Path); !part.empty()) {
        return Fail(pathrules::NewWindowsUnkeepableNameError(item.Path, part));
      }
      return Failf("invalid directory tree entry path %q", item.Path);
    }
    if (item.Entry.Type == directoryTreeEntryTypeDir) {
      auto d = node(item.Path, *key);
      if (!d) return Fail(d.error());
      if ((*d)->isExplicit) return Failf("directory %q is listed twice", item.Path);
      (*d)->isExplicit = true;
      return Ok();
    }
    auto parent = node(ParentOf(item.Path), ParentOf(*key));
    if (!parent) return Fail(parent.error());
    const std::string nameKey(LastOf(*key));
    if ((*parent)->entries.contains(nameKey)) return Failf("%q is listed twice or is also a directory", item.Path);
    directoryTreeEntry e = item.Entry;
    e.Name = std::string(LastOf(item.Path));
    e.Tree.clear();
    (*parent)->entries.emplace(nameKey, std::move(e));
    return Ok();
  }

  // Writes every directory after its subdirectories (deepest first), the root last.
  Result<objects::ObjectId> write(const TreeStoreFunc& store) {
    std::vector<std::string> keys;
    keys.reserve(nodes_.size());
    for (const auto& [key, d] : nodes_) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      const size_t da = Depth(a), db = Depth(b);
      return da != db ? da > db : a < b;
    });
    objects::ObjectId id;
    for (const std::string& key : keys) {
      directory& d = nodes_.at(key);
      std::vector<directoryTreeEntry> entries;
      entries.reserve(d.entries.size());
      for (auto& [nameKey, e] : d.entries) entries.push_back(std::move(e));
      d.entries.clear();
      auto payload = encodeDirectoryTree(std::move(entries), key.empty());
      if (!payload) return Fail(payload.error());
      auto stored = store(*payload);
      if (!stored) return Fail(stored.error());
      id = *stored;
      if (!key.empty()) nodes_.at(std::string(ParentOf(key))).entries.at(std::string(LastOf(key))).Tree = id.Hex();
    }
    return id;  // the root comes last
  }

 private:
  std::unordered_map<std::string, directory> nodes_;
};

}  // namespace build_detail

Result<objects::ObjectId> buildDirectoryTrees(const std::vector<directoryTreeItem>& items, const TreeStoreFunc& store) {
  build_detail::Builder builder;
  for (const directoryTreeItem& item : items) QUILLOMAR_TRY(builder.add(item));
  return builder.write(store);
}

}  // namespace quillomar::filetree
