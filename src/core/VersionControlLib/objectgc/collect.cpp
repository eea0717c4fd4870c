// The collection itself and the retention lease.
#include <optional>

#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/json/json.h"

namespace quillomar::objectgc {

namespace collect_detail {

// A held item given back at most once; the failure of the release is kept for the caller to report.
struct Held {
  std::function<Status()> release;

  std::optional<Error> Release() {
    if (!release) return std::nullopt;
    auto fn = std::move(release);
    release = nullptr;
    auto st = fn();
    if (!st) return st.error();
    return std::nullopt;
  }
};

// Everything a collection holds, given back in the order of the way out: sweep lock, leased roots, journal, workspace
// mutation lock, retention lock. Release failures are joined to the collection's failure.
struct Collection {
  Held sweep;
  Held leased;
  traversal::ObjectTraversal walk;
  Held mutation;
  Held retention;

  Status Finish(Status st) {
    std::vector<Error> errs;
    if (!st) errs.push_back(st.error());
    const auto add = [&](std::optional<Error> e) {
      if (e) errs.push_back(std::move(*e));
    };
    add(sweep.Release());
    add(leased.Release());
    if (!walk.closed()) {
      if (auto c = walk.Close(); !c) errs.push_back(c.error());
    }
    add(mutation.Release());
    add(retention.Release());
    if (errs.empty()) return Ok();
    return Fail(Join(std::move(errs)));
  }
};

// Handles one listed loose object that the walk did not reach, under the exclusive sweep lock.
Status sweepUnreached(const ObjectStoreWorkspace& ws, FileTime cutoff, const objects::ObjectId& id, FileTime listedTime,
                      ObjectGCResult& result, std::set<std::string>& touched) {
  if (!(listedTime < cutoff)) return Ok();
  const objects::ObjectStore& store = ws.Store();
  const std::string path = store.path(id);
  auto info = platform::Lstat(path);
  if (!info) {
    if (IsNotFound(info.error())) return Ok();
    return Fail(info.error());
  }
  if (!info->IsRegular()) return Ok();
  // A put that reused the copy since it was listed has refreshed its time: keep it.
  if (!(info->modTime < cutoff)) return Ok();
  if (ws.beforeObjectRemove) ws.beforeObjectRemove(id);
  objects::evictVerifiedObject(store.root, id);
  if (auto st = platform::Remove(path); !st && !IsNotFound(st.error())) return st;
  ++result.RemovedObjects;
  result.ReclaimedBytes += info->size;
  touched.insert(store.fanoutDir(id));
  return Ok();
}

// Handles one listed candidate under the exclusive sweep lock: a few candidates are each looked up in the journal.
Status sweepCandidate(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                      FileTime cutoff, const objects::ObjectId& id, FileTime listedTime, ObjectGCResult& result,
                      int64_t& reachableLoose, std::set<std::string>& touched) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto reached = walk.ContainsProcessed(ctx, id);
  if (!reached) return Fail(reached.error());
  if (*reached) {
    ++reachableLoose;
    return Ok();
  }
  return sweepUnreached(ws, cutoff, id, listedTime, result, touched);
}

Status garbageCollectObjects(const Context& ctxIn, const ObjectStoreWorkspace* ws,
                             std::span<const std::string> extraRoots, const ObjectRootLeaseProvider* provider,
                             const std::set<objects::ObjectId>* candidates, objectRepackMode mode, FileTime cutoff,
                             ObjectGCResult& result) {
  result = ObjectGCResult{};
  if (ws == nullptr || cutoff == FileTime{}) return Fail(Error("object GC cutoff is required"));
  const Context& ctx = ctxIn;
  Collection c;

  auto retention = tryObjectRetentionLease(*ws);
  if (!retention) return Fail(retention.error());
  c.retention.release = std::move(*retention);

  // Bounded by its own wait, not by the caller: a collection that started waits its turn for refs to settle.
  auto mutation = refs::acquireBoundedWorkspaceMutationLock(Context::Background(), ws->Layout().LocalRoot);
  if (!mutation) return c.Finish(Fail(mutation.error()));
  c.mutation.release = std::move(*mutation);

  auto roots = localObjectRoots(*ws);
  if (!roots) return c.Finish(Fail(roots.error()));

  auto walk = commitgraph::OpenObjectTraversal(ctx, *ws, gcTraversalNamespace, {});
  if (!walk) return c.Finish(Fail(walk.error()));
  c.walk = std::move(*walk);

  auto replaced = c.walk.replaceRoots(ctx, [&](const traversal::RootAdder& add) -> Status {
    // Extra roots given as text are parsed here, where they enter: the journal stores every id of the walk in lower
    // case, the spelling of the listed file names its processed ids are matched against in the sweep.
    const auto addText = [&](std::string_view id) -> Status {
      auto parsed = objects::ParseObjectId(id);
      if (!parsed) return Fail(Error("invalid object traversal root"));
      return add(*parsed);
    };
    for (const auto& root : *roots) {
      if (auto st = add(root); !st) return st;
    }
    for (const auto& root : extraRoots) {
      if (auto st = addText(root); !st) return st;
    }
    if (provider == nullptr) return Ok();
    RootLease lease = (*provider)(ctx, add);
    if (lease.release) c.leased.release = std::move(lease.release);
    if (lease.err) return Fail(*lease.err);
    if (!c.leased.release) return Fail(Error("object GC root lease release is required"));
    return Ok();
  });
  if (!replaced) return c.Finish(replaced);

  auto walked = walkForGC(ctx, *ws, c.walk, [&](const traversal::ObjectTraversalProgress& p) {
    result.ReachableObjects = p.Completed;
  });
  if (!walked) return c.Finish(walked);

  if (auto counted = countLooseObjects(ctx, *ws, candidates, result); !counted) return c.Finish(counted);

  auto sweepLock = filelock::Acquire(
      ctx, platform::JoinPath(platform::JoinPath(ws->Layout().LocalRoot, "locks"), objects::objectSweepLockName));
  if (!sweepLock) return c.Finish(Fail(sweepLock.error()));
  c.sweep.release = std::move(*sweepLock);

  int64_t reachableLoose = 0;
  std::set<std::string> touched;
  Status swept = Ok();
  if (candidates == nullptr) {
    swept = sweepAllObjects(ctx, *ws, c.walk, cutoff, result, reachableLoose, touched);
  } else {
    swept = visitGCCandidates(ctx, *ws, *candidates, [&](const objects::ObjectId& id, int64_t, FileTime listed) {
      return sweepCandidate(ctx, *ws, c.walk, cutoff, id, listed, result, reachableLoose, touched);
    });
  }
  // Directories that lost files are flushed even when the sweep stopped part way.
  const auto flushTouched = [&]() -> Status {
    for (const auto& dir : touched) {
      if (auto st = storagefile::syncDirectory(dir); !st) return st;
    }
    return Ok();
  };
  if (!swept) {
    (void)flushTouched();
    return c.Finish(swept);
  }
  if (candidates == nullptr) {
    if (auto st = removeOldTemporaryObjects(ctx, *ws, cutoff, touched); !st) {
      (void)flushTouched();
      return c.Finish(st);
    }
  }
  if (auto st = flushTouched(); !st) return c.Finish(st);
  if (auto err = c.sweep.Release()) return c.Finish(Fail(*err));

  if (candidates == nullptr) {
    if (auto err = c.mutation.Release()) return c.Finish(Fail(*err));
    auto repacked = repackObjects(ctx, *ws, c.walk, reachableLoose, mode, result.Repack);
    if (!repacked) return c.Finish(Fail(Errorf("repack objects: %w", repacked.error())));
  }
  if (auto st = c.walk.Finish(ctx); !st) return c.Finish(st);
  return c.Finish(Ok());
}

}  // namespace collect_detail

