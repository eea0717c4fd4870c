#include "core/VersionControlLib/merge/treemerge.h"

#include <algorithm>

#include "core/VersionControlLib/filetree/mergepaths.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/utf8.h"

namespace quillomar::merge {
namespace treemerge {

using filetree::sharedFileVersion;
using filetree::SharedFileVersionMap;

const sharedFileVersion* Find(const SharedFileVersionMap& tree, const std::string& key) {
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &it->second;
}

bool Below(std::string_view key, std::string_view ancestor) {
  return key.size() > ancestor.size() && key.starts_with(ancestor) && key[ancestor.size()] == '/';
}

std::vector<std::string> SortedKeys(const SharedFileVersionMap& tree) {
  std::vector<std::string> keys;
  keys.reserve(tree.size());
  for (const auto& kv : tree) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Whether sorted keys hold the key itself or one below it.
bool HoldsAtOrUnder(const std::vector<std::string>& sorted, const std::string& key) {
  if (std::binary_search(sorted.begin(), sorted.end(), key)) return true;
  const std::string prefix = key + "/";
  auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  return it != sorted.end() && it->starts_with(prefix);
}

std::vector<std::string> Choices(bool keepBoth) {
  std::vector<std::string> out = {std::string(choiceUseOrigin), std::string(choiceUseLocal)};
  if (keepBoth) out.emplace_back(choiceKeepBoth);
  return out;
}

// The spelling of an ancestor on one side: its own entry, else the prefix of the changed path's spelling, else the
// key.
std::string RootSpelling(const SharedFileVersionMap& tree, const std::string& ancestor, const std::string& changedKey) {
  if (const auto* e = Find(tree, ancestor)) return e->Path;
  if (const auto* e = Find(tree, changedKey)) return filetree::pathPrefixWithOriginalCase(e->Path, ancestor);
  return ancestor;
}

std::string LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace treemerge

void ToJSON(json::Writer& w, const FileConflict& c) {
  w.BeginObject();
  w.Field("path", c.Path);
  w.FieldOmitEmpty("localRoot", c.LocalRoot);
  w.FieldOmitEmpty("originRoot", c.OriginRoot);
  w.FieldOmitEmpty("structural", c.Structural);
  w.Field("localDeleted", c.LocalDeleted);
  w.Field("originDeleted", c.OriginDeleted);
  w.Field("choices", c.Choices);
  w.EndObject();
}

std::vector<FileConflict> analyzeFileTreeConflicts(const filetree::SharedFileVersionMap& base,
                                                   const filetree::SharedFileVersionMap& local,
                                                   const filetree::SharedFileVersionMap& origin) {
  using treemerge::Find;
  std::vector<FileConflict> conflicts;
  std::unordered_map<std::string, size_t> position;
  std::vector<std::string> localChanges;
  std::vector<std::string> originChanges;
  for (const std::string& key : filetree::fileTreeKeys({&base, &local, &origin})) {
    const auto* b = Find(base, key);
    const auto* l = Find(local, key);
    const auto* o = Find(origin, key);
    const bool localSame = filetree::sameSharedFile(l, b);
    const bool originSame = filetree::sameSharedFile(o, b);
    if (!localSame) localChanges.push_back(key);
    if (!originSame) originChanges.push_back(key);
    if (localSame || originSame || filetree::sameSharedFile(l, o)) continue;
    FileConflict c;
    c.Path = o != nullptr ? o->Path : l->Path;
    c.LocalRoot = c.OriginRoot = c.Path;
    c.Structural = l != nullptr && o != nullptr && l->isDirectory() != o->isDirectory();
    c.LocalDeleted = l == nullptr;
    c.OriginDeleted = o == nullptr;
    c.Choices = treemerge::Choices(l != nullptr);
    position[key] = conflicts.size();
    conflicts.push_back(std::move(c));
  }

  // Structural conflicts: every pair of a local change and an origin change where one key lies inside the other.
  // Both lists are in ascending key order, so for one local key the origin keys above it (its prefixes) come first
  // in the list and the keys below it form one contiguous run: visiting those, in that order, meets the pairs in the
  // order of the full pairwise scan, and a later pair at the same ancestor replaces an earlier one as it would there.
  const std::vector<std::string> localKeys = treemerge::SortedKeys(local);
  const std::vector<std::string> originKeys = treemerge::SortedKeys(origin);
  auto recordPair = [&](const std::string& localKey, const std::string& originKey) {
    const bool ancestorIsLocal = localKey.size() < originKey.size();
    const std::string& ancestor = ancestorIsLocal ? localKey : originKey;
    const std::string& descendant = ancestorIsLocal ? originKey : localKey;
    const auto& descendantTree = ancestorIsLocal ? origin : local;
    const auto& ancestorTree = ancestorIsLocal ? local : origin;
    if (Find(descendantTree, descendant) == nullptr) return;
    if (const auto* a = Find(ancestorTree, ancestor); a != nullptr && a->isDirectory()) return;
    FileConflict c;
    c.Path = ancestor;
    c.LocalRoot = treemerge::RootSpelling(local, ancestor, localKey);
    c.OriginRoot = treemerge::RootSpelling(origin, ancestor, originKey);
    c.Structural = true;
    const bool localHolds = treemerge::HoldsAtOrUnder(localKeys, ancestor);
    c.LocalDeleted = !localHolds;
    c.OriginDeleted = !treemerge::HoldsAtOrUnder(originKeys, ancestor);
    c.Choices = treemerge::Choices(localHolds);
    auto at = position.find(ancestor);
    if (at != position.end()) {
      conflicts[at->second] = std::move(c);
    } else {
      position[ancestor] = conflicts.size();
      conflicts.push_back(std::move(c));
    }
  };
  for (const std::string& lk : localChanges) {
    // Origin changes above the local key: its proper prefixes at "/" boundaries, shortest first.
    for (size_t slash = lk.find('/'); slash != std::string::npos; slash = lk.find('/', slash + 1)) {
      const std::string prefix = lk.substr(0, slash);
      if (std::binary_search(originChanges.begin(), originChanges.end(), prefix)) recordPair(lk, prefix);
    }
    const std::string under = lk + "/";
    for (auto it = std::lower_bound(originChanges.begin(), originChanges.end(), under);
         it != originChanges.end() && it->starts_with(under); ++it) {
      recordPair(lk, *it);
    }
  }
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const FileConflict& a, const FileConflict& b) {
    return pathrules::NormalizeRelativePath(a.Path) < pathrules::NormalizeRelativePath(b.Path);
  });
  return conflicts;
}

fileTreeMerger newFileTreeMerger(const filetree::SharedFileVersionMap& base,
                                 const filetree::SharedFileVersionMap& local,
                                 const filetree::SharedFileVersionMap& origin,
                                 const std::vector<FileConflict>& conflicts,
                                 const std::map<std::string, std::string>& decisions) {
  fileTreeMerger m;
  m.tree.reserve(origin.size() + local.size());
  m.tree.insert(origin.begin(), origin.end());
  m.local = &local;
  for (const auto& c : conflicts) {
    m.conflicts[pathrules::NormalizeRelativePath(c.Path)] = c;
    if (c.Structural) m.structural.push_back(c);
  }
  std::stable_sort(m.structural.begin(), m.structural.end(), [](const FileConflict& a, const FileConflict& b) {
    return pathrules::NormalizeRelativePath(a.Path).size() > pathrules::NormalizeRelativePath(b.Path).size();
  });
  for (const std::string& key : filetree::fileTreeKeys({&base, &local})) {
    m.activeLocal[key] = !filetree::sameSharedFile(treemerge::Find(local, key), treemerge::Find(base, key));
  }
  m.decisions = decisions;
  return m;
}

void fileTreeMerger::applyLocal(const std::string& key) {
  if (const auto* l = treemerge::Find(*local, key)) {
    filetree::sharedFileVersion entry = *l;
    entry.NormalizedPath = key;
    tree[key] = std::move(entry);
  } else {
    tree.erase(key);
  }
}

void fileTreeMerger::keepBoth(const std::string& key, const FileConflict& c) {
  const std::string conflictKey = pathrules::NormalizeRelativePath(c.Path);
  const std::string& owner = c.Structural ? conflictKey : key;
  const std::string rest = c.Structural && treemerge::Below(key, conflictKey) ? key.substr(conflictKey.size()) : "";
  const auto* l = treemerge::Find(*local, key);
  std::optional<std::string> versioned;
  if (auto it = versionedKeys.find(owner); it != versionedKeys.end()) {
    versioned = it->second + rest;
  } else if (l != nullptr) {
    const std::string source = c.Structural ? c.LocalRoot : l->Path;
    bool isDirectory = l->isDirectory();
    if (c.Structural) {
      if (const auto* root = treemerge::Find(*local, conflictKey)) isDirectory = root->isDirectory();
    }
    std::vector<std::string> existing;
    existing.reserve(tree.size());
    for (const auto& kv : tree) existing.push_back(kv.second.Path);
    const std::string renamed = filetree::allocateVersionedEntryPath(source, existing, isDirectory);
    const std::string renamedKey = pathrules::NormalizeRelativePath(renamed);
    versionedKeys[owner] = renamedKey;
    renames[source] = renamed;
    versioned = renamedKey + rest;
  }
  if (!versioned) return;
  if (l == nullptr) {
    tree.erase(*versioned);
    return;
  }
  filetree::sharedFileVersion entry = *l;
  entry.NormalizedPath = *versioned;
  if (c.Structural) {
    auto root = renames.find(c.LocalRoot);
    if (root != renames.end()) entry.Path = filetree::remapDisplayPath(l->Path, c.LocalRoot, root->second);
  } else if (auto it = renames.find(l->Path); it != renames.end()) {
    entry.Path = it->second;
  }
  tree[*versioned] = std::move(entry);
}

Status fileTreeMerger::apply(const filetree::SharedFileVersionMap& base,
                             const filetree::SharedFileVersionMap& localTree,
                             const FileRebaseMetadataResolver& resolver) {
  local = &localTree;
  for (const std::string& key : filetree::fileTreeKeys({&base, &localTree})) {
    auto active = activeLocal.find(key);
    if (active == activeLocal.end() || !active->second) continue;
    const auto governing = filetree::fileConflictForLocalPath(key, conflicts, structural);
    if (!governing) {
      applyLocal(key);
      continue;
    }
    const FileConflict& c = *governing;
    const std::string conflictKey = pathrules::NormalizeRelativePath(c.Path);
    std::string decision;
    for (const std::string& lookup : {key, conflictKey, c.Path}) {
      auto it = decisions.find(lookup);
      if (it == decisions.end()) continue;
      decision = std::string(TrimSpace(it->second));
      if (!decision.empty()) break;
    }
    if (decision == choiceUseOrigin) continue;
    if (decision == choiceUseLocal) {
      if (c.Structural && structuralPrepared.insert(conflictKey).second) {
        for (auto it = tree.begin(); it != tree.end();) {
          if (it->first == conflictKey || treemerge::Below(it->first, conflictKey)) {
            it = tree.erase(it);
          } else {
            ++it;
          }
        }
      }
      applyLocal(key);
    } else if (decision == choiceCombine) {
      if (c.Structural || !combine) {
        return Failf("%s cannot be combined; choose this device or Team version", c.Path);
      }
      auto combined = combine(key);
      if (!combined) return Fail(combined.error());
      combined->NormalizedPath = key;
      tree[key] = std::move(*combined);
    } else if (decision == choiceKeepBoth) {
      keepBoth(key, c);
    } else {
      return Failf("resolution required for %s", c.Path);
    }
  }
  alignFolderSpellings(tree);
  if (resolver) {
    for (const std::string& key : treemerge::SortedKeys(tree)) {
      auto& entry = tree.at(key);
      if (entry.isDirectory()) continue;
      FileRebaseMetadataRequest request;
      request.SourcePath = entry.Path;
      request.TargetPath = entry.Path;
      request.ContentHash = entry.ContentHash;
      request.ManifestHash = entry.ManifestHash;
      if (entry.Metadata && !entry.Metadata->Empty()) request.Metadata = entry.Metadata;
      auto answer = resolver(request);
      if (!answer) return Fail(answer.error());
      if (answer->Empty()) {
        entry.Metadata.reset();
      } else {
        entry.Metadata = std::move(*answer);
      }
    }
  }
  return filetree::validateFileTreePaths(tree);
}

void alignFolderSpellings(filetree::SharedFileVersionMap& tree) {
  for (const std::string& key : treemerge::SortedKeys(tree)) {
    const size_t slash = key.find_last_of('/');
    if (slash == std::string::npos) continue;
    auto parent = tree.find(key.substr(0, slash));
    if (parent == tree.end() || !parent->second.isDirectory()) continue;
    auto& entry = tree.at(key);
    entry.Path = parent->second.Path + "/" + treemerge::LastElement(entry.Path);
  }
}

}  // namespace quillomar::merge
