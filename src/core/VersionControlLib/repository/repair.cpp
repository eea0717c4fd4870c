#include "core/VersionControlLib/repository/repair.h"

#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/VersionControlLib/attachments/integrity.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/decodedtree.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/refs/transactions.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/timefmt.h"
#include "platform/fs.h"

namespace quillomar::repository {

namespace repair_cpp {

constexpr std::string_view kDamagedRefsDir = "damaged-refs";

std::string RefName(std::string_view refPath) {
  const size_t slash = refPath.find_last_of('/');
  return std::string(slash == std::string_view::npos ? refPath : refPath.substr(slash + 1));
}

std::string RefDomain(std::string_view refPath) { return RefName(platform::DirName(refPath)); }

// "20250314T101530.123456789Z": the UTC time without the separators of RFC 3339.
std::string KeptName(const Time& now) {
  std::string text = FormatRFC3339Fixed9(now.UTC());
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != '-' && ch != ':') out.push_back(ch);
  }
  return out;
}

// The ids a commit names: dependencies, parents, target, restore source, state root, changes, metadata revisions.
std::vector<std::string> CommitReferences(const commit::SharedCommit& c) {
  std::vector<std::string> out(c.ObjectDependencies.begin(), c.ObjectDependencies.end());
  out.insert(out.end(), c.Parents.begin(), c.Parents.end());
  for (const std::string* id : {&c.TargetHash, &c.RestoreSource, &c.StateRoot, &c.Changes}) {
    if (!id->empty()) out.push_back(*id);
  }
  for (const commit::CommitMetadataRef& r : c.MetadataRefs) out.push_back(r.RevisionID);
  return out;
}

// The walk below keeps ids as the hex it stacks and prints.
Result<std::vector<std::string>> hexIds(Result<std::vector<objects::ObjectId>> ids) {
  if (!ids) return Fail(ids.error());
  return objects::ObjectIdsHex(*ids);
}

// The objects one object names, by the decoder of its type. The repository sits below the library that owns the
// combined reference rules, so the walk asks each type's own decoder; a Files commit's tree holds directory trees,
// manifests, chunks and the objects file metadata names.
Result<std::vector<std::string>> ReferencesOf(std::string_view type, std::string_view payload) {
  if (type == objects::ObjectTypeBlob) return std::vector<std::string>{};
  if (type == objects::ObjectTypeTree) return hexIds(filetree::directoryTreeReferences(payload));
  if (type == objects::ObjectTypeManifest) return hexIds(chunking::manifestReferences(payload));
  if (type == objects::ObjectTypeIndex) return hexIds(stateindex::indexReferences(payload));
  if (type == objects::ObjectTypeRecord) return hexIds(stateindex::recordReferences(payload));
  if (type == objects::ObjectTypeChanges) {
    auto changes = filetree::decodeFileChanges(payload);
    if (!changes) return Fail(changes.error());
    return std::vector<std::string>{};
  }
  if (type == objects::ObjectTypeCommit) {
    auto c = commit::DecodeSharedCommit(payload);
    if (!c) return Fail(c.error());
    return CommitReferences(*c);
  }
  return Failf("unsupported object type %q", type);
}

// Verifies the stored bytes of an object and gives its type. A loose file is re-read and hashed. Packed histories
// have no loose files at all, so an object without one is read through the store, whose pack read checks the
// frame's checksum and that the content hashes to the id; a history that is only packed can then still be repaired.
Result<std::string> VerifyStored(const Context& ctx, const objects::ObjectStore& store, std::string_view id) {
  // Ids arrive here as the text of commits and objects; only a well-formed one may become a path.
  auto parsed = objects::ParseObjectIdToRead(id);
  if (!parsed) return Fail(parsed.error());
  auto loose = attachments::verifyObjectBytes(store, ctx, *parsed);
  if (loose) return loose;
  if (!IsNotFound(loose.error())) return Fail(loose.error());
  auto packed = store.Get(ctx, *parsed);
  if (!packed) return Fail(packed.error());
  return std::move(packed->type);
}

// Decodes the commit's file tree as checkout would (a restorable commit promises a saved copy of every file), under
// the portable tree budget, so that subtrees shared many times over cannot expand a few objects into more paths
// than any Doveza holds.
Status DecodeFileTree(const Context& ctx, const objects::ObjectStore& store, const objects::ObjectId& commitID) {
  auto tree = filetree::decodedFileTreeOfCommit(ctx, store, filetree::processDecodedFileTreeCache(), commitID,
                                                filetree::NewPortableTreeBudget());
  if (!tree) return Fail(tree.error());
  return Ok();
}

Result<refs::RefValue> ReadRef(std::string_view path) { return refs::readRefValue(path); }

}  // namespace repair_cpp

namespace rp = repair_cpp;

const Error& ErrHistoryIntact() {
  static const Error err = NewSentinel("Doveza history is intact; nothing was changed");
  return err;
}

