#include "core/VersionControlLib/closure/boundary.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quillomar::closure {

struct peerGroup {
  // Peer-side objects this group compares against. Emptied once the known set is computed.
  std::vector<ObjectId> peers;
  // Peer roots whose text in a peer commit names no stored object (not 64 lower-case hexadecimal digits): they
  // cannot be read, so the group's known set cannot be computed.
  std::vector<std::string> unreadable;
  // A next-level group not yet resolved: the group of the level above, whose known set gives this group its peers.
  peerGroup* from = nullptr;
  // What the peers reference: held by the receiving side. Absent until first needed.
  std::optional<idSet> known;
  // After resolution: the group of the level above.
  peerGroup* parent = nullptr;
  // References of the new-side objects of this group expanded so far. The next level leaves these out of its peers:
  // the new side already has them in common with the peer side or holds them itself.
  idSet owned;
  // The group of the new-side children of this group's objects.
  peerGroup* next = nullptr;
};

// A commit's fields are text as the commit stores them. Every stored id is lower case, and the references the walk
// compares them with are ids listed by the store, so a field spelled any other way (upper case in an old commit)
// matches no reference: it is kept as absent here rather than folded onto the id it spells.
struct ClosureBoundary::commitRoles {
  std::vector<ObjectId> parents;
  std::optional<ObjectId> target;
  std::optional<ObjectId> state;
};

