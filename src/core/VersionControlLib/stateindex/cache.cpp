#include "core/VersionControlLib/stateindex/cache.h"

#include <stdlib.h>

#include <map>

#include "core/VersionControlLib/objects/store.h"
#include "platform/fs.h"

namespace quillomar::stateindex {

namespace cache_detail {

void evictFromStore(std::string_view objectsRoot, const objects::ObjectId& id) {
  VerifiedObjectCache().evict(resolveCacheScope(objectsRoot), id);
}

std::atomic<bool> counting{false};

std::mutex& countersMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<indexReadCounter>, std::less<>>& counters() {
  static auto* m = new std::map<std::string, std::shared_ptr<indexReadCounter>, std::less<>>();
  return *m;
}

}  // namespace cache_detail

verifiedObjectCache::verifiedObjectCache(size_t capacity) : capacity_(capacity) {}

size_t verifiedObjectCache::keyHash::operator()(const verifiedObjectKey& k) const {
  const uint64_t h = objects::ObjectIdHash{}(k.id);
  return static_cast<size_t>(h ^ (static_cast<uint64_t>(k.store) * 0x9E3779B97F4A7C15ull));
}

std::optional<verifiedObjectCache::verifiedObjectKey> verifiedObjectCache::findKey(
    std::string_view scope, const objects::ObjectId& id) const {
  verifiedObjectKey key;
  key.id = id;
  auto it = scopes_.find(std::string(scope));
  if (it == scopes_.end()) return std::nullopt;
  key.store = it->second;
  return key;
}

verifiedObjectCache::verifiedObjectKey verifiedObjectCache::makeKey(std::string_view scope,
                                                                   const objects::ObjectId& id) {
  verifiedObjectKey key;
  key.id = id;
  auto it = scopes_.try_emplace(std::string(scope), static_cast<uint32_t>(scopes_.size())).first;
  key.store = it->second;
  return key;
}

std::optional<cachedObject> verifiedObjectCache::get(std::string_view scope, const objects::ObjectId& id) {
  if (scope.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto key = findKey(scope, id);
  if (!key) return std::nullopt;
  auto it = map_.find(*key);
  if (it == map_.end()) return std::nullopt;
  list_.splice(list_.begin(), list_, it->second);
  const verifiedObject& e = *it->second;
  return cachedObject{e.kind, e.payload, e.decoded};
}

void verifiedObjectCache::add(std::string_view scope, const objects::ObjectId& id, std::string_view kind,
                              std::shared_ptr<const std::string> payload) {
  if (scope.empty() || !payload || payload->size() > maximumCachedPayloadBytes) return;
  recency evicted;
  std::lock_guard lock(mu_);
  const verifiedObjectKey key = makeKey(scope, id);
  if (map_.count(key) != 0) return;
  const size_t size = payload->size();
  list_.push_front(verifiedObject{key, std::string(kind), std::move(payload), {}, size});
  map_.emplace(key, list_.begin());
  bytes_ += size;
  trim(evicted);
  // `evicted` is declared before the lock, so its entries are destroyed after the lock is released.
}

void verifiedObjectCache::setDecoded(std::string_view scope, const objects::ObjectId& id, decodedObject value) {
  if (scope.empty() || std::holds_alternative<std::monostate>(value)) return;
  recency evicted;
  std::lock_guard lock(mu_);
  auto key = findKey(scope, id);
  if (!key) return;
  auto it = map_.find(*key);
  if (it == map_.end()) return;
  verifiedObject& e = *it->second;
  if (!std::holds_alternative<std::monostate>(e.decoded)) return;
  e.decoded = std::move(value);
  e.size += e.payload->size();
  bytes_ += e.payload->size();
  trim(evicted);
}

void verifiedObjectCache::evict(std::string_view scope, const objects::ObjectId& id) {
  recency evicted;
  std::lock_guard lock(mu_);
  auto key = findKey(scope, id);
  if (!key) return;
  auto it = map_.find(*key);
  if (it == map_.end()) return;
  bytes_ -= it->second->size;
  evicted.splice(evicted.end(), list_, it->second);
  map_.erase(it);
}

bool verifiedObjectCache::contains(std::string_view scope, const objects::ObjectId& id) const {
  if (scope.empty()) return false;
  std::lock_guard lock(mu_);
  auto key = findKey(scope, id);
  return key && map_.count(*key) != 0;
}

void verifiedObjectCache::trim(recency& evicted) {
  while (bytes_ > capacity_ && !list_.empty()) {
    auto oldest = std::prev(list_.end());
    bytes_ -= oldest->size;
    map_.erase(oldest->key);
    evicted.splice(evicted.begin(), list_, oldest);
  }
}

size_t verifiedObjectCache::bytesInUse() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t verifiedObjectCache::entries() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

verifiedObjectCache& VerifiedObjectCache() {
  // Never destroyed: readers on other threads may outlive static destruction.
  static verifiedObjectCache* cache = [] {
    auto* c = new verifiedObjectCache();
    objects::AddVerifiedObjectEvictor(&cache_detail::evictFromStore);
    return c;
  }();
  return *cache;
}

std::string resolveCacheScope(std::string_view objectsRoot) {
  if (objectsRoot.empty()) return {};
  const std::string path(objectsRoot);
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string out(resolved);
    ::free(resolved);
    return out;
  }
  auto absolute = platform::AbsolutePath(path);
  return absolute ? *absolute : platform::CleanPath(path);
}

// ---- Read counting ----

void SetIndexReadCounting(bool on) { cache_detail::counting.store(on, std::memory_order_relaxed); }

std::shared_ptr<indexReadCounter> RegisterIndexReadCounter(std::string_view scope) {
  std::lock_guard lock(cache_detail::countersMu());
  auto& m = cache_detail::counters();
  auto it = m.find(scope);
  if (it != m.end()) return it->second;
  auto counter = std::make_shared<indexReadCounter>();
  m.emplace(std::string(scope), counter);
  return counter;
}

void UnregisterIndexReadCounter(std::string_view scope) {
  std::lock_guard lock(cache_detail::countersMu());
  auto& m = cache_detail::counters();
  if (auto it = m.find(scope); it != m.end()) m.erase(it);
}

void countIndexRead(std::string_view scope, const objects::ObjectId& id, std::string_view expectedPrefix,
                    bool record) {
  if (!cache_detail::counting.load(std::memory_order_relaxed)) return;
  std::shared_ptr<indexReadCounter> counter;
  {
    std::lock_guard lock(cache_detail::countersMu());
    auto& m = cache_detail::counters();
    auto it = m.find(scope);
    if (it == m.end()) return;
    counter = it->second;
  }
  {
    std::lock_guard lock(counter->mu);
    if (counter->seen.emplace(id).second) {
      if (record) {
        ++counter->distinctRecords;
      } else {
        ++counter->distinctNodes;
      }
    }
  }
  if (record) {
    counter->records.fetch_add(1, std::memory_order_relaxed);
  } else {
    counter->nodes.fetch_add(1, std::memory_order_relaxed);
    if (expectedPrefix.empty()) counter->lookups.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quillomar::stateindex
