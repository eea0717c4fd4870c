// Removal of one object that a failed operation created, and the modification time of a loose object.
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/storagefile/flush.h"

namespace quillomar::objectgc {

Result<int64_t> RemoveObjectOfType(const Context& ctx, const objects::ObjectStore* store, std::string_view id,
                                   std::string_view expectedType, FileTime cutoff) {
  if (store == nullptr || !objects::ValidObjectID(id) || !objects::IsObjectType(expectedType) ||
      cutoff == FileTime{}) {
    return Fail(Error("invalid object removal request"));
  }
  filelock::ReleaseFunc release;
  if (!store->sweepLock.empty()) {
    auto held = objects::acquireSweepLock(ctx, store->sweepLock, false);
    if (!held) return Fail(held.error());
    release = std::move(*held);
  }
  auto removed = [&]() -> Result<int64_t> {
    auto parsed = objects::ParseObjectIdToRead(id);
    if (!parsed) return Fail(parsed.error());
    auto object = store->Get(ctx, *parsed);
    if (!object) {
      if (IsNotFound(object.error())) return int64_t{0};
      return Fail(object.error());
    }
    if (object->type != expectedType) {
      return Fail(Errorf("object %s has type %s, expected %s", id, object->type, expectedType));
    }
    const std::string path = store->path(*parsed);
    auto info = platform::Lstat(path);
    if (!info) {
      if (IsNotFound(info.error())) return int64_t{0};  // only packed
      return Fail(info.error());
    }
    if (!info->IsRegular()) return Fail(Errorf("object %s is not a regular file", id));
    if (info->modTime > cutoff) return int64_t{0};
    if (store->hooks.beforeRemove) store->hooks.beforeRemove(*parsed);
    if (store->packs) {
      auto held = store->packs->heldOnDisk(*parsed);
      if (!held) return Fail(held.error());
      if (*held) return int64_t{0};
    }
    objects::evictVerifiedObject(store->root, *parsed);
    if (auto st = platform::Remove(path); !st && !IsNotFound(st.error())) return Fail(st.error());
    if (auto st = storagefile::syncDirectory(store->fanoutDir(*parsed)); !st) return Fail(st.error());
    return info->size;
  }();
  if (release) {
    auto st = release();
    if (!st && removed) return Fail(st.error());
  }
  return removed;
}

Result<ObjectTime> ObjectModTime(const objects::ObjectStore* store, std::string_view id) {
  if (store == nullptr || !objects::ValidObjectID(id)) return Fail(Error("invalid object hash"));
  auto info = platform::Lstat(store->path(objects::ObjectIdOfCheckedText(id)));
  if (!info) {
    if (IsNotFound(info.error())) return ObjectTime{};
    return Fail(info.error());
  }
  return ObjectTime{info->modTime, true};
}

}  // namespace quillomar::objectgc
