// The closure boundary of one upload or download: it keeps the walk over the objects to transfer small.
//
// A sync walks the object graph breadth first from the new commits and must reach every object the receiving side may
// lack. The boundary knows the trusted ids (objects the receiving side holds together with everything they reference)
// and, for each new commit, a few peer commits that side holds (as a rule earlier values of the same ref). When the
// walk expands an object, Children returns the part of its references that may still be missing: a reference is
// dropped only when it is known to be referenced by something on the peer side, so the receiving side holds it.
//
// Three kinds of knowledge do the pruning:
// - a new commit's references are compared with those of its peer commits, and the peers are handed on to its
//   parents, its content root and its state root;
// - the content tree of each new tip is compared with its peers' trees path by path, descending only into
//   directories that differ and pairing directories that moved under the same entry name; every reference met on the
//   peer side is remembered for the rest of the walk;
// - below a content or state root, peer groups carry the comparison one level at a time: the peers of a group are
//   the peer-side objects of that level, and whatever they reference is held.
//
// Dropping is the only thing that can go wrong here, and every id that can cause a drop is taken from the peer side:
// a reference of a trusted commit, or of an object reached from one. A comparison that stops early (the reference
// cap) or knows less only prunes less.
//
// The walk asks for every object it expands except trusted ones, which are its leaves (see IsTrusted). Objects are
// expected in discovery order: the level-by-level groups rely on it for their pruning, not for correctness. A
// boundary lives for one walk, is used by one task and takes no locks; its reader must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::closure {

using commitgraph::ObjectGraphReader;

// Peer lists (of a commit, of a role group, of a moved directory) hold at most this many ids, and a moved directory
// is compared with at most this many candidates.
inline constexpr size_t maximumClosurePeers = 32;
// Tree comparison examines at most this many references over the whole boundary, then stops without failure.
inline constexpr int64_t maximumComparedReferences = 100000;

using objects::ObjectId;
using idSet = std::unordered_set<ObjectId, objects::ObjectIdHash>;
template <class V>
using idMap = std::unordered_map<ObjectId, V, objects::ObjectIdHash>;

// The peer group of new-side objects at one level below a content or state root (or of a moved directory).
struct peerGroup;

class ClosureBoundary {
 public:
  ClosureBoundary(const ObjectGraphReader& reader, std::span<const ObjectId> trusted,
                  const std::map<ObjectId, std::vector<ObjectId>>& commitPeers);
  ~ClosureBoundary();
  ClosureBoundary(const ClosureBoundary&) = delete;
  ClosureBoundary& operator=(const ClosureBoundary&) = delete;

  // The ids the receiving side holds with everything they reference: the trusted list and every peer commit.
  const idSet& Trusted() const { return trusted_; }
  bool IsTrusted(const ObjectId& id) const { return trusted_.contains(id); }

  // The references of `id` that lie inside the closure to transfer: a sub-list of `refs` in the same order. Trusted
  // references always stay. Call once per expanded object: the call consumes the object's bookkeeping, so a repeated
  // call for it prunes only through what tree comparison saw on the peer side. Failures end the call with that
  // bookkeeping gone: "trusted object %s is unavailable: %w" (the references of a peer commit or peer object cannot
  // be read), "trusted commit %s is unavailable: %w" (a peer commit cannot be read), "compare directory trees: %w";
  // a failure to read the expanded commit itself is returned unchanged.
  // Reads take `ctx`.
  Result<std::vector<ObjectId>> Children(const Context& ctx, const ObjectId& id, std::span<const ObjectId> refs);

 private:
  struct pairHash {
    size_t operator()(const std::pair<ObjectId, ObjectId>& p) const noexcept {
      return objects::ObjectIdHash{}(p.first) * 31 + objects::ObjectIdHash{}(p.second);
    }
  };
  // The ids a commit's fields name, parsed once when the commit is expanded.
  struct commitRoles;

  Result<const std::vector<ObjectId>*> referencesOf(const Context& ctx, const ObjectId& id);
  Result<const commit::SharedCommit*> commitOf(const Context& ctx, const ObjectId& id);
  Result<const idSet*> knownOf(const Context& ctx, peerGroup& group);
  peerGroup* newGroup();
  Status unite(const Context& ctx, const commit::SharedCommit& expanded,
               const std::vector<const commit::SharedCommit*>& peers);
  void addCommitChildPeers(const ObjectId& child, const commitRoles& expanded, const std::vector<ObjectId>& peerIDs,
                           const std::vector<const commit::SharedCommit*>& peerCommits);

  const ObjectGraphReader* reader_;
  idSet trusted_;
  idSet commits_;
  idMap<peerGroup*> groups_;
  idMap<std::vector<ObjectId>> commitPeers_;
  std::unordered_map<std::string, peerGroup*> roleGroups_;
  idMap<std::vector<ObjectId>> refs_;
  idMap<commit::SharedCommit> shared_;
  idSet tips_;
  idSet union_;
  std::unordered_set<std::pair<ObjectId, ObjectId>, pairHash> paired_;
  // Pairs of roots whose text in their commits names no stored object, by that text.
  std::set<std::pair<std::string, std::string>> unreadablePairs_;
  int64_t compared_ = 0;
  // Every group of the boundary. Groups point at each other (a level's group at the next level's and back), so they
  // live as long as the boundary does.
  std::vector<std::unique_ptr<peerGroup>> arena_;
};

// A boundary over `reader` for the given trusted ids and, for each new commit, its peer commits. A commit keeps at
// most 32 distinct peers, and every peer counts as trusted. Ids that arrive as text (refs, a remote's answer) are
// parsed by the caller where they arrive.
std::unique_ptr<ClosureBoundary> NewClosureBoundary(const ObjectGraphReader& reader, std::span<const ObjectId> trusted,
                                                    const std::map<ObjectId, std::vector<ObjectId>>& commitPeers);

// The references of `id` inside the closure; without a boundary, all of them.
Result<std::vector<ObjectId>> Children(const Context& ctx, ClosureBoundary* boundary, const ObjectId& id,
                                       std::span<const ObjectId> refs);

}  // namespace quillomar::closure