namespace boundary_detail {

// The id a commit field names when it is spelled as stored, else nothing.
std::optional<ObjectId> storedSpelling(std::string_view text) {
  auto id = objects::ParseObjectIdToRead(text);
  if (!id) return std::nullopt;
  return *id;
}

// Appends `id` to `list` unless it is there already or the list is full.
template <class T>
void appendPeer(std::vector<T>& list, const T& id) {
  if (list.size() >= maximumClosurePeers) return;
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(id);
}

// Whether a group on the chain of parent links starting at `group` knows `id`.
bool chainKnows(const peerGroup* group, const ObjectId& id) {
  for (; group != nullptr; group = group->parent) {
    if (group->known && group->known->contains(id)) return true;
  }
  return false;
}

const std::vector<commitgraph::NamedReference>& namedOf(
    const std::map<ObjectId, std::vector<commitgraph::NamedReference>>& named, const ObjectId& id) {
  static const std::vector<commitgraph::NamedReference> none;
  auto it = named.find(id);
  return it == named.end() ? none : it->second;
}

// The references of one tree by entry name, names ascending, each with its ids in listed order. Unnamed references
// (objects that are not directory trees) take no part in a path-by-path comparison.
std::map<std::string_view, std::vector<ObjectId>> byName(const std::vector<commitgraph::NamedReference>& refs) {
  std::map<std::string_view, std::vector<ObjectId>> out;
  for (const auto& r : refs) {
    if (r.Name.empty()) continue;
    out[r.Name].push_back(r.Hash);
  }
  return out;
}

bool isDirectoryName(std::string_view name) { return !name.empty() && name.back() == '/'; }

template <class T>
void sortUnique(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace boundary_detail

ClosureBoundary::ClosureBoundary(const ObjectGraphReader& reader, std::span<const ObjectId> trusted,
                                 const std::map<ObjectId, std::vector<ObjectId>>& commitPeers)
    : reader_(&reader) {
  trusted_.insert(trusted.begin(), trusted.end());
  for (const auto& entry : commitPeers) {
    const ObjectId& commitID = entry.first;
    commits_.insert(commitID);
    if (entry.second.empty()) continue;
    auto& list = commitPeers_[commitID];
    for (const ObjectId& peer : entry.second) {
      trusted_.insert(peer);
      boundary_detail::appendPeer(list, peer);
    }
    tips_.insert(commitID);
  }
}

ClosureBoundary::~ClosureBoundary() = default;

peerGroup* ClosureBoundary::newGroup() {
  arena_.push_back(std::make_unique<peerGroup>());
  return arena_.back().get();
}

Result<const std::vector<ObjectId>*> ClosureBoundary::referencesOf(const Context& ctx, const ObjectId& id) {
  if (auto it = refs_.find(id); it != refs_.end()) return &it->second;
  auto refs = reader_->ObjectReferences(ctx, id);
  if (!refs) return Fail(Errorf("trusted object %s is unavailable: %w", id.Hex(), refs.error()));
  return &refs_.emplace(id, std::move(*refs)).first->second;
}

Result<const commit::SharedCommit*> ClosureBoundary::commitOf(const Context& ctx, const ObjectId& id) {
  if (auto it = shared_.find(id); it != shared_.end()) return &it->second;
  auto c = reader_->Commit(ctx, id);
  if (!c) return Fail(Errorf("trusted commit %s is unavailable: %w", id.Hex(), c.error()));
  return &shared_.emplace(id, std::move(*c)).first->second;
}

Result<const idSet*> ClosureBoundary::knownOf(const Context& ctx, peerGroup& group) {
  if (group.known) return &*group.known;
  if (group.from != nullptr) {
    // The peers of a next-level group are what the level above knows on the peer side, less what the new side of
    // that level referenced itself and less the trusted ids (leaves of the walk).
    peerGroup* above = group.from;
    auto aboveKnown = knownOf(ctx, *above);
    if (!aboveKnown) return Fail(aboveKnown.error());
    std::vector<ObjectId> peers;
    for (const ObjectId& id : **aboveKnown) {
      if (!above->owned.contains(id) && !trusted_.contains(id)) peers.push_back(id);
    }
    std::sort(peers.begin(), peers.end());
    group.peers = std::move(peers);
    group.parent = above;
    group.from = nullptr;
  }
  // Peers are read in the order of their text, the unreadable ones included, so that the first failure is the same
  // whichever kind it is.
  const std::string* unreadable = group.unreadable.empty() ? nullptr : &group.unreadable.front();
  auto failUnreadable = [&] {
    auto parsed = objects::ParseObjectIdToRead(*unreadable);
    return Fail(Errorf("trusted object %s is unavailable: %w", *unreadable, parsed.error()));
  };
  idSet known;
  for (const ObjectId& peer : group.peers) {
    if (unreadable != nullptr && *unreadable < peer.Hex()) return failUnreadable();
    auto refs = reader_->ObjectReferences(ctx, peer);
    if (!refs) return Fail(Errorf("trusted object %s is unavailable: %w", peer.Hex(), refs.error()));
    known.insert(refs->begin(), refs->end());
  }
  if (unreadable != nullptr) return failUnreadable();
  group.known = std::move(known);
  group.owned = idSet();
  group.peers = std::vector<ObjectId>();
  return &*group.known;
}

Status ClosureBoundary::unite(const Context& ctx, const commit::SharedCommit& expanded,
                              const std::vector<const commit::SharedCommit*>& peers) {
  using pair = std::pair<ObjectId, ObjectId>;  // (peer side, new side)
  std::vector<pair> pending;
  // The first pairs come from the commits' text: a root spelled as no stored object is, cannot be compared, and
  // fails the comparison as reading it would.
  std::vector<std::string> unreadable;
  const std::string& root = expanded.TargetHash;
  for (const commit::SharedCommit* peer : peers) {
    const std::string& peerRoot = peer->TargetHash;
    if (peerRoot.empty() || root.empty() || peerRoot == root) continue;
    auto peerID = boundary_detail::storedSpelling(peerRoot);
    auto rootID = boundary_detail::storedSpelling(root);
    if (peerID && rootID) {
      pending.emplace_back(*peerID, *rootID);
      continue;
    }
    // A pair is compared once per boundary, an uncomparable one too: it fails the first comparison that meets it.
    if (!unreadablePairs_.emplace(peerRoot, root).second) continue;
    if (!peerID) unreadable.push_back(peerRoot);
    if (!rootID) unreadable.push_back(root);
  }
  if (!unreadable.empty()) {
    boundary_detail::sortUnique(unreadable);
    for (const pair& p : pending) paired_.insert(p);
    auto parsed = objects::ParseObjectIdToRead(unreadable.front());
    return Fail(Errorf("compare directory trees: %w", parsed.error()));
  }
  // Directories found on one side only, by entry name, for pairing directories that moved. The peer side's stay for
  // the whole comparison; the new side's are used up each time pairs run out.
  std::map<std::string, std::vector<ObjectId>> unmatchedPeer;
  std::map<std::string, std::vector<ObjectId>> unmatchedNew;

  while (!pending.empty()) {
    std::vector<pair> selected;
    for (pair& p : pending) {
      if (p.first == p.second) continue;
      if (!paired_.insert(p).second) continue;
      selected.push_back(p);
    }
    pending.clear();
    if (selected.empty()) break;

    std::vector<ObjectId> ids;
    ids.reserve(selected.size() * 2);
    for (const pair& p : selected) {
      ids.push_back(p.first);
      ids.push_back(p.second);
    }
    boundary_detail::sortUnique(ids);
    auto named = reader_->NamedReferences(ctx, ids);
    if (!named) return Fail(Errorf("compare directory trees: %w", named.error()));

    std::vector<pair> next;
    for (const pair& p : selected) {
      const auto& peerRefs = boundary_detail::namedOf(*named, p.first);
      const auto& newRefs = boundary_detail::namedOf(*named, p.second);
      compared_ += static_cast<int64_t>(peerRefs.size() + newRefs.size());
      if (compared_ > maximumComparedReferences) return Ok();
      const auto peerByName = boundary_detail::byName(peerRefs);
      const auto newByName = boundary_detail::byName(newRefs);
      for (const auto& entry : peerByName) {
        const std::string_view name = entry.first;
        const std::vector<ObjectId>& hashes = entry.second;
        union_.insert(hashes.begin(), hashes.end());
        if (!boundary_detail::isDirectoryName(name)) continue;
        auto other = newByName.find(name);
        if (other == newByName.end()) {
          unmatchedPeer[std::string(name)].push_back(hashes.front());
        } else if (other->second.front() != hashes.front()) {
          next.emplace_back(hashes.front(), other->second.front());
        }
      }
      for (const auto& entry : newByName) {
        if (boundary_detail::isDirectoryName(entry.first) && !peerByName.contains(entry.first)) {
          unmatchedNew[std::string(entry.first)].push_back(entry.second.front());
        }
      }
    }
    if (!next.empty()) {
      pending = std::move(next);
      continue;
    }

    // No differing directories left at matching paths: compare each directory that appeared with the directories of
    // the same name that disappeared, so that a moved subtree is recognised wherever it went.
    for (auto& entry : unmatchedNew) {
      std::vector<ObjectId> candidates;
      if (auto it = unmatchedPeer.find(entry.first); it != unmatchedPeer.end()) candidates = it->second;
      boundary_detail::sortUnique(candidates);
      if (candidates.size() > maximumClosurePeers) candidates.resize(maximumClosurePeers);
      std::vector<ObjectId>& newIDs = entry.second;
      boundary_detail::sortUnique(newIDs);
      for (const ObjectId& newID : newIDs) {
        if (union_.contains(newID)) continue;
        for (const ObjectId& candidate : candidates) {
          if (++compared_ > maximumComparedReferences) return Ok();
          pending.emplace_back(candidate, newID);
          peerGroup*& group = groups_[newID];
          if (group == nullptr) group = newGroup();
          if (!group->known && group->from == nullptr) boundary_detail::appendPeer(group->peers, candidate);
        }
      }
    }
    unmatchedNew.clear();
  }
  return Ok();
}

void ClosureBoundary::addCommitChildPeers(const ObjectId& child, const commitRoles& expanded,
                                          const std::vector<ObjectId>& peerIDs,
                                          const std::vector<const commit::SharedCommit*>& peerCommits) {
  if (std::find(expanded.parents.begin(), expanded.parents.end(), child) != expanded.parents.end()) {
    // A parent is compared with the peers of its child: they are as a rule just as close to it.
    commits_.insert(child);
    if (peerIDs.empty()) return;
    auto& list = commitPeers_[child];
    for (const ObjectId& peer : peerIDs) boundary_detail::appendPeer(list, peer);
    return;
  }
  bool state = false;
  // The peer roots as their commits spell them: groups are keyed by that text.
  std::vector<std::string> roots;
  auto collect = [&](const std::string& id) {
    if (!id.empty()) boundary_detail::appendPeer(roots, id);
  };
  if (child == expanded.target) {
    for (const commit::SharedCommit* peer : peerCommits) collect(peer->TargetHash);
  } else if (child == expanded.state) {
    state = true;
    for (const commit::SharedCommit* peer : peerCommits) collect(peer->StateRoot);
  } else {
    return;
  }
  if (roots.empty() || groups_.contains(child)) return;
  std::sort(roots.begin(), roots.end());
  std::string key = state ? "state:" : "";
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) key += ",";
    key += roots[i];
  }
  // Roots with the same peer roots share one group, and with it the known sets of every level below.
  peerGroup*& group = roleGroups_[key];
  if (group == nullptr) {
    group = newGroup();
    for (const std::string& root : roots) {
      if (auto id = boundary_detail::storedSpelling(root)) {
        group->peers.push_back(*id);
      } else {
        group->unreadable.push_back(root);
      }
    }
  }
  groups_.emplace(child, group);
}

