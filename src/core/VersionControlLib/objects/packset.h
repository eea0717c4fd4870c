// The packs of one objects root as this process sees them, shared by every object store of that root.
//
// A set is found by the canonical (link-resolved, absolute) objects root, so two spellings of one directory share
// one set. It is loaded lazily, rescanned when a reader misses, and never trusts that a listed or loaded pack still
// exists: other processes retire and rewrite packs at any time, which shows here as a file that is gone or is
// another file now (a "retired" pack). Packs that fail to load because they are damaged are remembered as broken and
// skipped until one of their files changes.
//
// Before a Doveza's data is removed or replaced, CloseObjectPacksUnder closes the packs of every set under it, and
// clears the other process-wide caches keyed by paths under it (registered with RegisterCachedPathClearer).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/objects/pack.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::objects {

// A pack that failed to load because it is damaged, with the identities its two files had just before the attempt
// (absent for a file that did not exist).
struct brokenObjectPack {
  Error err;
  std::optional<objectPackFileIdentity> packInfo;
  std::optional<objectPackFileIdentity> indexInfo;

  // Whether both files are as recorded: each is absent now and was absent then, or is present now and was present
  // then as the same file.
  bool unchanged(std::string_view objectsRoot, std::string_view packId) const;
};

// Where an id sits in a loaded pack.
struct objectPackLookup {
  std::shared_ptr<objectPack> pack;
  objectPackEntry entry;
};

// The outcome of reading an id from the set. `pack` is set when a pack served the object; otherwise `attempted`
// tells whether some holder was tried and failed (its last failure in `err`) as opposed to no live holder at all.
struct objectPackRead {
  bool attempted = false;
  std::shared_ptr<objectPack> pack;
  objectPackObject object;
  std::optional<Error> err;
  bool found() const { return pack != nullptr; }
};

struct objectPackBlob {
  bool packed = false;
  bool rawBlob = false;  // the stored envelope is a raw (uncompressed) blob envelope
};

class objectPackSet {
 public:
  explicit objectPackSet(std::string root) : root_(std::move(root)) {}
  objectPackSet(const objectPackSet&) = delete;
  objectPackSet& operator=(const objectPackSet&) = delete;

  // The canonical objects root.
  const std::string& root() const { return root_; }
  // Whether the pack directory was scanned without errors since the last reset.
  bool loaded() const;

  // Closes every pack and forgets everything, broken packs included; the next ensureLoaded scans again.
  void reset();
  // Scans the pack directory unless that already succeeded.
  Status ensureLoaded();
  // Rescans the pack directory: drops retired and unlisted packs, loads new ones, retries broken packs whose files
  // changed. Gives whether a listed index vanished before it could be loaded. Damaged packs are remembered, not
  // failures of the rescan; other failures are joined and leave the set unloaded.
  Result<bool> refresh();

  // The first pack in id order whose index holds the id. No loading and no disk check.
  std::optional<objectPackLookup> lookup(const ObjectId& id) const;
  // Reads an id from the first live pack that serves it; retired packs are skipped.
  objectPackRead read(const ObjectId& id) const;
  // Whether the first pack holding the id has it, and whether it is stored as a raw blob (read: 5 bytes at most).
  objectPackBlob packedBlob(const ObjectId& id) const;
  // Whether some loaded pack holding the id has been retired on disk.
  bool heldByRetiredPack(const ObjectId& id) const;
  // Rescans, then whether a pack still on disk holds the id.
  Result<bool> heldOnDisk(const ObjectId& id);
  // Every broken pack's failure joined, or absent when there is none.
  std::optional<Error> brokenError() const;
  // The loaded packs in id order.
  std::vector<std::shared_ptr<objectPack>> snapshot() const;
  // Adds a loaded pack; one with the same id is closed and replaced.
  void add(std::shared_ptr<objectPack> pack);
  // Removes a pack: drops it from the set, removes its index file, runs `step` (a test hook, may be empty), removes
  // its pack file. Missing files are fine. Index first, so no later scan sees a pack whose data is going.
  Status retire(std::string_view packId, const std::function<Status()>& step = {});

 private:
  Result<bool> refreshLocked();

  const std::string root_;
  mutable std::shared_mutex mu_;
  bool loaded_ = false;
  std::vector<std::shared_ptr<objectPack>> packs_;
  std::map<std::string, brokenObjectPack, std::less<>> broken_;
};

// The canonical form of an objects root: absolute, with links resolved as far as the path exists.
std::string objectPackRoot(std::string_view path);
// The process-wide set of the objects root at `path`.
std::shared_ptr<objectPackSet> objectPacksFor(std::string_view objectsRoot);
// Resets a set and removes it from the process-wide cache if the cache still maps its root to it (for temporary
// object roots).
void releaseObjectPacks(const std::shared_ptr<objectPackSet>& set);
// Closes the packs of every set whose root lies under `path` and clears the registered path caches for it.
void CloseObjectPacksUnder(std::string_view path);
// Whether `root` lies under `base`: lexically, or (when the base's identity is known) because some directory from
// the root up to the file system root is the base itself.
bool objectPackRootIsUnder(std::string_view root, std::string_view base,
                           const std::optional<platform::FileIdentity>& baseIdentity);

// Another process-wide cache keyed by paths (the ref listings of the sync workspace) registers a clearer here; it is
// called by CloseObjectPacksUnder with the canonical base and its identity (when it exists), and drops every entry
// whose path lies under the base (objectPackRootIsUnder decides). Clearers stay registered for the process.
using CachedPathClearer =
    std::function<void(std::string_view base, const std::optional<platform::FileIdentity>& baseIdentity)>;
void RegisterCachedPathClearer(CachedPathClearer clearer);

}  // namespace quillomar::objects
