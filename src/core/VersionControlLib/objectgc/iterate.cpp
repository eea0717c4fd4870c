// Iteration over the files of an object store, shared by collection and repacking.
#include <fcntl.h>

#include <algorithm>

#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::objectgc {

namespace iterate_detail {

bool isHex64(std::string_view s) { return objects::ValidObjectID(s); }

}  // namespace iterate_detail

Status mergeLooseWithProcessed(const Context& ctx, std::string_view root, traversal::ObjectTraversal& walk,
                               const ListedObjectVisitor& reached, const ListedObjectVisitor& unreached) {
  std::vector<std::string> prefixes;
  QUILLOMAR_TRY(listObjectFanouts(ctx, root, prefixes));
  size_t nextFanout = 0;
  std::vector<objects::ObjectId> listed;
  size_t at = 0;
  // The next listed id, listing the next fan-out directory when one is used up; null after the last.
  const auto current = [&]() -> Result<const objects::ObjectId*> {
    while (at == listed.size()) {
      if (nextFanout == prefixes.size()) return static_cast<const objects::ObjectId*>(nullptr);
      const std::string& prefix = prefixes[nextFanout++];
      QUILLOMAR_TRY(listFanoutObjects(ctx, platform::JoinPath(root, prefix), prefix, listed));
      at = 0;
    }
    return &listed[at];
  };
  QUILLOMAR_TRY(walk.visitProcessedByHash(
      ctx, traversal::maximumTraversalBatch, [&](const std::vector<objects::ObjectId>& page) -> Status {
        if (auto err = ctx.Err()) return Fail(*err);
        for (const objects::ObjectId& processed : page) {
          for (;;) {
            auto id = current();
            if (!id) return Fail(id.error());
            if (*id == nullptr || **id > processed) break;
            const objects::ObjectId listedId = **id;
            ++at;
            if (listedId == processed) {
              QUILLOMAR_TRY(reached(listedId));
              break;
            }
            QUILLOMAR_TRY(unreached(listedId));
          }
        }
        return Ok();
      }));
  for (;;) {
    auto id = current();
    if (!id) return Fail(id.error());
    if (*id == nullptr) return Ok();
    const objects::ObjectId listedId = **id;
    ++at;
    QUILLOMAR_TRY(unreached(listedId));
  }
}

bool isObjectPackDirectory(const platform::DirEntry& entry) {
  return entry.name == "pack" && entry.kind == platform::FileKind::kDirectory;
}

bool validObjectPrefix(std::string_view name) {
  if (name.size() != 2) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status visitDirectory(const Context& ctx, std::string_view dir, const EntryVisitor& visit) {
  if (auto st = storagefile::validateRealDirectory(dir); !st) return st;
  auto file = platform::OpenDirectory(dir);
  if (!file) return Fail(file.error());
  platform::DirReader reader(*file);
  std::vector<platform::DirEntry> batch;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    batch.clear();
    auto n = reader.Next(gcDirectoryBatch, batch);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    for (const auto& entry : batch) {
      if (auto st = visit(entry); !st) return st;
    }
  }
}

// Visits the fan-out directories of the objects root, refusing anything but them and the pack directory.
static Status visitFanouts(const Context& ctx, std::string_view root,
                           const std::function<Status(const std::string& dir, const std::string& prefix)>& visit) {
  return visitDirectory(ctx, root, [&](const platform::DirEntry& entry) -> Status {
    if (isObjectPackDirectory(entry)) return Ok();
    if (entry.kind != platform::FileKind::kDirectory || !validObjectPrefix(entry.name)) {
      return Fail(Errorf("invalid object-store entry %q", entry.name));
    }
    return visit(platform::JoinPath(root, entry.name), entry.name);
  });
}

Status listObjectFanouts(const Context& ctx, std::string_view root, std::vector<std::string>& prefixes) {
  prefixes.clear();
  QUILLOMAR_TRY(visitFanouts(ctx, root, [&](const std::string&, const std::string& prefix) -> Status {
    prefixes.push_back(prefix);
    return Ok();
  }));
  std::sort(prefixes.begin(), prefixes.end());
  return Ok();
}

