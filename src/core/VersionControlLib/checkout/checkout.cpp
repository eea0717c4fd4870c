#include "core/VersionControlLib/checkout/checkout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <deque>
#include <span>
#include <mutex>

#include "core/VersionControlLib/checkout/application.h"
#include "core/VersionControlLib/checkout/apply.h"
#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/hookslot.h"
#include "core/base/timefmt.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::checkout {

namespace checkout_cpp {

constexpr size_t kReportedPaths = 20;

HookSlot<Status(std::string_view, std::string_view)> hook;

Status runHook(std::string_view step, std::string_view key) {
  auto h = hook.Get();
  return h ? h(step, key) : Status{};
}

std::string trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Runs `body` with the workspace's repository and releases it on every way out.
template <class F>
Status withRepository(const Context& ctx, const references::SyncWorkspace& ws, F&& body) {
  auto lent = ws.repository(ctx);
  if (!lent) return Fail(lent.error());
  Status st = body(lent->repo);
  if (auto rs = lent->release(); !rs && st) return rs;
  return st;
}

bool sameKind(const platform::FileInfo& info, const filetree::FileVersion& v) {
  return v.IsDirectory ? info.IsDir() : info.IsRegular();
}

Status removeChecked(const repository::Repository& repo, const VersionSet& before, const std::string& abs,
                     const std::string& display, objects::durabilityBatch* batch) {
  auto info = platform::Lstat(abs);
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  if (info->IsDir()) {
    auto entries = platform::ListDirectorySorted(abs);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      const std::string childDisplay = display + "/" + e.name;
      const std::string childAbs = platform::JoinPath(abs, e.name);
      auto it = before.find(pathrules::NormalizeRelativePath(childDisplay));
      auto childInfo = platform::Lstat(childAbs);
      if (!childInfo) {
        if (IsNotFound(childInfo.error())) continue;
        return Fail(childInfo.error());
      }
      // Only what the plan knew may go: a file created or edited since the guard ran stops the removal.
      if (it == before.end() || !sameKind(*childInfo, it->second)) {
        return Fail(newCheckoutWorkingTreeConflict(childDisplay, false));
      }
      if (!it->second.IsDirectory) {
        auto sum = scan::hashFile(childAbs);
        if (!sum) return Fail(repository::fileInUse(childDisplay, sum.error()));
        if (*sum != it->second.ContentHash) return Fail(newCheckoutWorkingTreeConflict(childDisplay, false));
      }
      if (auto st = removeChecked(repo, before, childAbs, childDisplay, batch); !st) return st;
    }
  }
  if (auto st = platform::Remove(abs); !st && !IsNotFound(st.error())) return st;
  return objects::syncDirectory(batch, platform::DirName(abs));
}

// A written temporary working file handed to the durability batch, whose workers flush it with the others of its
// group.
class stagedFile final : public objects::objectWriteFile {
 public:
  explicit stagedFile(platform::File file) : file_(std::move(file)) {}
  Status Write(std::string_view data) override { return file_.WriteAll(data); }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    const ssize_t n = ::pread(file_.Fd(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return Fail(PathErrno("read", file_.Name(), errno));
    return static_cast<size_t>(n);
  }
  Status Sync() override { return storagefile::orderedFsync(file_); }
  void StartWriteout() override { (void)::sync_file_range(file_.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE); }
  Status Close() override { return file_.Close(); }

 private:
  platform::File file_;
};

// The file writes of one checkout, in groups: each file is written to its temporary sibling and handed to the
// durability batch; when a group is full (and before anything else touches the working folder) the batch's workers
// flush the group's files together, and only then is each renamed into place. A name never points at content that
// a crash could still take away, and the directories that gained entries are left for the batch's commit point.
class stagedWrites {
 public:
  stagedWrites(const Context& ctx, const repository::Repository& repo, objects::durabilityBatch* batch,
               std::string_view scratch)
      : ctx_(ctx), repo_(repo), batch_(batch), scratch_(scratch) {}
  stagedWrites(const stagedWrites&) = delete;
  stagedWrites& operator=(const stagedWrites&) = delete;
  // Removes the temporary files that were never renamed (a failure, a cancelled checkout).
  ~stagedWrites() {
    for (const auto& s : staged_) {
      batch_->abandon(s.object);
      (void)platform::Remove(s.temp);
    }
  }

