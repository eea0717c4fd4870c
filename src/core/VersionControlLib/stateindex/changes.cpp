// Whole-index operations: batched changes with expectations, the difference walk and the three-way merge.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/index.h"

namespace quillomar::stateindex {

namespace changes_detail {

// One checked change: the key, its new value ("" deletes) and its route; kept in sort-key order.
struct indexWrite {
  std::string key;
  std::string value;
  std::string route;
};

std::string extend(std::string_view prefix, int slot) {
  std::string out;
  out.reserve(prefix.size() + 1);
  out.append(prefix);
  out.push_back(hexDigits[static_cast<size_t>(slot)]);
  return out;
}

using nodeID = PersistentIndex::nodeID;

Result<nodeID> applyAt(const PersistentIndex& ix, const nodeID& id, std::string_view prefix,
                       std::span<const indexWrite> writes) {
  std::shared_ptr<const indexNode> node;
  if (id) {
    auto loaded = ix.load(*id, prefix);
    if (!loaded) return Fail(std::move(loaded).error());
    node = std::move(*loaded);
  }
  const size_t depth = prefix.size();
  if (node && node->inner()) {
    std::vector<indexChild> children = node->children;
    bool changed = false;
    size_t begin = 0;
    while (begin < writes.size()) {
      const char digit = writes[begin].route[depth];
      size_t end = begin + 1;
      while (end < writes.size() && writes[end].route[depth] == digit) ++end;
      const int slot = hexSlot(digit);
      auto it = std::lower_bound(children.begin(), children.end(), slot,
                                 [](const indexChild& c, int s) { return c.slot < s; });
      const bool present = it != children.end() && it->slot == slot;
      const nodeID childID = present ? nodeID(it->objectID) : nodeID();
      auto next = applyAt(ix, childID, extend(prefix, slot), writes.subspan(begin, end - begin));
      if (!next) return next;
      if (*next != childID) {
        if (present) children.erase(it);
        if (*next) {
          auto at = std::lower_bound(children.begin(), children.end(), slot,
                                     [](const indexChild& c, int s) { return c.slot < s; });
          children.insert(at, indexChild{slot, **next});
        }
        changed = true;
      }
      begin = end;
    }
    if (!changed) return id;
    return ix.collapse(prefix, std::move(children));
  }

  std::unordered_map<std::string_view, const indexWrite*> byKey;
  byKey.reserve(writes.size());
  for (const indexWrite& w : writes) byKey.emplace(w.key, &w);
  std::vector<nodeEntry> entries;
  std::unordered_set<std::string_view> held;
  bool changed = false;
  if (node) {
    entries.reserve(node->entries.size() + writes.size());
    for (const nodeEntry& e : node->entries) {
      held.insert(e.key);
      auto it = byKey.find(e.key);
      if (it == byKey.end() || it->second->value == e.objectID) {
        entries.push_back(e);
        continue;
      }
      if (!it->second->value.empty()) entries.push_back(nodeEntry{e.key, it->second->value, e.route});
      changed = true;
    }
  }
  for (const indexWrite& w : writes) {
    if (held.count(w.key) != 0 || w.value.empty()) continue;
    entries.push_back(nodeEntry{w.key, w.value, w.route});
    changed = true;
  }
  if (!changed) return id;
  std::sort(entries.begin(), entries.end(), entryLess);
  return ix.build(prefix, std::move(entries));
}

// ---- Difference walk ----

// One side of a level: a plain id, or a leaf the walk made from a leaf's entries.
struct side {
  nodeID id;
  std::shared_ptr<const indexNode> prepared;
};

class differ {
 public:
  differ(const PersistentIndex& ix, const Context& ctx, const IndexChangeVisitor& visitor)
      : ix_(ix), ctx_(ctx), visitor_(visitor) {}