bool IsFolderHistoryUnreadable(const Error& err) { return Is(err, refs::ErrHistoryUnreadable()); }

Status verifyFileCommitForRepair(const Context& ctx, const objects::ObjectStore& store, std::string_view commitID) {
  auto id = objects::ParseObjectIdToRead(commitID);
  if (!id) return Fail(id.error());
  commit::SharedCommit c;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, store, *id, c));
  QUILLOMAR_TRY(commit::ValidatePortableRefCommit(commit::FilesDomain, commit::FilesHeadRef, c));
  QUILLOMAR_TRY(rp::DecodeFileTree(ctx, store, *id));
  if (auto type = rp::VerifyStored(ctx, store, commitID); !type) return Failf("commit %s: %w", commitID, type.error());

  const std::string target = objects::ParseObjectId(c.TargetHash)->Hex();
  for (const std::string& ref : rp::CommitReferences(c)) {
    auto parsed = objects::ParseObjectId(ref);
    if (parsed && parsed->Hex() == target) continue;
    if (auto type = rp::VerifyStored(ctx, store, ref); !type) {
      return Failf("object %s named by commit %s: %w", ref, commitID, type.error());
    }
  }

  std::unordered_set<std::string> visited{target};
  std::vector<std::string> stack{target};
  while (!stack.empty()) {
    const std::string id = std::move(stack.back());
    stack.pop_back();
    Status st = [&]() -> Status {
      auto type = rp::VerifyStored(ctx, store, id);
      if (!type) return Fail(type.error());
      if (*type == objects::ObjectTypeBlob) return Ok();
      auto obj = store.Get(ctx, objects::ObjectIdOfCheckedText(id));
      if (!obj) return Fail(obj.error());
      auto refs = rp::ReferencesOf(obj->type, obj->payload);
      if (!refs) return Fail(refs.error());
      for (const std::string& ref : *refs) {
        auto parsed = objects::ParseObjectId(ref);
        if (!parsed) return Failf("invalid object hash");
        std::string next = parsed->Hex();
        if (visited.insert(next).second) stack.push_back(std::move(next));
      }
      return Ok();
    }();
    if (!st) return Failf("file tree object %s: %w", id, st.error());
  }
  return Ok();
}

Result<RecordedHead> lastRecordedFileHead(const Context& ctx, std::string_view databasePath) {
  if (auto info = platform::Lstat(databasePath); !info) return Fail(info.error());
  // Its own read-only connection, not the shared pool: the pool would prepare (and migrate) the database.
  auto db = sqlitepool::OpenDirect(ctx, "file:" + sqlitepool::URIPath(databasePath) + "?mode=ro");
  if (!db) return Fail(db.error());
  RecordedHead out;
  auto st = db->QueryRowContext(ctx, "SELECT commit_id FROM refs WHERE name = ?", "HEAD").Scan(out.commitID);
  (void)db->Close();
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return RecordedHead{};
    return Fail(st.error());
  }
  if (!objects::ValidObjectID(out.commitID)) return Failf("the recorded HEAD %q is not a commit id", out.commitID);
  out.found = true;
  return out;
}

void InstallDamagedObservedRebuilder() {
  static std::once_flag once;
  std::call_once(once, [] {
    setDamagedObservedRebuilder([](const Context& ctx, Repository& repo, const Error& readFailure) {
      return rebuildDamagedObservedRef(ctx, repo, readFailure);
    });
  });
}

Result<std::string> keepDamagedRef(const layout::StorageLayout& layout, std::string_view refPath) {
  const std::string name = rp::RefName(refPath);
  auto bytes = storagefile::readMutableRefFileWithOpener(refPath, storagefile::openStoreFile);
  if (!bytes) return Failf("keep the damaged %s: %w", name, bytes.error());
  const std::string dir = platform::JoinPath(layout.LocalRoot, rp::kDamagedRefsDir);
  QUILLOMAR_TRY(platform::MkdirAll(dir, 0700));
  QUILLOMAR_TRY(storagefile::syncDirectory(layout.LocalRoot));
  const std::string kept = platform::JoinPath(dir, rp::KeptName(Time::Now()) + "-" + name);
  if (auto st = storagefile::writeAtomic(kept, *bytes, 0600); !st) {
    return Failf("keep the damaged %s: %w", name, st.error());
  }
  return kept;
}

Status writeRepairedRef(std::string_view localRoot, std::string_view refPath, std::string_view commitID) {
  const std::string name = rp::RefName(refPath);
  auto release = filelock::Try(refs::refLockPath(localRoot, rp::RefDomain(refPath), name));
  if (!release) return Failf("repair %s: %w", name, release.error());
  Status result = [&]() -> Status {
    // Another writer may have fixed, removed or replaced the ref since it was read: only a ref still damaged is
    // overwritten.
    auto again = rp::ReadRef(refPath);
    if (again || !IsFolderHistoryUnreadable(again.error())) {
      return Failf("repair %s: the ref changed while it was being repaired; nothing was changed", name);
    }
    return storagefile::writeAtomic(refPath, std::string(commitID) + "\n", 0644);
  }();
  auto released = (*release)();
  if (!result) return result;
  return released;
}