  Status write(const filetree::FileVersion& v) {
    if (v.IsDirectory) {
      QUILLOMAR_TRY(publish());
      return repository::restoreFileVersionIn(ctx_, repo_, batch_, scratch_, v);
    }
    return repository::fileInUse(v.Path, stage(v));
  }

  // Flushes the staged files and renames each into place.
  Status publish() {
    if (staged_.empty()) return {};
    QUILLOMAR_TRY(batch_->flushObjects());
    while (!staged_.empty()) {
      const staged s = std::move(staged_.front());
      staged_.pop_front();
      if (auto st = repository::replaceFileIn(s.temp, s.target, batch_, scratch_); !st) {
        return Fail(repository::fileInUse(s.path, st.error()));
      }
    }
    return {};
  }

 private:
  struct staged {
    std::string temp, target, path;
    std::shared_ptr<objects::deferredObject> object;
  };

  Status stage(const filetree::FileVersion& v) {
    auto target = repository::workingTreePath(repo_, v.Path);
    if (!target) return Fail(target.error());
    auto info = platform::Lstat(*target);
    if (!info && !IsNotFound(info.error())) return Fail(info.error());
    if (info && info->IsDir()) QUILLOMAR_TRY(platform::RemoveAll(*target));
    auto chunks = repo_.manifestChunks(ctx_, v.ManifestHash);
    if (!chunks) return Fail(chunks.error());
    auto temp = repository::writeFileChunksToOpenTemp(ctx_, repo_, *target, *chunks, batch_, scratch_, v);
    if (!temp) return Fail(temp.error());
    auto deferred = batch_->deferObject(std::make_unique<stagedFile>(std::move(temp->file)));
    staged_.push_back({temp->path, *target, v.Path, std::move(deferred.first)});
    QUILLOMAR_TRY(deferred.second);
    if (staged_.size() >= objects::deferredObjectCap) return publish();
    return {};
  }

  const Context& ctx_;
  const repository::Repository& repo_;
  objects::durabilityBatch* batch_;
  std::string scratch_;
  std::deque<staged> staged_;
};

}  // namespace checkout_cpp

void setCheckoutHookForTesting(std::function<Status(std::string_view step, std::string_view key)> hook) {
  checkout_cpp::hook.Set(std::move(hook));
}

std::string UnsavedFilesBlockIncomingError::Message() const {
  std::string out = "unsaved_files_block_incoming: ";
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("paths", Paths);
  w.Field("total", Total);
  w.EndObject();
  (void)w.Finish();
  return out;
}

Error newUnsavedFilesBlockIncomingError(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  auto detail = std::make_shared<UnsavedFilesBlockIncomingError>();
  detail->Total = static_cast<int64_t>(paths.size());
  if (paths.size() > checkout_cpp::kReportedPaths) paths.resize(checkout_cpp::kReportedPaths);
  detail->Paths = std::move(paths);
  return Error(detail->Message()).WithCode("unsaved_files_block_incoming").WithDetail(std::move(detail));
}

Result<VersionSet> fileCheckoutVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                        const objects::ObjectId& commitID) {
  auto tree = ws.fileTree(ctx, commitID);
  if (!tree) return Fail(tree.error());
  VersionSet out;
  for (const auto& [key, e] : *tree) {
    filetree::FileVersion v;
    v.Path = e.Path;
    v.NormalizedPath = e.NormalizedPath;
    v.ContentHash = e.ContentHash;
    v.IsDirectory = e.isDirectory();
    out[key] = std::move(v);
  }
  return out;
}

Status ValidateFileWorkingTreeClean(const Context& ctx, const references::SyncWorkspace& ws) {
  return checkout_cpp::withRepository(ctx, ws, [&](repository::Repository& repo) -> Status {
    auto st = workingstatus::ScanWorkingTreeStatus(ctx, repo);
    if (!st) return Fail(st.error());
    const bool clean = st->HeadCommitID.empty() ? st->ChangedFileCount == 0 : st->Changes.empty();
    if (!clean) return Fail(Error("working_tree_dirty: commit local changes before pull"));
    return {};
  });
}