Status countLooseObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                         const std::set<objects::ObjectId>* candidates, ObjectGCResult& result) {
  if (candidates != nullptr) {
    return visitGCCandidates(ctx, ws, *candidates, [&](const objects::ObjectId&, int64_t, FileTime) {
      ++result.ScannedObjects;
      return Ok();
    });
  }
  const std::string& root = ws.Store().root;
  std::vector<std::string> prefixes;
  std::vector<objects::ObjectId> ids;
  QUILLOMAR_TRY(listObjectFanouts(ctx, root, prefixes));
  for (const std::string& prefix : prefixes) {
    QUILLOMAR_TRY(listFanoutObjects(ctx, platform::JoinPath(root, prefix), prefix, ids));
    result.ScannedObjects += static_cast<int64_t>(ids.size());
  }
  return Ok();
}

Status sweepAllObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                       FileTime cutoff, ObjectGCResult& result, int64_t& reachableLoose,
                       std::set<std::string>& touched) {
  const auto unreached = [&](const objects::ObjectId& id) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    auto info = platform::Lstat(ws.Store().path(id));
    if (!info) {
      if (IsNotFound(info.error())) return Ok();  // removed meanwhile
      return Fail(info.error());
    }
    if (!info->IsRegular()) return Fail(Errorf("object %s is not a regular file", id.Hex()));
    return collect_detail::sweepUnreached(ws, cutoff, id, info->modTime, result, touched);
  };
  const auto reached = [&](const objects::ObjectId&) -> Status {
    ++reachableLoose;
    return Ok();
  };
  return mergeLooseWithProcessed(ctx, ws.Store().root, walk, reached, unreached);
}

