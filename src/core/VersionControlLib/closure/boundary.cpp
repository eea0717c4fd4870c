#include "core/VersionControlLib/closure/boundary.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quillomar::closure {

struct peerGroup {
  // Peer-side objects this group compares against. Emptied once the known set is computed.
  std::vector<std::string> peers;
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

namespace boundary_detail {

// Appends `id` to `list` unless it is there already or the list is full.
void appendPeer(std::vector<std::string>& list, const std::string& id) {
  if (list.size() >= maximumClosurePeers) return;
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(id);
}

// Whether a group on the chain of parent links starting at `group` knows `id`.
bool chainKnows(const peerGroup* group, std::string_view id) {
  for (; group != nullptr; group = group->parent) {
    if (group->known && group->known->contains(id)) return true;
  }
  return false;
}

// The boundary keeps ids as the text its commits and callers give; the graph reader takes them parsed, with the
// store's rules for an id asked by text, and its listings come back here as lower-case hex.
Result<std::vector<std::string>> referencesByText(const Context& ctx, const ObjectGraphReader& reader,
                                                  std::string_view text) {
  auto id = objects::ParseObjectIdToRead(text);
  if (!id) return Fail(id.error());
  auto refs = reader.ObjectReferences(ctx, *id);
  if (!refs) return Fail(refs.error());
  return objects::ObjectIdsHex(*refs);
}

Result<commit::SharedCommit> commitByText(const Context& ctx, const ObjectGraphReader& reader, std::string_view text) {
  auto id = objects::ParseObjectIdToRead(text);
  if (!id) return Fail(id.error());
  return reader.Commit(ctx, *id);
}

Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> namedReferencesByText(
    const Context& ctx, const ObjectGraphReader& reader, const std::vector<std::string>& texts) {
  std::vector<objects::ObjectId> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    auto id = objects::ParseObjectIdToRead(text);
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  return reader.NamedReferences(ctx, ids);
}

const std::vector<commitgraph::NamedReference>& namedOf(
    const std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>& named, const std::string& id) {
  static const std::vector<commitgraph::NamedReference> none;
  auto it = named.find(objects::ObjectIdOfCheckedText(id));
  return it == named.end() ? none : it->second;
}

// The references of one tree by entry name, names ascending, each with its ids in listed order. Unnamed references
// (objects that are not directory trees) take no part in a path-by-path comparison.
std::map<std::string_view, std::vector<std::string>> byName(const std::vector<commitgraph::NamedReference>& refs) {
  std::map<std::string_view, std::vector<std::string>> out;
  for (const auto& r : refs) {
    if (r.Name.empty()) continue;
    out[r.Name].push_back(r.Hash.Hex());
  }
  return out;
}

bool isDirectoryName(std::string_view name) { return !name.empty() && name.back() == '/'; }

}  // namespace boundary_detail

ClosureBoundary::ClosureBoundary(const ObjectGraphReader& reader, std::span<const std::string> trusted,
                                 const std::map<std::string, std::vector<std::string>>& commitPeers)
    : reader_(&reader) {
  for (const std::string& id : trusted) {
    if (!id.empty()) trusted_.insert(id);
  }
  for (const auto& [commitID, peers] : commitPeers) {
    commits_.insert(commitID);
    bool any = false;
    for (const std::string& peer : peers) {
      if (peer.empty()) continue;
      any = true;
      trusted_.insert(peer);
      boundary_detail::appendPeer(commitPeers_[commitID], peer);
    }
    if (any) tips_.insert(commitID);
  }
}

ClosureBoundary::~ClosureBoundary() = default;

peerGroup* ClosureBoundary::newGroup() {
  arena_.push_back(std::make_unique<peerGroup>());
  return arena_.back().get();
}

Result<const std::vector<std::string>*> ClosureBoundary::referencesOf(const Context& ctx, const std::string& id) {
  if (auto it = refs_.find(id); it != refs_.end()) return &it->second;
  auto refs = boundary_detail::referencesByText(ctx, *reader_, id);
  if (!refs) return Fail(Errorf("trusted object %s is unavailable: %w", id, refs.error()));
  return &refs_.emplace(id, std::move(*refs)).first->second;
}

Result<const commit::SharedCommit*> ClosureBoundary::commitOf(const Context& ctx, const std::string& id) {
  if (auto it = shared_.find(id); it != shared_.end()) return &it->second;
  auto c = boundary_detail::commitByText(ctx, *reader_, id);
  if (!c) return Fail(Errorf("trusted commit %s is unavailable: %w", id, c.error()));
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
    std::vector<std::string> peers;
    for (const std::string& id : **aboveKnown) {
      if (!above->owned.contains(id) && !trusted_.contains(id)) peers.push_back(id);
    }
    std::sort(peers.begin(), peers.end());
    group.peers = std::move(peers);
    group.parent = above;
    group.from = nullptr;
  }
  idSet known;
  for (const std::string& peer : group.peers) {
    auto refs = boundary_detail::referencesByText(ctx, *reader_, peer);
    if (!refs) return Fail(Errorf("trusted object %s is unavailable: %w", peer, refs.error()));
    for (std::string& r : *refs) known.insert(std::move(r));
  }
  group.known = std::move(known);
  group.owned = idSet();
  group.peers = std::vector<std::string>();
  return &*group.known;
}