namespace checkout_cpp {

// The incoming commit's tree against the current one's versions: refuses what would overwrite unsaved work.
Status validateIncomingOver(const Context& ctx, const references::SyncWorkspace& ws, const VersionSet& currentSet,
                            const objects::ObjectId& incoming) {
  auto incomingSet = fileCheckoutVersions(ctx, ws, incoming);
  if (!incomingSet) return Fail(incomingSet.error());
  const VersionDelta d = checkoutDelta(*incomingSet, currentSet);
  return checkout_cpp::withRepository(ctx, ws, [&](repository::Repository& repo) -> Status {
    auto found = checkoutWorkingTreeConflicts(repo, d.left, d.right, true, 0, nullptr);
    if (!found) return Fail(found.error());
    if (found->empty()) return {};
    return Fail(newUnsavedFilesBlockIncomingError(std::move(*found)));
  });
}

}  // namespace checkout_cpp

Status ValidateIncomingFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view current,
                             std::string_view incoming) {
  const std::string cur = checkout_cpp::trim(current), in = checkout_cpp::trim(incoming);
  if (cur.empty()) return ValidateFileWorkingTreeClean(ctx, ws);
  // Each id is parsed just before its tree is read, so a bad incoming id still fails after the current tree's read.
  auto currentID = objects::ParseObjectIdToRead(cur);
  if (!currentID) return Fail(currentID.error());
  auto currentSet = fileCheckoutVersions(ctx, ws, *currentID);
  if (!currentSet) return Fail(currentSet.error());
  auto incomingID = objects::ParseObjectIdToRead(in);
  if (!incomingID) return Fail(incomingID.error());
  return checkout_cpp::validateIncomingOver(ctx, ws, *currentSet, *incomingID);
}

Status ValidateIncomingFiles(const Context& ctx, const references::SyncWorkspace& ws,
                             const std::optional<objects::ObjectId>& current, const objects::ObjectId& incoming) {
  if (!current) return ValidateFileWorkingTreeClean(ctx, ws);
  auto currentSet = fileCheckoutVersions(ctx, ws, *current);
  if (!currentSet) return Fail(currentSet.error());
  return checkout_cpp::validateIncomingOver(ctx, ws, *currentSet, incoming);
}

Result<VersionSet> missingWorkingVersions(const repository::Repository& repo, const VersionSet& set) {
  VersionSet out;
  for (const auto& [key, v] : set) {
    auto abs = repository::workingTreePath(repo, v.Path);
    if (!abs) return Fail(abs.error());
    auto info = platform::Lstat(*abs);
    if (info) continue;
    if (!IsNotFound(info.error())) return Fail(info.error());
    out.emplace(key, v);
  }
  return out;
}

Status removeCheckedWorkingEntry(const repository::Repository& repo, const VersionSet& before,
                                 std::string_view absolutePath, objects::durabilityBatch* batch) {
  const std::string key = workingTreeKey(repo, absolutePath);
  // The shared directory is reserved as the first component only; the name elsewhere is an ordinary name.
  const std::string_view first = std::string_view(key).substr(0, key.find('/'));
  if (first == pathrules::NormalizeRelativePath(pathrules::kSharedDirName)) {
    return Failf("refusing to remove version store file %s", absolutePath);
  }
  auto it = before.find(key);
  const std::string display = it != before.end() ? it->second.Path : key;
  return checkout_cpp::removeChecked(repo, before, std::string(absolutePath), display, batch);
}

