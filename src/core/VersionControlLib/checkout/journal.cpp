#include "core/VersionControlLib/checkout/journal.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/VersionControlLib/repository/filerows.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/uuid.h"
#include "platform/fs.h"

namespace quillomar::checkout {

namespace journal_cpp {

constexpr std::string_view kDirectory = "checkout-transactions";

const Error& errInvalidTransaction() {
  static const Error err = NewSentinel("invalid checkout transaction");
  return err;
}

// The versions of a commit named by text (an argument or the journal's target), imported first.
Result<VersionSet> importedVersions(const Context& ctx, repository::Repository& repo, std::string_view commitID) {
  auto id = repository::importFileCommitObject(ctx, repo, commitID);
  if (!id) return Fail(id.error());
  return projectedVersionSet(ctx, repo, *id);
}

}  // namespace journal_cpp

Result<VersionSet> projectedVersionSet(const Context& ctx, repository::Repository& repo,
                                       const objects::ObjectId& commitID) {
  auto rows = repository::projectedFileRows(ctx, repo, commitID);
  if (!rows) return Fail(rows.error());
  return toVersionSet(*rows);
}

const Error& errCheckoutPending() {
  static const Error err = NewSentinel("a previous checkout is pending");
  return err;
}

Error newPendingCheckoutInUseError(const Error& inUse) {
  auto detail = std::make_shared<pendingCheckoutInUseError>();
  detail->inUse = inUse;
  return Error::Wrap("Incoming changes are still waiting to be written; " + inUse.Message(),
                     {errCheckoutPending(), inUse})
      .WithDetail(std::move(detail));
}

Result<VersionDelta> checkoutJournal::delta(const VersionSet& target) const {
  VersionDelta out;
  for (const auto& p : Paths) {
    auto it = target.find(p);
    if (it == target.end()) return Failf("invalid checkout transaction: %s is not in its target", p);
    out.left.emplace(p, it->second);
  }
  for (const auto& [key, v] : Before) {
    if (target.contains(key) && !out.left.contains(key)) {
      return Failf("invalid checkout transaction: %s changes without a target", key);
    }
  }
  out.right = Before;
  return out;
}

Result<std::string> encodeCheckoutJournal(const checkoutJournal& j) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("version", j.Version);
  w.Field("beforeHead", j.BeforeHead);
  w.Field("target", j.Target);
  w.Key("before");
  writeJournalVersionSet(w, j.Before);
  w.Field("paths", j.Paths);
  w.EndObject();
  if (auto st = w.Finish(); !st) return Fail(st.error());
  if (static_cast<int64_t>(out.size()) > maximumJournalBytes) {
    return Fail(Error("checkout transaction exceeds the journal size limit"));
  }
  return out;
}

Result<checkoutJournal> decodeCheckoutJournal(std::string_view data, std::string_view target) {
  using journal_cpp::errInvalidTransaction;
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(Error::Wrap(errInvalidTransaction().Message(), {errInvalidTransaction(), parsed.error()}));
  const json::Value& v = *parsed;
  if (!v.IsObject()) return Fail(errInvalidTransaction());
  checkoutJournal j;
  const json::Value* version = v.Find("version");
  const json::Value* beforeHead = v.Find("beforeHead");
  const json::Value* tgt = v.Find("target");
  const json::Value* before = v.Find("before");
  const json::Value* paths = v.Find("paths");
  auto versionNumber = version != nullptr && version->IsNumber() ? version->ToInt64() : Result<int64_t>(0);
  if (!versionNumber || *versionNumber != 2) return Fail(errInvalidTransaction());
  if (tgt == nullptr || !tgt->IsString() || tgt->Text() != target) return Fail(errInvalidTransaction());
  if (before == nullptr || !before->IsObject() || paths == nullptr || !paths->IsArray()) {
    return Fail(errInvalidTransaction());
  }
  if (beforeHead != nullptr && !beforeHead->IsNull()) {
    if (!beforeHead->IsString()) return Fail(errInvalidTransaction());
    j.BeforeHead = beforeHead->Text();
  }
  if (!j.BeforeHead.empty() && !objects::ValidObjectID(j.BeforeHead)) return Fail(errInvalidTransaction());
  j.Target = std::string(target);
  auto set = readJournalVersionSet(*before);
  if (!set) return Fail(errInvalidTransaction());
  j.Before = std::move(*set);
  for (const auto& [key, bv] : j.Before) {
    if (key != pathrules::NormalizeRelativePath(bv.Path) || key != bv.NormalizedPath) {
      return Fail(Error("invalid checkout baseline path"));
    }
  }
  for (const auto& item : paths->Items()) {
    if (!item.IsString()) return Fail(Error("invalid checkout transaction path"));
    const std::string& p = item.Text();
    if (!pathrules::validatePortableFilePath(p) || p != pathrules::NormalizeRelativePath(p) ||
        (!j.Paths.empty() && !(j.Paths.back() < p))) {
      return Fail(Error("invalid checkout transaction path"));
    }
    j.Paths.push_back(p);
  }
  return j;
}