  Status visit(const std::string& prefix, const side& first, const side& second) {
    if (auto err = ctx_.Err()) return Fail(*err);
    if (!first.prepared && !second.prepared && first.id == second.id) return Ok();
    auto a = nodeOf(first, prefix);
    if (!a) return Fail(std::move(a).error());
    auto b = nodeOf(second, prefix);
    if (!b) return Fail(std::move(b).error());
    if (((*a) && (*a)->inner()) || ((*b) && (*b)->inner())) {
      side slotsA[16], slotsB[16];
      spread(*a, prefix.size(), slotsA);
      spread(*b, prefix.size(), slotsB);
      std::vector<objects::ObjectId> ids;
      for (int s = 0; s < 16; ++s) {
        if (!slotsA[s].prepared && !slotsB[s].prepared && slotsA[s].id == slotsB[s].id) continue;
        if (!slotsA[s].prepared && slotsA[s].id) ids.push_back(*slotsA[s].id);
        if (!slotsB[s].prepared && slotsB[s].id) ids.push_back(*slotsB[s].id);
      }
      QUILLOMAR_TRY(ix_.prefetch(ids));
      for (int s = 0; s < 16; ++s) QUILLOMAR_TRY(visit(extend(prefix, s), slotsA[s], slotsB[s]));
      return Ok();
    }
    return visitLeaves(*a, *b);
  }

 private:
  // The node of a side: the prepared leaf, the loaded node, or nullptr for an empty id.
  Result<std::shared_ptr<const indexNode>> nodeOf(const side& s, const std::string& prefix) {
    if (s.prepared) return s.prepared;
    if (!s.id) return std::shared_ptr<const indexNode>();
    return ix_.load(*s.id, prefix);
  }

  // Puts an inner node's children into their slots, or a leaf's entries into prepared leaves by route digit.
  static void spread(const std::shared_ptr<const indexNode>& node, size_t depth, side* slots) {
    if (!node) return;
    if (node->inner()) {
      for (const indexChild& c : node->children) slots[c.slot].id = c.objectID;
      return;
    }
    std::shared_ptr<indexNode> leaves[16];
    for (const nodeEntry& e : node->entries) {
      const int slot = hexSlot(e.route[depth]);
      if (!leaves[slot]) leaves[slot] = std::make_shared<indexNode>();
      leaves[slot]->entries.push_back(e);
    }
    for (int s = 0; s < 16; ++s) {
      if (leaves[s]) slots[s].prepared = std::move(leaves[s]);
    }
  }

  Status visitLeaves(const std::shared_ptr<const indexNode>& a, const std::shared_ptr<const indexNode>& b) {
    struct pair {
      std::string_view key;
      std::string_view first;
      std::string_view second;
    };
    std::vector<pair> pairs;
    std::unordered_map<std::string_view, size_t> at;
    if (a) {
      for (const nodeEntry& e : a->entries) {
        at.emplace(e.key, pairs.size());
        pairs.push_back(pair{e.key, e.objectID, {}});
      }
    }
    if (b) {
      for (const nodeEntry& e : b->entries) {
        auto it = at.find(e.key);
        if (it != at.end()) {
          pairs[it->second].second = e.objectID;
        } else {
          pairs.push_back(pair{e.key, {}, e.objectID});
        }
      }
    }
    std::sort(pairs.begin(), pairs.end(), [](const pair& x, const pair& y) { return x.key < y.key; });
    for (const pair& p : pairs) {
      if (auto err = ctx_.Err()) return Fail(*err);
      if (p.first != p.second) QUILLOMAR_TRY(visitor_(p.key, p.first, p.second));
    }
    return Ok();
  }

  const PersistentIndex& ix_;
  const Context& ctx_;
  const IndexChangeVisitor& visitor_;
};

// ---- Three-way merge ----

class merger {
 public:
  merger(const PersistentIndex& ix, const Context& ctx, const IndexConflictResolver& resolver)
      : ix_(ix), ctx_(ctx), resolver_(resolver) {}