Result<std::vector<ObjectId>> ClosureBoundary::Children(const Context& ctx, const ObjectId& id,
                                                       std::span<const ObjectId> refs) {
  // The object's bookkeeping is taken first: whatever happens below, it is not offered again.
  peerGroup* group = nullptr;
  if (auto it = groups_.find(id); it != groups_.end()) {
    group = it->second;
    groups_.erase(it);
  }
  std::vector<ObjectId> peerIDs;
  if (auto it = commitPeers_.find(id); it != commitPeers_.end()) {
    peerIDs = std::move(it->second);
    commitPeers_.erase(it);
  }
  const bool isCommit = commits_.erase(id) > 0;
  const bool isTip = tips_.erase(id) > 0;
  if (refs.empty()) return std::vector<ObjectId>();

  const idSet* known = nullptr;
  idSet commitKnown;
  commitRoles expanded;
  std::vector<const commit::SharedCommit*> peerCommits;
  if (isCommit) {
    for (const ObjectId& peer : peerIDs) {
      auto peerRefs = referencesOf(ctx, peer);
      if (!peerRefs) return Fail(peerRefs.error());
      commitKnown.insert((*peerRefs)->begin(), (*peerRefs)->end());
    }
    auto c = reader_->Commit(ctx, id);
    if (!c) return Fail(c.error());
    for (const ObjectId& peer : peerIDs) {
      auto pc = commitOf(ctx, peer);
      if (!pc) return Fail(pc.error());
      peerCommits.push_back(*pc);
    }
    if (isTip) {
      if (auto st = unite(ctx, *c, peerCommits); !st) return Fail(st.error());
    }
    for (const std::string& parent : c->Parents) {
      if (auto p = boundary_detail::storedSpelling(parent)) expanded.parents.push_back(*p);
    }
    expanded.target = boundary_detail::storedSpelling(c->TargetHash);
    expanded.state = boundary_detail::storedSpelling(c->StateRoot);
    known = &commitKnown;
    group = nullptr;  // a commit is compared with its peer commits, never through a group
  } else if (group != nullptr) {
    auto k = knownOf(ctx, *group);
    if (!k) return Fail(k.error());
    known = *k;
    if (known->contains(id) || boundary_detail::chainKnows(group->parent, id)) {
      return std::vector<ObjectId>();  // the peer side references this very object: it is held
    }
    group->owned.insert(refs.begin(), refs.end());
    if (group->next == nullptr) {
      group->next = newGroup();
      group->next->from = group;
    }
  }

  std::vector<ObjectId> out;
  for (const ObjectId& r : refs) {
    // A trusted reference stays: it is a leaf of the walk, and the caller may need to know it was referenced.
    const bool isTrusted = trusted_.contains(r);
    if (!isTrusted) {
      if (known != nullptr && known->contains(r)) continue;
      if (group != nullptr && boundary_detail::chainKnows(group->parent, r)) continue;
      if (union_.contains(r)) continue;
    }
    out.push_back(r);
    if (isTrusted) continue;
    if (isCommit) {
      addCommitChildPeers(r, expanded, peerIDs, peerCommits);
    } else if (group != nullptr) {
      groups_.try_emplace(r, group->next);
    }
  }
  return out;
}

std::unique_ptr<ClosureBoundary> NewClosureBoundary(const ObjectGraphReader& reader, std::span<const ObjectId> trusted,
                                                    const std::map<ObjectId, std::vector<ObjectId>>& commitPeers) {
  return std::make_unique<ClosureBoundary>(reader, trusted, commitPeers);
}

Result<std::vector<ObjectId>> Children(const Context& ctx, ClosureBoundary* boundary, const ObjectId& id,
                                       std::span<const ObjectId> refs) {
  if (boundary == nullptr) return std::vector<ObjectId>(refs.begin(), refs.end());
  return boundary->Children(ctx, id, refs);
}

}  // namespace quillomar::closure