Result<std::string> checkoutJournalPath(const references::SyncWorkspace& ws, std::string_view target) {
  if (!objects::ValidObjectID(target)) return Fail(Error("invalid checkout journal target"));
  return platform::JoinPath(platform::JoinPath(ws.Layout().LocalRoot, journal_cpp::kDirectory),
                            std::string(target) + ".json");
}

Result<checkoutJournal> readCheckoutJournal(const references::SyncWorkspace& ws, std::string_view target) {
  auto path = checkoutJournalPath(ws, target);
  if (!path) return Fail(path.error());
  auto data = storagefile::readRegularFileBoundedWithOpener(*path, maximumJournalBytes, storagefile::openStoreFile);
  if (!data) return Fail(data.error());
  return decodeCheckoutJournal(*data, target);
}

Status prepareCheckoutJournal(const Context& ctx, const references::SyncWorkspace& ws, std::string_view baseline,
                              std::string_view target,
                              const std::vector<std::map<std::string, std::string>>& preconditions) {
  if (!baseline.empty() && !objects::ValidObjectID(baseline)) return Fail(Error("invalid checkout baseline"));
  auto path = checkoutJournalPath(ws, target);
  if (!path) return Fail(path.error());
  const std::string dir = platform::DirName(*path);

  if (auto existing = readCheckoutJournal(ws, target); existing) {
    if (existing->BeforeHead != baseline) return Fail(Error("checkout transaction already has another baseline"));
    // A Save retried after a crash reuses the journal; the flush makes sure the earlier write is durable.
    return storagefile::syncDirectory(dir);
  } else if (!IsNotFound(existing.error())) {
    return Fail(existing.error());
  }

  auto head = ws.RefHash("files", "HEAD");
  if (!head) return Fail(head.error());
  const std::string current = head->exists ? head->hash : "";
  if (current != baseline) return Fail(Error("checkout baseline HEAD changed"));

  auto lent = ws.repository(ctx);
  if (!lent) return Fail(lent.error());
  repository::Repository& repo = lent->repo;
  auto release = lent->release;
  auto run = [&]() -> Status {
    VersionSet before;
    // The baseline's text is parsed once, by its import; the tree walk below starts from the same id.
    std::optional<objects::ObjectId> baselineID;
    if (!baseline.empty()) {
      auto imported = repository::importFileCommitObject(ctx, repo, baseline);
      if (!imported) return Fail(imported.error());
      baselineID = *imported;
      auto versions = projectedVersionSet(ctx, repo, *baselineID);
      if (!versions) return Fail(versions.error());
      before = std::move(*versions);
    }
    std::set<std::string> seen;
    for (const auto& map : preconditions) {
      for (const auto& [p, hash] : map) {
        const std::string key = pathrules::NormalizeRelativePath(p);
        if (!seen.insert(key).second) return Failf("duplicate checkout precondition: %s", p);
        auto abs = repository::workingTreePath(repo, p);
        if (!abs || (!hash.empty() && !objects::ValidObjectID(hash))) return Failf("invalid checkout precondition for %s", p);
        auto info = platform::Lstat(*abs);
        if (hash.empty()) {
          if (info || !IsNotFound(info.error())) return Failf("checkout destination changed before publication: %s", p);
          before.erase(key);
          continue;
        }
        if (!info || !info->IsRegular()) return Failf("checkout destination changed before publication: %s", p);
        auto sum = scan::hashFile(*abs);
        if (!sum || *sum != hash) return Failf("checkout destination changed before publication: %s", p);
        filetree::FileVersion v;
        v.Path = p;
        v.NormalizedPath = key;
        v.ContentHash = hash;
        before[key] = std::move(v);
      }
    }

    auto id = objects::ParseObjectId(target);
    if (!id) return Fail(Error("invalid checkout journal target"));
    auto c = ws.Commit(ctx, *id);
    if (!c) return Fail(c.error());
    if (c->Domain != "files") return Fail(Error("checkout target is not a Doveza commit"));
    auto entries = repository::treeFilesFrom(ctx, repo, baselineID, *c, nullptr);
    if (!entries) return Fail(entries.error());
    VersionSet targetSet;
    for (const auto& e : *entries) {
      filetree::FileVersion v;
      v.Path = e.Path;
      v.NormalizedPath = e.NormalizedPath;
      v.ContentHash = e.ContentHash;
      v.IsDirectory = e.isDirectory();
      targetSet[e.NormalizedPath] = std::move(v);
    }

    VersionDelta d = checkoutDelta(targetSet, before);
    checkoutJournal j;
    j.BeforeHead = std::string(baseline);
    j.Target = std::string(target);
    for (const auto& [key, v] : d.left) j.Paths.push_back(key);  // std::map: ascending byte order
    for (const auto& [key, v] : d.right) {
      filetree::FileVersion reduced;
      reduced.Path = v.Path;
      reduced.NormalizedPath = v.NormalizedPath;
      reduced.IsDirectory = v.IsDirectory;
      reduced.ContentHash = v.ContentHash;
      j.Before[key] = std::move(reduced);
    }
    auto data = encodeCheckoutJournal(j);
    if (!data) return Fail(data.error());
    if (auto st = storagefile::mkdirAllSynced(dir, 0700, storagefile::syncDirectory); !st) return st;
    return storagefile::writeAtomicWith(*path, *data, 0600, storagefile::syncDirectory);
  };
  Status st = run();
  if (auto rs = release(); !rs && st) return rs;
  return st;
}