Status checkoutPublishedFilesLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    std::string_view target) {
  const std::string t = checkout_cpp::trim(target);
  auto head = ws.RefHash("files", "HEAD");
  if (!head || !head->exists || head->hash != t) return Fail(Error("cannot checkout a non-current file HEAD"));
  return checkout_cpp::withRepository(ctx, ws, [&](repository::Repository& repo) -> Status {
    auto targetID = repository::importFileCommitObject(ctx, repo, t);
    if (!targetID) return Fail(targetID.error());
    auto targetSet = projectedVersionSet(ctx, repo, *targetID);
    if (!targetSet) return Fail(targetSet.error());
    VersionSet after, before;
    auto journal = readCheckoutJournal(ws, t);
    const bool journaled = static_cast<bool>(journal);
    if (journaled) {
      auto d = journal->delta(*targetSet);
      if (!d) return Fail(d.error());
      after = std::move(d->left);
      before = std::move(d->right);
    } else if (IsNotFound(journal.error())) {
      after = *targetSet;
      before = *targetSet;
    } else {
      return Fail(journal.error());
    }
    if (auto st = validateCheckoutVersionsScanned(repo, after, before, nullptr); !st) return st;
    if (!journaled) {
      auto missing = missingWorkingVersions(repo, after);
      if (!missing) return Fail(missing.error());
      after = std::move(*missing);
      before = after;
    }
    auto batch = objects::newDurabilityBatch(flushDirectoryIfPresent);
    const std::string scratch = checkoutScratchIdentity(t);
    auto run = [&]() -> Status {
      if (journaled) {
        if (auto st = removeCheckoutScratch(repo, scratch, after, before, batch.get()); !st) return st;
      }
      checkout_cpp::stagedWrites writes(ctx, repo, batch.get(), scratch);
      auto write = [&](const filetree::FileVersion& v) -> Status {
        if (auto st = checkout_cpp::runHook("write", v.NormalizedPath); !st) return st;
        return writes.write(v);
      };
      auto remove = [&](std::string_view abs) -> Status {
        if (auto st = checkout_cpp::runHook("remove", workingTreeKey(repo, abs)); !st) return st;
        return removeCheckedWorkingEntry(repo, before, abs, batch.get());
      };
      if (auto st = applyCheckoutVersionsWithOperations(repo, after, before, write, remove); !st) return st;
      if (auto st = writes.publish(); !st) return st;
      if (auto st = batch->flush(); !st) return st;
      return checkout_cpp::runHook("flushed", t);
    };
    Status st = run();
    batch->release();
    if (!st) return st;
    if (auto synced = repository::syncFileProjectionFromShared(ctx, repo); !synced) return synced;
    if (auto hooked = checkout_cpp::runHook("projected", t); !hooked) return hooked;
    return removeCheckoutJournal(ws, t);
  });
}

Status CheckoutPublishedFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target) {
  auto release = refs::acquireBoundedWorkspaceMutationLock(ctx, ws.Layout().LocalRoot);
  if (!release) return Fail(release.error());
  Status st = checkoutPublishedFilesLocked(ctx, ws, target);
  if (auto rs = (*release)(); !rs && st) return rs;
  return st;
}

Status CheckPublishedFiles(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target) {
  auto head = ws.RefHash("files", "HEAD");
  if (!head) return Fail(head.error());
  if (!head->exists || head->hash != target) return Fail(Error("published checkout target changed"));
  auto journal = readCheckoutJournal(ws, target);
  if (!journal) return IsNotFound(journal.error()) ? Status{} : Fail(journal.error());
  return checkout_cpp::withRepository(ctx, ws, [&](repository::Repository& repo) -> Status {
    auto targetID = repository::projectedCommitID(target);
    if (!targetID) return Fail(targetID.error());
    auto targetSet = projectedVersionSet(ctx, repo, *targetID);
    if (!targetSet) return Fail(targetSet.error());
    auto d = journal->delta(*targetSet);
    if (!d) return Fail(d.error());
    return validateCheckoutVersionsScanned(repo, d->left, d->right, nullptr);
  });
}

Status RecoverPendingCheckout(const Context& ctx, const references::SyncWorkspace& ws, std::string_view target) {
  if (!objects::ValidObjectID(target)) return Fail(Error("invalid checkout recovery target"));
  auto release = refs::acquireBoundedWorkspaceMutationLock(ctx, ws.Layout().LocalRoot);
  if (!release) return Fail(release.error());
  auto run = [&]() -> Status {
    if (auto st = recoverFileApplicationLocked(ctx, ws); !st) return st;
    auto journal = readCheckoutJournal(ws, target);
    if (!journal) return IsNotFound(journal.error()) ? Status{} : Fail(journal.error());
    return checkoutPublishedFilesLocked(ctx, ws, target);
  };
  Status st = run();
  if (auto rs = (*release)(); !rs && st) return rs;
  return st;
}

bool sameFileTree(const Context& ctx, const references::SyncWorkspace& ws, std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  auto ida = objects::ParseObjectId(a);
  auto idb = objects::ParseObjectId(b);
  if (!ida || !idb) return false;
  auto ca = ws.Commit(ctx, *ida);
  auto cb = ws.Commit(ctx, *idb);
  return ca && cb && ca->TargetHash == cb->TargetHash;
}

