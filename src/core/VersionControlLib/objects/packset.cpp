#include "core/VersionControlLib/objects/packset.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "platform/fs.h"

namespace quillomar::objects {

namespace packset_detail {

constexpr std::string_view kBlobHeader{"blob\0", 5};

// The process-wide sets, by canonical root.
struct SetCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<objectPackSet>> sets;
  std::vector<CachedPathClearer> clearers;
};

SetCache& Cache() {
  static SetCache* cache = new SetCache();  // never destroyed: sets may be used by threads still running at exit
  return *cache;
}

// Whether a file exists as `recorded` says: absent then and now, or present then and now as the same file.
bool SameState(std::string_view path, const std::optional<objectPackFileIdentity>& recorded) {
  auto info = sharedfile::Lstat(path);
  if (!info) return !recorded && IsNotFound(info.error());
  return recorded && objectPackIdentityOf(*info) == *recorded;
}

// The ids of the valid index names in the pack directory; a missing directory lists nothing.
Result<std::set<std::string, std::less<>>> ListPackIds(const std::string& packDir) {
  std::set<std::string, std::less<>> ids;
  auto info = sharedfile::Lstat(packDir);
  if (!info) {
    if (IsNotFound(info.error())) return ids;
    return Fail(info.error());
  }
  if (auto st = storagefile::checkRealDirectory(packDir, *info); !st) return Fail(st.error());
  auto dir = sharedfile::OpenFile(packDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) {
    if (IsNotFound(dir.error())) return ids;
    return Fail(dir.error());
  }
  platform::DirReader reader(*dir);
  std::vector<platform::DirEntry> entries;
  for (;;) {
    entries.clear();
    auto got = reader.Next(256, entries);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    for (const auto& e : entries) {
      if (auto id = objectPackName(e.name)) ids.insert(std::move(*id));
    }
  }
  return ids;
}

std::string ResolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

std::string Absolute(std::string_view path) {
  std::string abs = sharedfile::ExtendedPath(path);
  if (abs.empty() || abs.front() != '/') return platform::CleanPath(path);
  return abs;
}

}  // namespace packset_detail

// ---- brokenObjectPack ----

bool brokenObjectPack::unchanged(std::string_view objectsRoot, std::string_view packId) const {
  const auto [packPath, indexPath] = objectPackPaths(objectsRoot, packId);
  return packset_detail::SameState(packPath, packInfo) && packset_detail::SameState(indexPath, indexInfo);
}

// ---- objectPackSet ----

bool objectPackSet::loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

void objectPackSet::reset() {
  std::unique_lock lock(mu_);
  for (auto& p : packs_) p->close();
  packs_.clear();
  loaded_ = false;
  broken_.clear();
}

