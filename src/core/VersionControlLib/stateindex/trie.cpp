// The trie itself: loading and writing nodes, building and collapsing, single-key reads and writes, records and
// paging.
#include <algorithm>
#include <optional>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/cache.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/base64.h"
#include "core/json/json.h"

namespace quillomar::stateindex {

namespace trie_detail {

std::string childPrefix(std::string_view prefix, int slot) {
  std::string out;
  out.reserve(prefix.size() + 1);
  out.append(prefix);
  out.push_back(hexDigits[static_cast<size_t>(slot)]);
  return out;
}

// The child with a slot in ascending children, by bisection.
std::vector<indexChild>::const_iterator findChild(const std::vector<indexChild>& children, int slot) {
  auto it = std::lower_bound(children.begin(), children.end(), slot,
                             [](const indexChild& c, int s) { return c.slot < s; });
  if (it != children.end() && it->slot == slot) return it;
  return children.end();
}

using nodeID = PersistentIndex::nodeID;

// Replaces (or removes, for no id) the child in a slot of ascending children.
void replaceChild(std::vector<indexChild>& children, int slot, const nodeID& id) {
  auto it = std::lower_bound(children.begin(), children.end(), slot,
                             [](const indexChild& c, int s) { return c.slot < s; });
  const bool present = it != children.end() && it->slot == slot;
  if (!id) {
    if (present) children.erase(it);
  } else if (present) {
    it->objectID = *id;
  } else {
    children.insert(it, indexChild{slot, *id});
  }
}

Result<nodeID> setAt(const PersistentIndex& ix, const nodeID& id, std::string_view prefix, std::string_view key,
                     std::string_view value, std::string_view route) {
  std::shared_ptr<const indexNode> node;
  if (id) {
    auto loaded = ix.load(*id, prefix);
    if (!loaded) return Fail(std::move(loaded).error());
    node = std::move(*loaded);
  }
  if (node && node->inner()) {
    const int slot = hexSlot(route[prefix.size()]);
    auto it = findChild(node->children, slot);
    const nodeID childID = it == node->children.end() ? nodeID() : nodeID(it->objectID);
    auto next = setAt(ix, childID, childPrefix(prefix, slot), key, value, route);
    if (!next) return next;
    if (*next == childID) return id;
    std::vector<indexChild> children = node->children;
    replaceChild(children, slot, *next);
    return ix.collapse(prefix, std::move(children));
  }
  std::vector<nodeEntry> entries;
  bool removed = false;
  if (node) {
    entries.reserve(node->entries.size() + 1);
    for (const nodeEntry& e : node->entries) {
      if (e.key == key) {
        if (e.objectID == value) return id;
        removed = true;
        continue;
      }
      entries.push_back(e);
    }
  }
  // Removing an absent key would store the same leaf again: the root stays as it is and nothing is written.
  if (!removed && value.empty()) return id;
  if (!value.empty()) entries.push_back(nodeEntry{std::string(key), std::string(value), std::string(route)});
  std::sort(entries.begin(), entries.end(), entryLess);
  return ix.build(prefix, std::move(entries));
}

// ---- Paging ----

struct indexCursor {
  std::string root;
  std::string after;
  std::string group;
};

void ToJSON(json::Writer& w, const indexCursor& c) {
  w.BeginObject();
  w.Field("root", c.root);
  w.Field("after", c.after);
  w.FieldOmitEmpty("group", c.group);
  w.EndObject();
}

Status FromJSON(const json::Value& v, indexCursor& c, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("root", &c.root).Field("after", &c.after).Field("group", &c.group).Finish();
}

const Error& ErrInvalidCursor() {
  static const Error err = NewSentinel("invalid or different snapshot cursor");
  return err;
}

constexpr Base64Options cursorEncoding{Base64Alphabet::kURL, false};

// Whether route + key sorts after a position (route + key of the last listed entry).
bool sortsAfter(std::string_view route, std::string_view key, std::string_view position) {
  const std::string_view positionRoute = position.substr(0, std::min(position.size(), route.size()));
  if (int c = route.compare(positionRoute); c != 0) return c > 0;
  if (position.size() < route.size()) return true;
  return key > position.substr(route.size());
}

class pager {
 public:
  pager(const PersistentIndex& ix, std::string_view after, std::string_view group, size_t limit)
      : ix_(ix), after_(after), group_(group), limit_(limit) {
    if (!group_.empty()) {
      groupKeyPrefix_.append(orderedKeyPrefix);
      groupKeyPrefix_.append(group_);
    }
  }