Status listFanoutObjects(const Context& ctx, std::string_view dir, std::string_view prefix,
                         std::vector<objects::ObjectId>& ids) {
  ids.clear();
  QUILLOMAR_TRY(visitDirectory(ctx, dir, [&](const platform::DirEntry& entry) -> Status {
    if (entry.name.starts_with(".tmp-")) {
      if (entry.kind == platform::FileKind::kDirectory || entry.kind == platform::FileKind::kSymlink) {
        return Fail(Errorf("invalid temporary object entry %q", entry.name));
      }
      return Ok();
    }
    if (entry.kind == platform::FileKind::kDirectory || entry.kind == platform::FileKind::kSymlink ||
        !iterate_detail::isHex64(entry.name) || entry.name.substr(0, 2) != prefix) {
      return Fail(Errorf("invalid object entry %q", entry.name));
    }
    // The directory gives the entry's kind: no status is read.
    if (entry.kind != platform::FileKind::kRegular) return Fail(Errorf("object %s is not a regular file", entry.name));
    ids.push_back(objects::ObjectIdOfCheckedText(entry.name));
    return Ok();
  }));
  std::sort(ids.begin(), ids.end());
  return Ok();
}

Status visitFiles(const Context& ctx, const objects::ObjectStore* store, const ObjectFileVisitor& visit) {
  if (store == nullptr) return Fail(Error("object store is unavailable"));
  return visitFanouts(ctx, store->root, [&](const std::string& dir, const std::string& prefix) -> Status {
    return visitDirectory(ctx, dir, [&](const platform::DirEntry& entry) -> Status {
      if (entry.name.starts_with(".tmp-")) {
        if (entry.kind == platform::FileKind::kDirectory || entry.kind == platform::FileKind::kSymlink) {
          return Fail(Errorf("invalid temporary object entry %q", entry.name));
        }
        return Ok();
      }
      if (entry.kind == platform::FileKind::kDirectory || entry.kind == platform::FileKind::kSymlink ||
          !iterate_detail::isHex64(entry.name) || entry.name.substr(0, 2) != prefix) {
        return Fail(Errorf("invalid object entry %q", entry.name));
      }
      auto info = platform::Lstat(platform::JoinPath(dir, entry.name));
      if (!info) {
        if (IsNotFound(info.error())) return Ok();  // removed meanwhile
        return Fail(info.error());
      }
      if (!info->IsRegular()) return Fail(Errorf("object %s is not a regular file", entry.name));
      return visit(entry.name, info->size, info->modTime);
    });
  });
}

Status visitGCCandidates(const Context& ctx, const ObjectStoreWorkspace& ws,
                         const std::set<objects::ObjectId>& candidates, const CandidateVisitor& visit) {
  for (const auto& id : candidates) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto info = platform::Lstat(ws.Store().path(id));
    if (!info) {
      if (IsNotFound(info.error())) continue;
      return Fail(info.error());
    }
    if (!info->IsRegular()) return Fail(Errorf("object %s is not a regular file", id.Hex()));
    if (auto st = visit(id, info->size, info->modTime); !st) return st;
  }
  return Ok();
}

Status removeOldTemporaryObjects(const Context& ctx, const ObjectStoreWorkspace& ws, FileTime cutoff,
                                 std::set<std::string>& touched) {
  return visitFanouts(ctx, ws.Store().root, [&](const std::string& dir, const std::string&) -> Status {
    return visitDirectory(ctx, dir, [&](const platform::DirEntry& entry) -> Status {
      if (!entry.name.starts_with(".tmp-")) return Ok();
      const std::string path = platform::JoinPath(dir, entry.name);
      auto info = platform::Lstat(path);
      if (!info) {
        if (IsNotFound(info.error())) return Ok();
        return Fail(info.error());
      }
      if (!info->IsRegular()) return Fail(Errorf("invalid temporary object entry %q", entry.name));
      if (!(info->modTime < cutoff)) return Ok();
      if (auto st = platform::Remove(path); !st && !IsNotFound(st.error())) return st;
      touched.insert(dir);
      return Ok();
    });
  });
}

}  // namespace quillomar::objectgc
