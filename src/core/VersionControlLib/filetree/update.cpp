#include "core/VersionControlLib/filetree/update.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::filetree {

namespace update_detail {

using pathrules::LastOf;
using pathrules::ParentOf;

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out.push_back('/');
  out.append(name);
  return out;
}
// The root counts as -1, a top-level directory as 0.
int64_t Depth(std::string_view key) {
  return key.empty() ? -1 : static_cast<int64_t>(std::count(key.begin(), key.end(), '/'));
}

// Metadata compared as stored: schema, payload bytes and objects.
bool SameStoredMetadata(const std::optional<FileMetadata>& a, const std::optional<FileMetadata>& b) {
  const bool ea = emptyFileMetadata(a);
  const bool eb = emptyFileMetadata(b);
  if (ea || eb) return ea && eb;
  return a->Schema == b->Schema && a->Data == b->Data && a->Objects == b->Objects;
}

Error PathConflict(std::string_view a, std::string_view b) {
  return Errorf("file/directory path conflict between %q and %q", a, b);
}

// Changed keys of a base map against current entries reached through `find` (key -> const File* or null) and
// listed through `each` (calls back with key and File).
template <class Find, class Each>
std::vector<std::string> ChangedPaths(const FileVersionMap& base, Find find, Each each) {
  std::vector<std::string> out;
  each([&](const std::string& key, const File& f) {
    auto it = base.find(key);
    if (it == base.end() || !sameFileEntry(it->second, f)) out.push_back(key);
  });
  for (const auto& [key, v] : base) {
    if (find(key) == nullptr) out.push_back(key);
  }
  return out;
}

// The present entries of an affected directory: its base tree (shared with the reader's cache, never copied whole)
// and the changes made to it, by name key (an empty slot for a removed entry).
struct loadedDirectory {
  std::shared_ptr<const directoryTree> base;
  std::map<std::string, std::optional<directoryTreeEntry>> changes;

  const directoryTreeEntry* find(const std::string& nameKey) const {
    if (auto it = changes.find(nameKey); it != changes.end()) return it->second ? &*it->second : nullptr;
    return base ? base->find(nameKey) : nullptr;
  }
};

}  // namespace update_detail

bool sameFileEntry(const FileVersion& saved, const File& working) {
  if (saved.Path != working.Path || saved.IsDirectory != working.IsDirectory) return false;
  if (saved.IsDirectory) return true;
  return saved.ContentHash == working.ContentHash && saved.SizeBytes == working.SizeBytes &&
         update_detail::SameStoredMetadata(saved.Metadata, working.Metadata);
}