Status projectPublishedCommitLocked(const Context& ctx, const references::SyncWorkspace& ws,
                                    std::string_view commitID) {
  return checkout_cpp::withRepository(ctx, ws, [&](repository::Repository& repo) -> Status {
    auto imported = repository::importFileCommitObject(ctx, repo, commitID);
    if (!imported) return Fail(imported.error());
    return repository::syncFileProjectionFromShared(ctx, repo);
  });
}

Status applyCommitTreeFrom(const Context& ctx, repository::Repository& repo, const objects::ObjectId& commitID,
                           const std::optional<objects::ObjectId>& baseID) {
  auto now = projectedVersionSet(ctx, repo, commitID);
  if (!now) return Fail(now.error());
  VersionSet base;
  if (baseID) {
    auto b = projectedVersionSet(ctx, repo, *baseID);
    if (!b) return Fail(b.error());
    base = std::move(*b);
  }
  const VersionDelta d = checkoutDelta(*now, base);
  return applyCheckoutVersionsWithOperations(
      repo, d.left, d.right, [&](const filetree::FileVersion& v) { return repository::restoreFileVersion(ctx, repo, v); },
      [&](std::string_view abs) { return removeCheckedWorkingEntry(repo, d.right, abs, nullptr); });
}

Result<std::string> CreateFileSafetySnapshot(const references::SyncWorkspace& ws, std::string_view head,
                                             std::string_view origin,
                                             const std::optional<std::vector<commitMapping>>& commitMap,
                                             std::string_view sourceDevice) {
  auto uuid = NewV4();
  if (!uuid) return Fail(uuid.error());
  const std::string id = "snapshot-" + uuid->String();
  json::Value record = json::Value::Object();
  if (commitMap) {
    json::Value list = json::Value::Array();
    for (const auto& m : *commitMap) {
      json::Value item = json::Value::Object();
      item.Add("newHash", json::Value::String(m.NewHash));
      item.Add("oldHash", json::Value::String(m.OldHash));
      list.Append(std::move(item));
    }
    record.Add("commitMap", std::move(list));
  } else {
    record.Add("commitMap", json::Value());
  }
  record.Add("createdAt", json::Value::String(FormatRFC3339Fixed9(Time::Now())));
  record.Add("domain", json::Value::String("files"));
  record.Add("head", json::Value::String(std::string(head)));
  record.Add("id", json::Value::String(id));
  record.Add("origin", json::Value::String(std::string(origin)));
  record.Add("sourceDevice", json::Value::String(std::string(sourceDevice)));
  auto data = json::Canonical(record);
  if (!data) return Fail(data.error());
  const std::string dir = platform::JoinPath(ws.Layout().LocalRoot, "sync-snapshots");
  if (auto st = storagefile::mkdirAllSynced(dir, 0700, storagefile::orderedSyncDirectory); !st) return Fail(st.error());
  // Snapshots are advice for finding a state again: their directory is not flushed.
  if (auto st = storagefile::writeAtomicWith(platform::JoinPath(dir, id + ".json"), *data, 0600,
                                             storagefile::orderedSyncDirectory);
      !st) {
    return Fail(st.error());
  }
  return id;
}

Status DiscardFileSafetySnapshot(const references::SyncWorkspace& ws, std::string_view id) {
  const std::string trimmed = checkout_cpp::trim(id);
  constexpr std::string_view prefix = "snapshot-";
  bool valid = trimmed.starts_with(prefix);
  if (valid) {
    std::string_view rest = std::string_view(trimmed).substr(prefix.size());
    if (rest.starts_with("urn:uuid:")) {
      rest.remove_prefix(9);
    } else if (rest.size() == 38 && rest.front() == '{' && rest.back() == '}') {
      rest = rest.substr(1, 36);
    }
    if (rest.size() == 32) {
      valid = std::all_of(rest.begin(), rest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    } else {
      valid = static_cast<bool>(ParseUuid(rest));
    }
  }
  if (!valid) return Fail(Error("invalid file safety snapshot id"));
  const std::string path = platform::JoinPath(platform::JoinPath(ws.Layout().LocalRoot, "sync-snapshots"),
                                              trimmed + ".json");
  if (auto st = platform::Remove(path); !st && !IsNotFound(st.error())) return st;
  return {};
}

}  // namespace quillomar::checkout