Status RepairFolderHistory(const Context& ctx, std::string_view folderPath, std::string_view localHome,
                           FolderHistoryRepair& result) {
  result = FolderHistoryRepair{};
  refs::InstallRefTransactionSettler();
  auto l = layout::ResolveStorageLayout(folderPath, localHome);
  if (!l) return Fail(l.error());
  const objects::ObjectStore store = objects::NewFolderObjectStore(*l);
  auto release = refs::acquireBoundedWorkspaceMutationLock(ctx, l->LocalRoot);
  if (!release) return Fail(release.error());

  Status st = [&]() -> Status {
    const std::string headPath = refs::refFilePath(*l, refs::FilesDomain, refs::HeadRef);
    const std::string observedPath = refs::refFilePath(*l, refs::FilesDomain, refs::ObservedRef);
    std::string head;
    bool headRepaired = false;
    auto headRef = rp::ReadRef(headPath);
    if (headRef) {
      if (headRef->present) head = headRef->value;
    } else {
      if (!IsFolderHistoryUnreadable(headRef.error())) return Fail(headRef.error());
      auto recorded = lastRecordedFileHead(ctx, l->VersionIndexDB);
      if (!recorded) {
        return Failf("HEAD is damaged and this device's record of the last saved version could not be read, so HEAD "
                     "was left as it is: %w",
                     recorded.error());
      }
      if (!recorded->found) {
        return Failf("HEAD is damaged and this device has no record of the Doveza's last saved version, so HEAD was "
                     "left as it is");
      }
      if (auto v = verifyFileCommitForRepair(ctx, store, recorded->commitID); !v) {
        return Failf("HEAD is damaged and the last saved version this device recorded (%s) does not verify against "
                     "local storage, so HEAD was left as it is: %w",
                     recorded->commitID, v.error());
      }
      auto kept = keepDamagedRef(*l, headPath);
      if (!kept) return Fail(kept.error());
      QUILLOMAR_TRY(writeRepairedRef(l->LocalRoot, headPath, recorded->commitID));
      result.RestoredHead = recorded->commitID;
      result.KeptDamagedHead = *kept;
      head = recorded->commitID;
      headRepaired = true;
    }

    auto observed = rp::ReadRef(observedPath);
    if (!observed) {
      if (!IsFolderHistoryUnreadable(observed.error())) return Fail(observed.error());
      if (head.empty()) {
        return Failf("OBSERVED is damaged and the Doveza has no HEAD to rebuild it from, so it was left as it is: %w",
                     observed.error());
      }
      if (!headRepaired) {
        if (auto v = verifyFileCommitForRepair(ctx, store, head); !v) {
          return Failf("OBSERVED is damaged and HEAD %s does not verify against local storage, so OBSERVED was left "
                       "as it is: %w",
                       head, v.error());
        }
      }
      QUILLOMAR_TRY(writeRepairedRef(l->LocalRoot, observedPath, head));
      result.RebuiltObserved = true;
    }
    if (!headRepaired && !result.RebuiltObserved) return Fail(ErrHistoryIntact());
    return Ok();
  }();
  auto released = (*release)();
  if (!st) return st;
  return released;
}

Result<std::string> rebuildDamagedObservedRef(const Context& ctx, const Repository& repo, const Error& readErr) {
  auto release = refs::tryWorkspaceMutationLock(repo.layout.LocalRoot);
  if (!release) return Fail(readErr);
  Result<std::string> out = [&]() -> Result<std::string> {
    const std::string observedPath = refs::refFilePath(repo.layout, refs::FilesDomain, refs::ObservedRef);
    auto observed = rp::ReadRef(observedPath);
    if (observed && observed->present) return observed->value;
    if (!observed && !IsFolderHistoryUnreadable(observed.error())) return Fail(observed.error());
    auto head = rp::ReadRef(refs::refFilePath(repo.layout, refs::FilesDomain, refs::HeadRef));
    if (!head || !head->present) return Fail(readErr);
    if (auto v = verifyFileCommitForRepair(ctx, repo.objects, head->value); !v) {
      return Fail(Join({readErr, Errorf("HEAD %s does not verify, so OBSERVED was not rebuilt: %w", head->value,
                                        v.error())}));
    }
    if (auto w = writeRepairedRef(repo.layout.LocalRoot, observedPath, head->value); !w) {
      return Fail(Join({readErr, w.error()}));
    }
    return head->value;
  }();
  (void)(*release)();
  return out;
}

}  // namespace quillomar::repository