Status objectPackSet::ensureLoaded() {
  {
    std::shared_lock lock(mu_);
    if (loaded_) return Ok();
  }
  std::unique_lock lock(mu_);
  if (loaded_) return Ok();  // another task loaded it while this one waited
  auto r = refreshLocked();
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> objectPackSet::refresh() {
  std::unique_lock lock(mu_);
  return refreshLocked();
}

Result<bool> objectPackSet::refreshLocked() {
  auto listed = packset_detail::ListPackIds(platform::JoinPath(root_, "pack"));
  if (!listed) return Fail(listed.error());

  std::vector<Error> errors;
  bool vanished = false;
  std::vector<std::shared_ptr<objectPack>> kept;
  for (auto& p : packs_) {
    auto it = listed->find(p->name());
    if (it == listed->end()) {
      p->close();
      continue;
    }
    if (auto st = p->onDisk(); !st) {
      if (objectPackRetired(st.error())) {
        p->close();  // its id stays listed: whatever is there now loads afresh below
        continue;
      }
      errors.push_back(st.error());
    }
    kept.push_back(p);
    listed->erase(it);
  }

  for (auto it = broken_.begin(); it != broken_.end();) {
    if (it->second.unchanged(root_, it->first)) {
      ++it;
    } else {
      it = broken_.erase(it);
    }
  }

  for (const std::string& id : *listed) {
    if (broken_.contains(id)) continue;
    auto [packInfo, indexInfo] = brokenObjectPackFiles(root_, id);
    auto pack = loadObjectPack(root_, id);
    if (pack) {
      kept.push_back(std::move(*pack));
      continue;
    }
    const Error& err = pack.error();
    if (IsNotFound(err)) {
      const auto indexPath = objectPackPaths(root_, id).second;
      auto index = sharedfile::Lstat(indexPath);
      if (!index) {
        if (IsNotFound(index.error())) {
          vanished = true;
        } else {
          errors.push_back(index.error());
        }
      }
      // A present index whose pack file is missing is skipped without error.
      continue;
    }
    if (Is(err, ErrObjectPackCorrupt())) {
      broken_.insert_or_assign(id, brokenObjectPack{err, packInfo, indexInfo});
      continue;
    }
    errors.push_back(err);
  }

  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  packs_ = std::move(kept);
  if (!errors.empty()) {
    loaded_ = false;
    return Fail(Join(std::move(errors)));
  }
  loaded_ = true;
  return vanished;
}

std::optional<objectPackLookup> objectPackSet::lookup(const ObjectId& id) const {
  std::shared_lock lock(mu_);
  for (const auto& p : packs_) {
    if (auto e = p->find(id.Bytes())) return objectPackLookup{p, *e};
  }
  return std::nullopt;
}

objectPackRead objectPackSet::read(const ObjectId& id) const {
  objectPackRead out;
  std::shared_lock lock(mu_);
  for (const auto& p : packs_) {
    auto e = p->find(id.Bytes());
    if (!e) continue;
    if (auto st = p->onDisk(); !st) {
      if (objectPackRetired(st.error())) continue;
      out.attempted = true;
      out.err = st.error();
      continue;
    }
    auto obj = p->read(id.Hex(), *e);
    if (obj) {
      out.attempted = true;
      out.pack = p;
      out.object = std::move(*obj);
      out.err.reset();
      return out;
    }
    out.attempted = true;
    out.err = obj.error();
  }
  return out;
}

objectPackBlob objectPackSet::packedBlob(const ObjectId& id) const {
  std::shared_lock lock(mu_);
  for (const auto& p : packs_) {
    auto e = p->find(id.Bytes());
    if (!e) continue;
    objectPackBlob out{true, false};
    if (e->kind() == "blob" && e->length >= packset_detail::kBlobHeader.size() && p->isOpen()) {
      auto head = p->readAt(e->offset + ObjectBatchFrameHeaderSize, packset_detail::kBlobHeader.size());
      out.rawBlob = head && *head == packset_detail::kBlobHeader;
    }
    return out;
  }
  return {};
}

bool objectPackSet::heldByRetiredPack(const ObjectId& id) const {
  std::shared_lock lock(mu_);
  for (const auto& p : packs_) {
    if (!p->find(id.Bytes())) continue;
    if (auto st = p->onDisk(); !st && objectPackRetired(st.error())) return true;
  }
  return false;
}

Result<bool> objectPackSet::heldOnDisk(const ObjectId& id) {
  if (auto r = refresh(); !r) return Fail(r.error());
  std::shared_lock lock(mu_);
  for (const auto& p : packs_) {
    if (!p->find(id.Bytes())) continue;
    auto st = p->onDisk();
    if (st) return true;
    if (!objectPackRetired(st.error())) return Fail(st.error());
  }
  return false;
}

std::optional<Error> objectPackSet::brokenError() const {
  std::shared_lock lock(mu_);
  if (broken_.empty()) return std::nullopt;
  std::vector<Error> errs;
  for (const auto& [id, b] : broken_) errs.push_back(b.err);
  return Join(std::move(errs));
}

std::vector<std::shared_ptr<objectPack>> objectPackSet::snapshot() const {
  std::shared_lock lock(mu_);
  return packs_;
}

void objectPackSet::add(std::shared_ptr<objectPack> pack) {
  std::unique_lock lock(mu_);
  for (auto& p : packs_) {
    if (p->name() == pack->name()) {
      p->close();
      p = std::move(pack);
      return;
    }
  }
  packs_.push_back(std::move(pack));
  std::sort(packs_.begin(), packs_.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
}

Status objectPackSet::retire(std::string_view packId, const std::function<Status()>& step) {
  std::unique_lock lock(mu_);
  std::erase_if(packs_, [&](const std::shared_ptr<objectPack>& p) {
    if (p->name() != packId) return false;
    p->close();
    return true;
  });
  const auto [packPath, indexPath] = objectPackPaths(root_, packId);
  if (auto st = sharedfile::Remove(indexPath); !st && !IsNotFound(st.error())) return st;
  if (step) {
    if (auto st = step(); !st) return st;
  }
  if (auto st = sharedfile::Remove(packPath); !st && !IsNotFound(st.error())) return st;
  return Ok();
}

// ---- the process-wide cache ----

std::string objectPackRoot(std::string_view path) {
  const std::string abs = packset_detail::Absolute(path);
  if (std::string resolved = packset_detail::ResolveLinks(abs); !resolved.empty()) return resolved;
  // Resolve the longest existing ancestor and keep the rest as written.
  std::vector<std::string> stripped;
  std::string cur = abs;
  for (;;) {
    std::string parent = platform::DirName(cur);
    if (parent == cur) return abs;
    const size_t slash = cur.rfind('/');
    stripped.push_back(slash == std::string::npos ? cur : cur.substr(slash + 1));
    cur = std::move(parent);
    if (std::string resolved = packset_detail::ResolveLinks(cur); !resolved.empty()) {
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) resolved = platform::JoinPath(resolved, *it);
      return resolved;
    }
  }
}

std::shared_ptr<objectPackSet> objectPacksFor(std::string_view objectsRoot) {
  const std::string root = objectPackRoot(objectsRoot);
  auto& cache = packset_detail::Cache();
  std::vector<std::pair<std::string, std::shared_ptr<objectPackSet>>> entries;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.sets.find(root); it != cache.sets.end()) return it->second;
    entries.assign(cache.sets.begin(), cache.sets.end());
  }
  // One directory reached through two spellings (a root registered before its links existed, a bind mount) shares
  // one set. The keys are inspected outside the cache lock.
  if (auto info = platform::Stat(root); info) {
    for (const auto& [key, set] : entries) {
      auto other = platform::Stat(key);
      if (other && other->id == info->id) return set;
    }
  }
  std::lock_guard lock(cache.mu);
  auto [it, inserted] = cache.sets.try_emplace(root, nullptr);
  if (inserted) it->second = std::make_shared<objectPackSet>(root);
  return it->second;
}