  Result<nodeID> merge(const std::string& prefix, const nodeID& base, const nodeID& left, const nodeID& right) {
    if (auto err = ctx_.Err()) return Fail(*err);
    if (left == right || base == right) return left;
    if (base == left) return right;
    std::shared_ptr<const indexNode> nodes[3];
    const nodeID* ids[3] = {&base, &left, &right};
    bool anyInner = false;
    for (int i = 0; i < 3; ++i) {
      if (!*ids[i]) continue;
      auto loaded = ix_.load(**ids[i], prefix);
      if (!loaded) return Fail(std::move(loaded).error());
      nodes[i] = std::move(*loaded);
      anyInner = anyInner || nodes[i]->inner();
    }
    if (!anyInner) return mergeLeaves(prefix, nodes);

    nodeID slots[3][16];
    for (int i = 0; i < 3; ++i) QUILLOMAR_TRY(spread(nodes[i], prefix, slots[i]));
    std::vector<indexChild> kept;
    for (int s = 0; s < 16; ++s) {
      auto merged = merge(extend(prefix, s), slots[0][s], slots[1][s], slots[2][s]);
      if (!merged) return merged;
      if (*merged) kept.push_back(indexChild{s, **merged});
    }
    // A single leaf when the merged children are leaves of at most 32 entries together, an inner node otherwise.
    return ix_.collapse(prefix, std::move(kept));
  }

 private:
  // An inner node's children by slot; a leaf's entries grouped by route digit and written as leaves one level down.
  Status spread(const std::shared_ptr<const indexNode>& node, const std::string& prefix, nodeID* slots) {
    if (!node) return Ok();
    if (node->inner()) {
      for (const indexChild& c : node->children) slots[c.slot] = c.objectID;
      return Ok();
    }
    const size_t depth = prefix.size();
    const auto& entries = node->entries;
    size_t begin = 0;
    while (begin < entries.size()) {
      const char digit = entries[begin].route[depth];
      size_t end = begin + 1;
      while (end < entries.size() && entries[end].route[depth] == digit) ++end;
      const int slot = hexSlot(digit);
      auto id = ix_.build(extend(prefix, slot),
                          std::vector<nodeEntry>(entries.begin() + static_cast<ptrdiff_t>(begin),
                                                 entries.begin() + static_cast<ptrdiff_t>(end)));
      if (!id) return Fail(std::move(id).error());
      slots[slot] = std::move(*id);
      begin = end;
    }
    return Ok();
  }

  Result<nodeID> mergeLeaves(const std::string& prefix, const std::shared_ptr<const indexNode>* nodes) {
    struct triple {
      const nodeEntry* entry = nullptr;  // key and route
      std::string ids[3];
    };
    std::vector<triple> keys;
    std::unordered_map<std::string_view, size_t> at;
    for (int i = 0; i < 3; ++i) {
      if (!nodes[i]) continue;
      for (const nodeEntry& e : nodes[i]->entries) {
        auto [it, added] = at.emplace(e.key, keys.size());
        if (added) keys.push_back(triple{&e, {}});
        keys[it->second].ids[i] = e.objectID;
      }
    }
    std::sort(keys.begin(), keys.end(), [](const triple& a, const triple& b) { return entryLess(*a.entry, *b.entry); });
    std::vector<nodeEntry> merged;
    merged.reserve(keys.size());
    for (const triple& t : keys) {
      if (auto err = ctx_.Err()) return Fail(*err);
      const std::string& base = t.ids[0];
      const std::string& left = t.ids[1];
      const std::string& right = t.ids[2];
      std::string keep;
      if (left == right || right == base) {
        keep = left;
      } else if (left == base) {
        keep = right;
      } else {
        IndexConflict conflict(t.entry->key, base, left, right);
        if (!resolver_) return Fail(IndexConflictError(conflict));
        auto chosen = resolver_(conflict);
        if (!chosen) return Fail(std::move(chosen).error());
        if (!chosen->empty()) {
          // The resolver names the entry to keep as the text the node will store.
          auto id = ix_.idToRead(*chosen);
          if (!id) return Fail(std::move(id).error());
          auto record = ix_.Record(*id);
          if (!record) return Fail(std::move(record).error());
        }
        keep = std::move(*chosen);
      }
      if (!keep.empty()) merged.push_back(nodeEntry{t.entry->key, std::move(keep), t.entry->route});
    }
    return ix_.build(prefix, std::move(merged));
  }