void ToJSON(json::Writer& w, const ObjectGCResult& r) {
  w.BeginObject();
  w.Field("reachableObjects", r.ReachableObjects);
  w.Field("scannedObjects", r.ScannedObjects);
  w.Field("removedObjects", r.RemovedObjects);
  w.Field("reclaimedBytes", r.ReclaimedBytes);
  w.Field("repack", r.Repack);
  w.EndObject();
}

std::string objectRetentionLockPath(std::string_view localRoot) {
  return platform::JoinPath(platform::JoinPath(localRoot, "locks"), objectRetentionLockName);
}

const Error& ErrObjectCollectionInProgress() {
  static const Error err("object transfer or collection is in progress");
  return err;
}

Result<filelock::ReleaseFunc> AcquireObjectRetentionLease(const Context& ctx, const ObjectStoreWorkspace& ws) {
  return filelock::AcquireShared(ctx, objectRetentionLockPath(ws.Layout().LocalRoot));
}

Result<filelock::ReleaseFunc> tryObjectRetentionLease(const ObjectStoreWorkspace& ws) {
  auto release = filelock::Try(objectRetentionLockPath(ws.Layout().LocalRoot));
  if (!release && Is(release.error(), filelock::ErrBusy())) return Fail(ErrObjectCollectionInProgress());
  return release;
}

Status GarbageCollectObjects(const Context& ctx, const ObjectStoreWorkspace* ws,
                             std::span<const std::string> extraRoots, FileTime cutoff, ObjectGCResult& result) {
  return collect_detail::garbageCollectObjects(ctx, ws, extraRoots, nullptr, nullptr, repackAuto, cutoff, result);
}

Status GarbageCollectObjectsWithRootLeaseProvider(const Context& ctx, const ObjectStoreWorkspace* ws,
                                                  std::span<const std::string> extraRoots,
                                                  const ObjectRootLeaseProvider& provider, FileTime cutoff,
                                                  ObjectGCResult& result) {
  result = ObjectGCResult{};
  if (!provider) return Fail(Error("object GC root lease provider is required"));
  return collect_detail::garbageCollectObjects(ctx, ws, extraRoots, &provider, nullptr, repackAuto, cutoff, result);
}

Status GarbageCollectObjectCandidates(const Context& ctx, const ObjectStoreWorkspace* ws,
                                      std::span<const std::string> extraRoots, std::span<const std::string> candidates,
                                      FileTime cutoff, ObjectGCResult& result) {
  result = ObjectGCResult{};
  if (candidates.empty()) return Ok();
  // Either case names the same object: the set holds each id once.
  std::set<objects::ObjectId> set;
  for (const auto& id : candidates) {
    if (!objects::ValidObjectID(id)) return Fail(Error("invalid local object GC candidate"));
    set.insert(objects::ObjectIdOfCheckedText(id));
  }
  return collect_detail::garbageCollectObjects(ctx, ws, extraRoots, nullptr, &set, repackAuto, cutoff, result);
}

}  // namespace quillomar::objectgc