void releaseObjectPacks(const std::shared_ptr<objectPackSet>& set) {
  if (!set) return;
  set->reset();
  auto& cache = packset_detail::Cache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.sets.find(set->root()); it != cache.sets.end() && it->second == set) cache.sets.erase(it);
}

bool objectPackRootIsUnder(std::string_view root, std::string_view base,
                           const std::optional<platform::FileIdentity>& baseIdentity) {
  const std::string r = packset_detail::Absolute(root);
  const std::string b = packset_detail::Absolute(base);
  if (r == b) return true;
  if (b == "/" ? r.starts_with('/') : (r.size() > b.size() && r.starts_with(b) && r[b.size()] == '/')) return true;
  if (!baseIdentity) return false;
  std::string cur = r;
  for (;;) {
    if (auto info = platform::Stat(cur); info && info->id == *baseIdentity) return true;
    std::string parent = platform::DirName(cur);
    if (parent == cur) return false;
    cur = std::move(parent);
  }
}

void CloseObjectPacksUnder(std::string_view path) {
  const std::string base = objectPackRoot(path);
  std::optional<platform::FileIdentity> baseIdentity;
  if (auto info = platform::Stat(base); info) baseIdentity = info->id;

  auto& cache = packset_detail::Cache();
  std::vector<std::shared_ptr<objectPackSet>> sets;
  std::vector<CachedPathClearer> clearers;
  {
    std::lock_guard lock(cache.mu);
    for (const auto& [key, set] : cache.sets) sets.push_back(set);
    clearers = cache.clearers;
  }
  for (const auto& set : sets) {
    if (objectPackRootIsUnder(set->root(), base, baseIdentity)) set->reset();
  }
  for (const auto& clear : clearers) clear(base, baseIdentity);
}

void RegisterCachedPathClearer(CachedPathClearer clearer) {
  auto& cache = packset_detail::Cache();
  std::lock_guard lock(cache.mu);
  cache.clearers.push_back(std::move(clearer));
}

}  // namespace quillomar::objects