  const PersistentIndex& ix_;
  const Context& ctx_;
  const IndexConflictResolver& resolver_;
};

}  // namespace changes_detail

Result<IndexRoot> PersistentIndex::Apply(const IndexRoot& root, const std::vector<IndexChange>& changes) const {
  return applyChanges(&root, "", changes);
}


Result<PersistentIndex::nodeID> PersistentIndex::applyChanges(const nodeID* root, std::string_view rootText,
                                                              const std::vector<IndexChange>& changes) const {
  using changes_detail::indexWrite;
  std::unordered_set<std::string_view> seen;
  seen.reserve(changes.size());
  std::vector<indexWrite> writes;
  writes.reserve(changes.size());
  std::optional<nodeID> rootID;
  if (root != nullptr) rootID = *root;
  for (const IndexChange& c : changes) {
    if (!validIndexKey(c.Key) || !seen.insert(c.Key).second) {
      return Fail(Error("invalid or repeated indexed state change"));
    }
    if (!c.ExpectedObjectID.empty() && !objects::ValidObjectID(c.ExpectedObjectID)) {
      return Fail(Error("invalid expected record"));
    }
    std::string route = indexKeyRoute(c.Key);
    // A root given as text is read once, when the first change has passed its own checks.
    if (!rootID) {
      auto parsed = rootToRead(rootText);
      if (!parsed) return Fail(std::move(parsed).error());
      rootID = std::move(*parsed);
    }
    auto current = lookup(*rootID, c.Key, route);
    if (!current) return Fail(std::move(current).error());
    if (current->ObjectID != c.ExpectedObjectID) return Fail(Errorf("record changed before save: %s", c.Key));
    if (!c.ObjectID.empty()) {
      // A change names its record as the text the node will store.
      auto id = idToRead(c.ObjectID);
      if (!id) return Fail(std::move(id).error());
      auto record = Record(*id);
      if (!record) return Fail(std::move(record).error());
    }
    writes.push_back(indexWrite{c.Key, c.ObjectID, std::move(route)});
  }
  if (changes.empty()) return root != nullptr ? *root : nodeID();
  std::sort(writes.begin(), writes.end(), [](const indexWrite& a, const indexWrite& b) {
    if (int c = a.route.compare(b.route); c != 0) return c < 0;
    return a.key < b.key;
  });
  return changes_detail::applyAt(*this, *rootID, "", writes);
}

Status PersistentIndex::VisitChanges(const Context& ctx, const IndexRoot& first, const IndexRoot& second,
                                     const IndexChangeVisitor& visitor) const {
  if (first == second) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  changes_detail::differ d(*this, ctx, visitor);
  return d.visit("", changes_detail::side{first, nullptr}, changes_detail::side{second, nullptr});
}

Result<IndexRoot> PersistentIndex::Merge(const Context* ctx, const IndexRoot& base, const IndexRoot& left,
                                         const IndexRoot& right, const IndexConflictResolver& resolver) const {
  if (ctx == nullptr) return Fail(Error("index merge context is required"));
  const nodeID roots[3] = {base, left, right};
  // Each present top node is read before anything is merged, so that a root that is not an index fails at once.
  for (const nodeID& root : roots) {
    if (!root) continue;
    auto node = load(*root, "");
    if (!node) return Fail(std::move(node).error());
  }
  return mergeLoaded(*ctx, roots, resolver);
}

Result<PersistentIndex::nodeID> PersistentIndex::mergeLoaded(const Context& ctx, const nodeID (&roots)[3],
                                                             const IndexConflictResolver& resolver) const {
  changes_detail::merger m(*this, ctx, resolver);
  return m.merge("", roots[0], roots[1], roots[2]);
}

}  // namespace quillomar::stateindex