Status ClosureBoundary::unite(const Context& ctx, const std::string& root,
                              const std::vector<const commit::SharedCommit*>& peers) {
  using pair = std::pair<std::string, std::string>;  // (peer side, new side)
  std::vector<pair> pending;
  for (const commit::SharedCommit* peer : peers) pending.emplace_back(peer->TargetHash, root);
  // Directories found on one side only, by entry name, for pairing directories that moved. The peer side's stay for
  // the whole comparison; the new side's are used up each time pairs run out.
  std::map<std::string, std::vector<std::string>> unmatchedPeer;
  std::map<std::string, std::vector<std::string>> unmatchedNew;

  while (!pending.empty()) {
    std::vector<pair> selected;
    for (pair& p : pending) {
      if (p.first.empty() || p.second.empty() || p.first == p.second) continue;
      if (!paired_.insert(p).second) continue;
      selected.push_back(std::move(p));
    }
    pending.clear();
    if (selected.empty()) break;

    std::vector<std::string> ids;
    ids.reserve(selected.size() * 2);
    for (const pair& p : selected) {
      ids.push_back(p.first);
      ids.push_back(p.second);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto named = boundary_detail::namedReferencesByText(ctx, *reader_, ids);
    if (!named) return Fail(Errorf("compare directory trees: %w", named.error()));

    std::vector<pair> next;
    for (const pair& p : selected) {
      const auto& peerRefs = boundary_detail::namedOf(*named, p.first);
      const auto& newRefs = boundary_detail::namedOf(*named, p.second);
      compared_ += static_cast<int64_t>(peerRefs.size() + newRefs.size());
      if (compared_ > maximumComparedReferences) return Ok();
      const auto peerByName = boundary_detail::byName(peerRefs);
      const auto newByName = boundary_detail::byName(newRefs);
      for (const auto& [name, hashes] : peerByName) {
        for (std::string_view h : hashes) union_.emplace(h);
        if (!boundary_detail::isDirectoryName(name)) continue;
        auto other = newByName.find(name);
        if (other == newByName.end()) {
          unmatchedPeer[std::string(name)].emplace_back(hashes.front());
        } else if (other->second.front() != hashes.front()) {
          next.emplace_back(std::string(hashes.front()), std::string(other->second.front()));
        }
      }
      for (const auto& [name, hashes] : newByName) {
        if (boundary_detail::isDirectoryName(name) && !peerByName.contains(name)) {
          unmatchedNew[std::string(name)].emplace_back(hashes.front());
        }
      }
    }
    if (!next.empty()) {
      pending = std::move(next);
      continue;
    }

    // No differing directories left at matching paths: compare each directory that appeared with the directories of
    // the same name that disappeared, so that a moved subtree is recognised wherever it went.
    for (auto& [name, newIDs] : unmatchedNew) {
      std::vector<std::string> candidates;
      if (auto it = unmatchedPeer.find(name); it != unmatchedPeer.end()) candidates = it->second;
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      if (candidates.size() > maximumClosurePeers) candidates.resize(maximumClosurePeers);
      std::sort(newIDs.begin(), newIDs.end());
      newIDs.erase(std::unique(newIDs.begin(), newIDs.end()), newIDs.end());
      for (const std::string& newID : newIDs) {
        if (union_.contains(newID)) continue;
        for (const std::string& candidate : candidates) {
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

void ClosureBoundary::addCommitChildPeers(const std::string& child, const commit::SharedCommit& expanded,
                                          const std::vector<std::string>& peerIDs,
                                          const std::vector<const commit::SharedCommit*>& peerCommits) {
  if (std::find(expanded.Parents.begin(), expanded.Parents.end(), child) != expanded.Parents.end()) {
    // A parent is compared with the peers of its child: they are as a rule just as close to it.
    commits_.insert(child);
    if (peerIDs.empty()) return;
    auto& list = commitPeers_[child];
    for (const std::string& peer : peerIDs) {
      if (!peer.empty()) boundary_detail::appendPeer(list, peer);
    }
    return;
  }
  bool state = false;
  std::vector<std::string> roots;
  auto collect = [&](const std::string& id) {
    if (!id.empty()) boundary_detail::appendPeer(roots, id);
  };
  if (child == expanded.TargetHash) {
    for (const commit::SharedCommit* peer : peerCommits) collect(peer->TargetHash);
  } else if (child == expanded.StateRoot) {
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
    group->peers = std::move(roots);
  }
  groups_.emplace(child, group);
}

Result<std::vector<std::string>> ClosureBoundary::Children(const Context& ctx, std::string_view id,
                                                          std::span<const std::string> refs) {
  // The object's bookkeeping is taken first: whatever happens below, it is not offered again.
  peerGroup* group = nullptr;
  if (auto it = groups_.find(id); it != groups_.end()) {
    group = it->second;
    groups_.erase(it);
  }
  std::vector<std::string> peerIDs;
  if (auto it = commitPeers_.find(id); it != commitPeers_.end()) {
    peerIDs = std::move(it->second);
    commitPeers_.erase(it);
  }
  bool isCommit = false;
  if (auto it = commits_.find(id); it != commits_.end()) {
    isCommit = true;
    commits_.erase(it);
  }
  bool isTip = false;
  if (auto it = tips_.find(id); it != tips_.end()) {
    isTip = true;
    tips_.erase(it);
  }
  if (refs.empty()) return std::vector<std::string>();

  const idSet* known = nullptr;
  idSet commitKnown;
  commit::SharedCommit expanded;
  std::vector<const commit::SharedCommit*> peerCommits;
  if (isCommit) {
    for (const std::string& peer : peerIDs) {
      auto peerRefs = referencesOf(ctx, peer);
      if (!peerRefs) return Fail(peerRefs.error());
      commitKnown.insert((*peerRefs)->begin(), (*peerRefs)->end());
    }
    auto c = boundary_detail::commitByText(ctx, *reader_, id);
    if (!c) return Fail(c.error());
    expanded = std::move(*c);
    for (const std::string& peer : peerIDs) {
      auto pc = commitOf(ctx, peer);
      if (!pc) return Fail(pc.error());
      peerCommits.push_back(*pc);
    }
    if (isTip) {
      if (auto st = unite(ctx, expanded.TargetHash, peerCommits); !st) return Fail(st.error());
    }
    known = &commitKnown;
    group = nullptr;  // a commit is compared with its peer commits, never through a group
  } else if (group != nullptr) {
    auto k = knownOf(ctx, *group);
    if (!k) return Fail(k.error());
    known = *k;
    if (known->contains(id) || boundary_detail::chainKnows(group->parent, id)) {
      return std::vector<std::string>();  // the peer side references this very object: it is held
    }
    group->owned.insert(refs.begin(), refs.end());
    if (group->next == nullptr) {
      group->next = newGroup();
      group->next->from = group;
    }
  }

  std::vector<std::string> out;
  for (const std::string& r : refs) {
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

std::unique_ptr<ClosureBoundary> NewClosureBoundary(
    const ObjectGraphReader& reader, std::span<const std::string> trusted,
    const std::map<std::string, std::vector<std::string>>& commitPeers) {
  return std::make_unique<ClosureBoundary>(reader, trusted, commitPeers);
}

Result<std::vector<std::string>> Children(const Context& ctx, ClosureBoundary* boundary, std::string_view id,
                                          std::span<const std::string> refs) {
  if (boundary == nullptr) return std::vector<std::string>(refs.begin(), refs.end());
  return boundary->Children(ctx, id, refs);
}

}  // namespace quillomar::closure