std::vector<std::string> changedFilePaths(const FileVersionMap& base, const FileMap& current) {
  auto out = update_detail::ChangedPaths(
      base,
      [&](const std::string& key) -> const File* {
        auto it = current.find(key);
        return it == current.end() ? nullptr : &it->second;
      },
      [&](const auto& visit) {
        for (const auto& [key, f] : current) visit(key, f);
      });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> changedTreePaths(const FileVersionMap& base, const std::vector<File>& current,
                                          const std::unordered_map<std::string, std::string>& manifests) {
  std::unordered_map<std::string_view, const File*> byKey;
  byKey.reserve(current.size());
  for (const File& f : current) byKey[f.NormalizedPath] = &f;  // the last of repeated keys, as a map would keep
  auto out = update_detail::ChangedPaths(
      base,
      [&](const std::string& key) -> const File* {
        auto it = byKey.find(key);
        return it == byKey.end() ? nullptr : it->second;
      },
      [&](const auto& visit) {
        for (const auto& [key, f] : byKey) visit(std::string(key), *f);
      });
  std::vector<std::string> restored;  // content unchanged, stored anew
  const std::unordered_set<std::string_view> seen(out.begin(), out.end());
  for (const auto& [key, v] : base) {
    if (seen.contains(key)) continue;
    if (auto it = manifests.find(key); it != manifests.end() && it->second != v.ManifestHash) restored.push_back(key);
  }
  out.insert(out.end(), std::make_move_iterator(restored.begin()), std::make_move_iterator(restored.end()));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> changedTreePathsWith(const FileVersionMap& base, std::vector<std::string> changedFiles,
                                              const std::unordered_map<std::string, std::string>& manifests) {
  const size_t known = changedFiles.size();
  for (const auto& [key, v] : base) {
    auto it = manifests.find(key);
    if (it == manifests.end() || it->second == v.ManifestHash) continue;
    if (std::binary_search(changedFiles.begin(), changedFiles.begin() + static_cast<std::ptrdiff_t>(known), key)) {
      continue;
    }
    changedFiles.push_back(key);
  }
  // Only the few restored keys are out of place: sort them and merge them in.
  std::sort(changedFiles.begin() + static_cast<std::ptrdiff_t>(known), changedFiles.end());
  std::inplace_merge(changedFiles.begin(), changedFiles.begin() + static_cast<std::ptrdiff_t>(known),
                     changedFiles.end());
  return changedFiles;
}

Status checkChangedTreePaths(directoryTreeReader& reader, const std::optional<objects::ObjectId>& baseRoot,
                             const FileMap& files, const std::vector<std::string>& changed) {
  using namespace update_detail;
  for (const std::string& key : changed) {
    auto it = files.find(key);
    if (it == files.end()) continue;
    const File& f = it->second;
    if (auto valid = pathrules::validatePortableFilePath(f.Path); !valid) {
      if (std::string part = pathrules::windowsUnkeepablePart(f.Path); !part.empty()) {
        return Fail(pathrules::NewWindowsUnkeepableNameError(f.Path, part));
      }
      return Failf("cannot save %q: %w", f.Path, valid.error());
    }
    const std::string_view parentKey = ParentOf(key);
    if (!parentKey.empty()) {
      auto parent = files.find(std::string(parentKey));
      if (parent == files.end() || !parent->second.IsDirectory) return Fail(PathConflict(parentKey, f.Path));
      if (ParentOf(f.Path) != parent->second.Path) {
        return Fail(errFolderSpelledTwoWays(parent->second.Path, ParentOf(f.Path)));
      }
    }
    if (f.IsDirectory || !baseRoot) continue;
    // Listed by the spelled path, which matches by key like the key itself but, unlike a case-folded key, is known
    // to be within the portable length.
    auto below = reader.readDirectory(*baseRoot, f.Path);
    if (!below) return Fail(below.error());
    if (!*below) continue;
    for (const directoryTreeEntryAt& e : **below) {
      if (auto other = files.find(e.NormalizedPath()); other != files.end()) {
        return Fail(PathConflict(f.Path, other->second.Path));
      }
    }
  }
  return Ok();
}

Result<objects::ObjectId> updateDirectoryTrees(directoryTreeReader& reader,
                                               const std::optional<objects::ObjectId>& baseRoot,
                                               const SharedFileVersionMap& files, const std::vector<std::string>& changed,
                                         const TreeStoreFunc& store) {
  const sharedFileLookup find = [&files](const std::string& key) -> const sharedFileVersion* {
    auto it = files.find(key);
    return it == files.end() ? nullptr : &it->second;
  };
  return updateDirectoryTrees(reader, baseRoot, find, changed, store);
}

Result<objects::ObjectId> updateDirectoryTrees(directoryTreeReader& reader,
                                               const std::optional<objects::ObjectId>& baseRoot,
                                               const sharedFileLookup& find, const std::vector<std::string>& changed,
                                         const TreeStoreFunc& store) {
  using namespace update_detail;
  const auto listedDirectory = [&](std::string_view key) {
    const sharedFileVersion* v = find(std::string(key));
    return v != nullptr && v->EntryType == sharedEntryTypeDirectory;
  };
  // A present path whose parent is not a listed directory has no tree to go into: refuse the list before anything
  // is read or written.
  const auto checkParent = [&](const std::string& key) -> Status {
    const sharedFileVersion* v = find(key);
    if (v == nullptr) return Ok();
    const std::string_view parent = ParentOf(key);
    if (!parent.empty() && !listedDirectory(parent)) return Fail(PathConflict(parent, v->Path));
    return Ok();
  };

  // 1. The affected directories: the root, changed directories and the listed directories above changed paths.
  std::unordered_set<std::string> affected{std::string()};
  for (const std::string& key : changed) {
    QUILLOMAR_TRY(checkParent(key));
    if (listedDirectory(key)) affected.insert(key);
    for (std::string_view p = ParentOf(key); !p.empty(); p = ParentOf(p)) {
      std::string dir(p);
      if (affected.contains(dir) || !listedDirectory(dir)) break;
      affected.insert(std::move(dir));
    }
  }

  // 2. Parents before children.
  std::vector<std::string> order(affected.begin(), affected.end());
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const int64_t da = Depth(a), db = Depth(b);
    return da != db ? da < db : a < b;
  });
  for (const std::string& dir : order) QUILLOMAR_TRY(checkParent(dir));

  // 3. The present entries of each affected directory, from the base.
  std::unordered_map<std::string, loadedDirectory> loaded;
  loaded.reserve(order.size());
  for (const std::string& dir : order) {
    loadedDirectory& entries = loaded[dir];
    std::optional<objects::ObjectId> treeID;
    std::string spelled;
    if (dir.empty()) {
      treeID = baseRoot;
    } else if (auto parent = loaded.find(std::string(ParentOf(dir))); parent != loaded.end()) {
      const directoryTreeEntry* e = parent->second.find(std::string(LastOf(dir)));
      if (e != nullptr && e->isDirectory()) {
        treeID = e->subtreeID();
        spelled = e->Name;  // any non-empty text: only the root is read with the top-level check
      }
    }
    if (!treeID) continue;
    auto tree = reader.readAt(*treeID, spelled);
    if (!tree) return Fail(tree.error());
    entries.base = std::move(*tree);
  }

  // 4. The changed entries replace what the base had.
  for (const std::string& key : changed) {
    auto parent = loaded.find(std::string(ParentOf(key)));
    if (parent == loaded.end()) continue;  // below a directory that is gone or became a file
    std::optional<directoryTreeEntry>& slot = parent->second.changes[std::string(LastOf(key))];
    slot.reset();
    const sharedFileVersion* v = find(key);
    if (v == nullptr) continue;
    auto entry = directoryTreeEntryFor(*v);
    if (!entry) return Fail(entry.error());
    entry->Name = std::string(LastOf(v->Path));
    slot = std::move(*entry);
  }

  // 5. Deepest first, the root last.
  std::unordered_map<std::string, objects::ObjectId> written;
  written.reserve(order.size());
  for (auto dir = order.rbegin(); dir != order.rend(); ++dir) {
    loadedDirectory& d = loaded.at(*dir);
    std::vector<directoryTreeEntry> entries;
    entries.reserve((d.base ? d.base->Entries.size() : 0) + d.changes.size());
    const auto add = [&](const std::string& nameKey, directoryTreeEntry e) {
      if (e.isDirectory()) {
        if (auto child = written.find(Join(*dir, nameKey)); child != written.end()) e.Tree = child->second.Hex();
      }
      entries.push_back(std::move(e));
    };
    if (d.base) {
      for (const directoryTreeEntry& e : d.base->Entries) {
        if (!d.changes.contains(e.normalized)) add(e.normalized, e);
      }
    }
    for (auto& [nameKey, e] : d.changes) {
      if (e) add(nameKey, std::move(*e));
    }
    d = loadedDirectory{};
    auto payload = encodeDirectoryTree(std::move(entries), dir->empty());
    if (!payload) return Fail(payload.error());
    auto id = store(*payload);
    if (!id) return Fail(id.error());
    written.emplace(*dir, *id);
  }
  return written.at(std::string());
}

}  // namespace quillomar::filetree