  Status walk(const nodeID& id, const std::string& prefix) {
    if (!id || collected.size() > limit_) return Ok();
    if (!group_.empty() && !(group_.starts_with(prefix) || std::string_view(prefix).starts_with(group_))) return Ok();
    if (!after_.empty() && prefix < after_.substr(0, prefix.size())) return Ok();
    auto node = ix_.load(*id, prefix);
    if (!node) return Fail(std::move(node).error());
    for (const nodeEntry& e : (*node)->entries) {
      if (!groupKeyPrefix_.empty() && !std::string_view(e.key).starts_with(groupKeyPrefix_)) continue;
      if (!after_.empty() && !sortsAfter(e.route, e.key, after_)) continue;
      collected.push_back(&e);
      if (collected.size() > limit_) break;
    }
    held_.push_back(std::move(*node));
    const std::shared_ptr<const indexNode> n = held_.back();  // a copy: the recursion below grows held_
    for (const indexChild& c : n->children) {
      if (collected.size() > limit_) break;
      QUILLOMAR_TRY(walk(c.objectID, childPrefix(prefix, c.slot)));
    }
    return Ok();
  }

  std::vector<const nodeEntry*> collected;

 private:
  const PersistentIndex& ix_;
  std::string_view after_;
  std::string_view group_;
  size_t limit_;
  std::string groupKeyPrefix_;
  // The nodes whose entries `collected` points into.
  std::vector<std::shared_ptr<const indexNode>> held_;
};

// A page of the root `rootID`, whose hex is `root`. The cursor carries the root's text, so that a cursor is only
// taken back at the root it came from.
Result<IndexPage> pageFrom(const PersistentIndex& ix, const nodeID& rootID, std::string_view root,
                           std::string_view after, std::string_view group, size_t limit) {
  pager p(ix, after, group, limit);
  QUILLOMAR_TRY(p.walk(rootID, std::string()));
  IndexPage page;
  const size_t n = std::min(limit, p.collected.size());
  page.Entries.reserve(n);
  for (size_t i = 0; i < n; ++i) page.Entries.push_back(IndexEntry{p.collected[i]->key, p.collected[i]->objectID});
  if (p.collected.size() > limit) {
    const nodeEntry& last = *p.collected[limit - 1];
    indexCursor next{std::string(root), last.route + last.key, std::string(group)};
    auto text = json::Marshal(next, json::kCompact);
    if (!text) return Fail(std::move(text).error());
    page.NextCursor = Base64Encode(*text, cursorEncoding);
  }
  return page;
}

Result<IndexPage> page(const PersistentIndex& ix, const nodeID& rootID, std::string_view root, std::string_view cursor,
                       size_t limit, std::string_view group) {
  if (limit < 1 || limit > maximumIndexPageSize) return Fail(Error("invalid indexed state page size"));
  std::string after;
  if (!cursor.empty()) {
    auto text = Base64Decode(cursor, cursorEncoding);
    if (!text) return Fail(ErrInvalidCursor());
    indexCursor c;
    if (!json::Unmarshal(*text, c)) return Fail(ErrInvalidCursor());
    if (c.root != root || c.group != group || c.after.size() < indexRouteDigits + 1 ||
        !objects::ValidObjectID(std::string_view(c.after).substr(0, indexRouteDigits))) {
      return Fail(ErrInvalidCursor());
    }
    after = std::move(c.after);
  }
  return pageFrom(ix, rootID, root, after, group, limit);
}

}  // namespace trie_detail

Result<std::shared_ptr<const indexNode>> PersistentIndex::load(const objects::ObjectId& id,
                                                               std::string_view expectedPrefix) const {
  countRead(id, expectedPrefix, false);
  verifiedObjectCache& cache = VerifiedObjectCache();
  std::shared_ptr<const indexNode> node;
  std::optional<objectRead> object;
  if (auto hit = cache.get(store, id)) {
    if (auto* decoded = std::get_if<std::shared_ptr<const indexNode>>(&hit->decoded)) {
      node = *decoded;
    } else {
      object = objectRead{std::move(hit->kind), std::move(hit->payload)};
    }
  }
  if (!node) {
    if (!object) {
      auto fetched = fetchObject(id);
      if (!fetched) return Fail(std::move(fetched).error());
      object = std::move(*fetched);
    }
    if (object->kind != objects::ObjectTypeIndex) return Fail(Error("expected index object"));
    auto decoded = decodeIndexNode(*object->payload);
    if (!decoded) return Fail(std::move(decoded).error());
    node = std::make_shared<const indexNode>(std::move(*decoded));
    cache.setDecoded(store, id, node);
  }
  if (node->prefix != expectedPrefix) return Fail(Error("index path does not match child prefix"));
  return node;
}

Result<PersistentIndex::nodeID> PersistentIndex::write(indexNode node) const {
  if (node.entries.empty() && node.children.empty()) return nodeID();
  node.version = 1;
  const std::string payload = encodeIndexNode(node);
  if (payload.size() > maximumIndexMetadataBytes) return Fail(Error("index node exceeds metadata limit"));
  QUILLOMAR_TRY(checkIndexNode(node));
  auto id = putObject(objects::ObjectTypeIndex, payload);
  if (!id) return Fail(std::move(id).error());
  return nodeID(*id);
}

Result<PersistentIndex::nodeID> PersistentIndex::build(std::string_view prefix, std::vector<nodeEntry> entries) const {
  if (entries.size() <= maximumLeafEntries) {
    indexNode leaf;
    leaf.prefix = std::string(prefix);
    leaf.entries = std::move(entries);
    return write(std::move(leaf));
  }
  if (prefix.size() >= indexRouteDigits) {
    return Fail(Error("indexed state hash collision bucket exceeds capacity"));
  }
  indexNode inner;
  inner.prefix = std::string(prefix);
  const size_t depth = prefix.size();
  size_t begin = 0;
  while (begin < entries.size()) {
    const char digit = entries[begin].route[depth];
    size_t end = begin + 1;
    while (end < entries.size() && entries[end].route[depth] == digit) ++end;
    std::vector<nodeEntry> group(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(begin)),
                                 std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
    const int slot = hexSlot(digit);
    auto child = build(trie_detail::childPrefix(prefix, slot), std::move(group));
    if (!child) return child;
    if (*child) inner.children.push_back(indexChild{slot, **child});
    begin = end;
  }
  return write(std::move(inner));
}

Result<PersistentIndex::nodeID> PersistentIndex::collapse(std::string_view prefix,
                                                          std::vector<indexChild> children) const {
  std::sort(children.begin(), children.end(), [](const indexChild& a, const indexChild& b) { return a.slot < b.slot; });
  std::vector<nodeEntry> gathered;
  bool fits = true;
  for (const indexChild& c : children) {
    auto child = load(c.objectID, trie_detail::childPrefix(prefix, c.slot));
    if (!child) return Fail(std::move(child).error());
    if ((*child)->inner()) {
      fits = false;
      break;
    }
    gathered.insert(gathered.end(), (*child)->entries.begin(), (*child)->entries.end());
    if (gathered.size() > maximumLeafEntries) {
      fits = false;
      break;
    }
  }
  if (fits) return build(prefix, std::move(gathered));
  indexNode node;
  node.prefix = std::string(prefix);
  node.children = std::move(children);
  return write(std::move(node));
}

Result<IndexLookup> PersistentIndex::Get(const IndexRoot& root, std::string_view key) const {
  if (!validIndexKey(key)) return Fail(Error("invalid indexed state key"));
  return lookup(root, key, indexKeyRoute(key));
}

Result<IndexLookup> PersistentIndex::lookup(const nodeID& root, std::string_view key, std::string_view route) const {
  nodeID id = root;
  size_t depth = 0;
  while (id) {
    auto node = load(*id, route.substr(0, depth));
    if (!node) return Fail(std::move(node).error());
    const indexNode& n = **node;
    if (!n.inner()) {
      for (const nodeEntry& e : n.entries) {
        if (e.key == key) return IndexLookup{e.objectID, true};
      }
      return IndexLookup{};
    }
    auto it = trie_detail::findChild(n.children, hexSlot(route[depth]));
    if (it == n.children.end()) return IndexLookup{};
    id = it->objectID;
    ++depth;
  }
  return IndexLookup{};
}

Result<IndexRoot> PersistentIndex::Set(const IndexRoot& root, std::string_view key,
                                       const std::optional<objects::ObjectId>& record) const {
  if (!validIndexKey(key)) return Fail(Error("invalid indexed state entry"));
  if (!record) return setEntry(root, key, "");
  auto stored = Record(*record);
  if (!stored) return Fail(std::move(stored).error());
  return setEntry(root, key, record->Hex());
}

Result<PersistentIndex::nodeID> PersistentIndex::setEntry(const nodeID& root, std::string_view key,
                                                          std::string_view value) const {
  return trie_detail::setAt(*this, root, "", key, value, indexKeyRoute(key));
}

Result<IndexedRecord> PersistentIndex::Record(const objects::ObjectId& objectID) const {
  countRead(objectID, "", true);
  verifiedObjectCache& cache = VerifiedObjectCache();
  std::optional<objectRead> object;
  if (auto hit = cache.get(store, objectID)) {
    if (auto* decoded = std::get_if<std::shared_ptr<const IndexedRecord>>(&hit->decoded)) return **decoded;
    object = objectRead{std::move(hit->kind), std::move(hit->payload)};
  } else {
    auto fetched = fetchObject(objectID);
    if (!fetched) return Fail(std::move(fetched).error());
    object = std::move(*fetched);
  }
  if (object->kind != objects::ObjectTypeRecord) return Fail(Error("expected committed record"));
  auto decoded = decodeRecord(*object->payload);
  if (!decoded) return Fail(std::move(decoded).error());
  auto shared = std::make_shared<const IndexedRecord>(std::move(*decoded));
  cache.setDecoded(store, objectID, shared);
  return *shared;
}

Result<objects::ObjectId> PersistentIndex::PutRecord(const IndexedRecord& record) const {
  IndexedRecord r;
  r.Version = 1;
  r.Kind = record.Kind;
  r.ID = record.ID;
  r.Objects = record.Objects;
  std::sort(r.Objects.begin(), r.Objects.end());
  auto data = canonicalRecordData(record.Data);
  if (!data) return Fail(std::move(data).error());
  r.Data = std::move(*data);
  const std::string payload = encodeRecord(r);
  if (payload.size() > maximumIndexMetadataBytes) return Fail(Error("record exceeds metadata limit"));
  QUILLOMAR_TRY(checkRecord(r, true));
  return putObject(objects::ObjectTypeRecord, payload);
}

Result<IndexPage> PersistentIndex::Page(const IndexRoot& root, std::string_view cursor, size_t limit) const {
  return trie_detail::page(*this, root, IndexRootHex(root), cursor, limit, "");
}

namespace trie_detail {

Result<IndexPage> pageAfterKey(const PersistentIndex& ix, const nodeID& rootID, std::string_view root,
                               std::string_view key, size_t limit) {
  if (key.empty()) return page(ix, rootID, root, "", limit, "");
  if (!validIndexKey(key)) return Fail(Error("invalid index continuation key"));
  if (limit < 1 || limit > maximumIndexPageSize) return Fail(Error("invalid indexed state page size"));
  return pageFrom(ix, rootID, root, indexKeyRoute(key) + std::string(key), "", limit);
}

Result<IndexPage> pageOrderedGroup(const PersistentIndex& ix, const nodeID& rootID, std::string_view root,
                                   std::string_view group, std::string_view cursor, size_t limit) {
  if (!validOrderedIndexGroup(group)) {
    return Fail(Error("ordered index requires 32 lowercase hex digits and an identity"));
  }
  return page(ix, rootID, root, cursor, limit, group);
}

}  // namespace trie_detail

Result<IndexPage> PersistentIndex::PageAfterKey(const IndexRoot& root, std::string_view key, size_t limit) const {
  return trie_detail::pageAfterKey(*this, root, IndexRootHex(root), key, limit);
}

Result<IndexPage> PersistentIndex::PageOrderedGroup(const IndexRoot& root, std::string_view group,
                                                    std::string_view cursor, size_t limit) const {
  return trie_detail::pageOrderedGroup(*this, root, IndexRootHex(root), group, cursor, limit);
}


}  // namespace quillomar::stateindex