Status removeCheckoutJournal(const references::SyncWorkspace& ws, std::string_view target) {
  auto path = checkoutJournalPath(ws, target);
  if (!path) return Fail(path.error());
  if (auto st = platform::Remove(*path); !st) {
    if (IsNotFound(st.error())) return {};
    return st;
  }
  return storagefile::syncDirectory(platform::DirName(*path));
}

Status pendingCheckoutInUse(const Context& ctx, const references::SyncWorkspace& ws, const checkoutJournal& j) {
  auto lent = ws.repository(ctx);
  if (!lent) return {};
  repository::Repository& repo = lent->repo;
  auto release = lent->release;
  Status found;
  [&] {
    auto target = journal_cpp::importedVersions(ctx, repo, j.Target);
    if (!target) return;
    std::map<std::string, std::string> candidates;  // key -> display path
    for (const auto& p : j.Paths) {
      auto it = target->find(p);
      if (it != target->end() && !it->second.IsDirectory) candidates[p] = it->second.Path;
    }
    for (const auto& [key, bv] : j.Before) {
      auto it = target->find(key);
      if (bv.IsDirectory && it != target->end() && it->second.IsDirectory) continue;
      candidates[key] = bv.Path;
    }
    for (const auto& [key, display] : candidates) {
      auto st = repository::probeReplaceable(platform::JoinPath(ws.Layout().FolderRoot, display));
      if (!st && repository::isFileInUse(st.error())) {
        found = Fail(newPendingCheckoutInUseError(repository::fileInUse(display, st.error())));
        return;
      }
    }
  }();
  (void)release();
  return found;
}

std::string checkoutScratchIdentity(std::string_view target) { return std::string(target.substr(0, 16)); }

Status removeScratchFile(std::string_view path, const std::vector<std::string>* allowedHashes,
                         objects::durabilityBatch* batch) {
  auto info = platform::Lstat(path);
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  if (!info->IsRegular()) return {};
  if (allowedHashes != nullptr) {
    auto sum = scan::hashFile(path);
    if (!sum) return Fail(sum.error());
    if (std::find(allowedHashes->begin(), allowedHashes->end(), *sum) == allowedHashes->end()) return {};
  }
  if (auto st = platform::Remove(path); !st && !IsNotFound(st.error())) return st;
  return objects::syncDirectory(batch, platform::DirName(path));
}

Status removeCheckoutScratch(const repository::Repository& repo, std::string_view scratchIdentity,
                             const VersionSet& after, const VersionSet& before, objects::durabilityBatch* batch) {
  std::string identity(scratchIdentity);
  if (identity.empty()) {
    auto id = NewV4();
    if (!id) return Fail(id.error());
    identity = id->String();  // matches no backup: an unnamed checkout leaves none this clean-up may judge
  }
  const repository::checkoutScratch scratch{std::string(scratchIdentity)};
  for (const auto& [key, v] : after) {
    if (v.IsDirectory) continue;
    // Short names of another system's file names do not exist here, so no alias can be freed or taken.
    auto abs = repository::workingTreePath(repo, v.Path);
    if (!abs) {
      if (abs.error().Message().find("file path crosses a symlink or non-directory") != std::string::npos) continue;
      return Fail(abs.error());
    }
    std::vector<std::string> allowed{v.ContentHash};
    if (auto it = before.find(key); it != before.end() && !it->second.IsDirectory) {
      allowed.push_back(it->second.ContentHash);
    }
    const std::string dir = platform::DirName(*abs);
    const size_t slash = v.Path.rfind('/');
    const std::string base = slash == std::string::npos ? v.Path : v.Path.substr(slash + 1);
    for (const auto& spelling : pathrules::compositionSpellings(base)) {
      const std::string target = platform::JoinPath(dir, spelling);
      if (!scratchIdentity.empty()) {
        if (auto st = removeScratchFile(scratch.tempPath(target), nullptr, batch); !st) return st;
      }
      if (auto st = removeScratchFile(target + ".quillomar-backup-" + identity, &allowed, batch); !st) return st;
    }
  }
  return {};
}

}  // namespace quillomar::checkout
