#include "core/VersionControlLib/checkout/application.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/VersionControlLib/checkout/apply.h"
#include "core/VersionControlLib/checkout/guard.h"
#include "core/VersionControlLib/checkout/journal.h"
#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/hookslot.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "platform/fs.h"

namespace quillomar::checkout {

namespace application_cpp {

constexpr std::string_view kJournal = "journal.json";

HookSlot<Status(std::string_view, std::string_view)> hook;

Status runHook(std::string_view step, std::string_view key) {
  auto h = hook.Get();
  return h ? h(step, key) : Status{};
}

const Error& errInvalidJournal() {
  static const Error err = NewSentinel("invalid file application journal");
  return err;
}

Result<std::string> tempName() {
  auto id = NewV4();
  if (!id) return Fail(id.error());
  return ".application-" + id->String();
}

// A staging name: one path element of at most 128 bytes, not "." or "..", without separators or control bytes.
bool validStagingName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Writes streamed content into an open file while hashing it.
class hashingFileWriter final : public objects::Writer {
 public:
  explicit hashingFileWriter(platform::File& f) : f_(f) {}
  Status Write(std::string_view data) override {
    hash_.Update(data);
    return f_.WriteAll(data);
  }
  std::string Hex() { return hash_.HexSum(); }

 private:
  platform::File& f_;
  Sha256 hash_;
};

storagefile::DirectoryFlush batchFlush(objects::durabilityBatch* batch) {
  return [batch](std::string_view dir) { return objects::syncDirectory(batch, dir); };
}

Status joinNeedsRecovery(const Error& cause) {
  return Fail(Join({errFileApplicationNeedsRecovery(), cause}));
}

std::optional<uint64_t> deviceOf(std::string_view path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  return info->id.device;
}

// The device of the nearest existing ancestor of a path.
std::optional<uint64_t> nearestDevice(std::string path) {
  while (true) {
    if (auto d = deviceOf(path)) return d;
    const std::string parent = platform::DirName(path);
    if (parent == path) return std::nullopt;
    path = parent;
  }
}

// Restores one before version during a roll back: its backup copied back, re-checked right before the rename.
Status rollBackWrite(const repository::Repository& repo, const std::string& dir, const fileApplicationJournal& j,
                     const filetree::FileVersion& v) {
  auto abs = repository::workingTreePath(repo, v.Path);
  if (!abs) return Fail(abs.error());
  if (v.IsDirectory) return storagefile::mkdirAllSynced(*abs, 0755, storagefile::syncDirectory);
  if (auto st = storagefile::mkdirAllSynced(platform::DirName(*abs), 0755, storagefile::syncDirectory); !st) return st;
  auto backup = j.Backups.find(v.NormalizedPath);
  if (backup == j.Backups.end()) return Fail(Error("missing file application backup"));
  VersionSet one{{v.NormalizedPath, v}};
  VersionSet other;
  if (auto it = j.Before.find(v.NormalizedPath); it != j.Before.end()) other.emplace(it->first, it->second);
  VersionSet applied;
  if (auto it = j.After.find(v.NormalizedPath); it != j.After.end()) applied.emplace(it->first, it->second);
  auto check = [&]() -> Status { return validateApplicationVersions(repo, one, applied); };
  if (auto st = copyApplicationFileWith([](platform::File& f) { return storagefile::SyncFile(f); },
                                        storagefile::syncDirectory, platform::JoinPath(dir, backup->second), *abs,
                                        v.ContentHash, {check});
      !st) {
    return st;
  }
  auto mode = j.Modes.find(v.NormalizedPath);
  if (mode != j.Modes.end()) {
    if (::chmod(abs->c_str(), static_cast<mode_t>(mode->second)) != 0) return Fail(PathErrno("chmod", *abs, errno));
  }
  return {};
}

Status rollBack(const repository::Repository& repo, const std::string& dir, const fileApplicationJournal& j) {
  if (auto st = validateApplicationVersions(repo, j.Before, j.After); !st) return st;
  return applyCheckoutVersionsWithOperations(
      repo, j.Before, j.After, [&](const filetree::FileVersion& v) { return rollBackWrite(repo, dir, j, v); },
      [&](std::string_view abs) -> Status {
        const std::string key = workingTreeKey(repo, abs);
        VersionSet one, applied;
        if (auto it = j.After.find(key); it != j.After.end()) applied.emplace(it->first, it->second);
        if (auto it = j.Before.find(key); it != j.Before.end()) one.emplace(it->first, it->second);
        if (auto st = validateApplicationVersions(repo, one, applied); !st) return st;
        return removeApplicationPath(abs, nullptr);
      });
}

}  // namespace application_cpp

const Error& errFileApplicationNeedsRecovery() {
  static const Error err = NewSentinel("a file application transaction needs recovery");
  return err;
}

void setFileApplicationHookForTesting(std::function<Status(std::string_view step, std::string_view key)> hook) {
  application_cpp::hook.Set(std::move(hook));
}

Result<std::string> encodeFileApplication(const fileApplicationJournal& j) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  if (j.WorkingTreeOnly) w.Field("workingTreeOnly", true);
  if (j.Completed) w.Field("completed", true);
  w.Field("version", j.Version);
  w.Field("beforeHead", j.BeforeHead);
  w.Field("target", j.Target);
  w.Key("before");
  writeJournalVersionSet(w, j.Before);
  w.Key("after");
  writeJournalVersionSet(w, j.After);
  w.Field("backups", j.Backups);
  w.Field("modes", j.Modes);
  if (j.Ordered) w.Field("ordered", true);
  w.EndObject();
  if (auto st = w.Finish(); !st) return Fail(st.error());
  if (static_cast<int64_t>(out.size()) > maximumJournalBytes) {
    return Fail(Error("file application journal exceeds size limit"));
  }
  return out;
}

Status decodeFileApplication(std::string_view data, fileApplicationJournal& out) {
  using application_cpp::errInvalidJournal;
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(Error::Wrap(errInvalidJournal().Message(), {errInvalidJournal(), parsed.error()}));
  const json::Value& v = *parsed;
  if (!v.IsObject()) return Fail(errInvalidJournal());
  auto flag = [&](std::string_view key, bool& dst) -> bool {
    const json::Value* f = v.Find(key);
    if (f == nullptr || f->IsNull()) return true;
    if (!f->IsBool()) return false;
    dst = f->AsBool();
    return true;
  };
  auto text = [&](std::string_view key, std::string& dst) -> bool {
    const json::Value* f = v.Find(key);
    if (f == nullptr || f->IsNull()) return true;
    if (!f->IsString()) return false;
    dst = f->Text();
    return true;
  };
  out.Version = 0;
  if (const json::Value* ver = v.Find("version"); ver != nullptr && ver->IsNumber()) {
    auto n = ver->ToInt64();
    if (n) out.Version = *n;
  }
  if (!flag("workingTreeOnly", out.WorkingTreeOnly) || !flag("completed", out.Completed) ||
      !flag("ordered", out.Ordered) || !text("beforeHead", out.BeforeHead) || !text("target", out.Target)) {
    return Fail(errInvalidJournal());
  }
  const json::Value* before = v.Find("before");
  const json::Value* after = v.Find("after");
  const json::Value* backups = v.Find("backups");
  const json::Value* modes = v.Find("modes");
  const bool mapsPresent = before != nullptr && before->IsObject() && after != nullptr && after->IsObject() &&
                           backups != nullptr && backups->IsObject() && modes != nullptr && modes->IsObject();
  if (mapsPresent) {
    auto b = readJournalVersionSet(*before);
    auto a = readJournalVersionSet(*after);
    if (!b || !a) return Fail(errInvalidJournal());
    out.Before = std::move(*b);
    out.After = std::move(*a);
    for (const auto& m : backups->Members()) {
      if (!m.value.IsString()) return Fail(errInvalidJournal());
      out.Backups[m.key] = m.value.Text();
    }
    for (const auto& m : modes->Members()) {
      auto n = m.value.IsNumber() ? m.value.ToInt64() : Result<int64_t>(Fail(errInvalidJournal()));
      if (!n) return Fail(Error("invalid file application backup mode"));
      out.Modes[m.key] = *n;
    }
  }
  if ((out.Completed && !out.WorkingTreeOnly) || out.Version != 1 || !objects::ValidObjectID(out.BeforeHead) ||
      !objects::ValidObjectID(out.Target) || !mapsPresent) {
    return Fail(errInvalidJournal());
  }
  for (const auto* set : {&out.Before, &out.After}) {
    for (const auto& [key, fv] : *set) {
      if (key != pathrules::NormalizeRelativePath(fv.Path) || key != fv.NormalizedPath) {
        return Fail(Error("invalid file application path"));
      }
    }
  }
  for (const auto& [key, name] : out.Backups) {
    auto it = out.Before.find(key);
    if (it == out.Before.end() || it->second.IsDirectory || !application_cpp::validStagingName(name)) {
      return Fail(Error("invalid file application backup"));
    }
  }
  for (const auto& [key, fv] : out.Before) {
    if (fv.IsDirectory) continue;
    auto b = out.Backups.find(key);
    if (b == out.Backups.end() || b->second.empty()) return Fail(Error("missing file application backup"));
    auto m = out.Modes.find(key);
    if (m == out.Modes.end() || m->second < 0 || m->second > 0777) {
      return Fail(Error("invalid file application backup mode"));
    }
  }
  return {};
}

std::string fileApplicationDirectory(const references::SyncWorkspace& ws) {
  return platform::JoinPath(ws.Layout().LocalRoot, "file-application");
}

Status readFileApplication(const references::SyncWorkspace& ws, fileApplicationJournal& out) {
  const std::string path = platform::JoinPath(fileApplicationDirectory(ws), application_cpp::kJournal);
  auto data = storagefile::readRegularFileBoundedWithOpener(path, maximumJournalBytes, storagefile::openStoreFile);
  if (!data) return Fail(data.error());
  return decodeFileApplication(*data, out);
}

Result<bool> PendingFileApplication(const references::SyncWorkspace& ws) {
  fileApplicationJournal j;
  auto st = readFileApplication(ws, j);
  if (st) return true;
  if (IsNotFound(st.error())) return false;
  return Fail(st.error());
}

Status verifyApplicationTree(const repository::Repository& repo, const VersionSet& expected,
                             const VersionSet& other) {
  std::map<std::string, std::string> display;
  for (const auto& [key, v] : other) display[key] = v.Path;
  for (const auto& [key, v] : expected) display[key] = v.Path;
  for (const auto& [key, p] : display) {
    if (ancestorIsTargetFile(key, expected)) continue;
    auto abs = repository::workingTreePath(repo, p);
    if (!abs) return Fail(abs.error());
    auto info = platform::Lstat(*abs);
    auto it = expected.find(key);
    if (!info) {
      if (it == expected.end() && IsNotFound(info.error())) continue;
      return Fail(Errorf("file application baseline changed: %s: %w", p, info.error()));
    }
    if (it == expected.end() || info->IsSymlink() || info->IsDir() != it->second.IsDirectory) {
      return Failf("file application baseline changed: %s", p);
    }
    if (it->second.IsDirectory) continue;
    if (!info->IsRegular()) return Failf("file application destination is not regular: %s", p);
    auto sum = scan::hashFile(*abs);
    if (!sum) return Fail(repository::fileInUse(p, sum.error()));
    if (*sum != it->second.ContentHash) return Failf("file application baseline changed: %s", p);
  }
  return {};
}

Status validateApplicationVersions(const repository::Repository& repo, const VersionSet& after,
                                   const VersionSet& before) {
  auto st = validateCheckoutVersionsScanned(repo, after, before, nullptr);
  if (st) return st;
  if (const auto* c = As<CheckoutWorkingTreeConflict>(st.error()); c != nullptr) {
    return Fail(newCheckoutWorkingTreeConflict(c->Path, true));
  }
  return st;
}

Status copyApplicationFileWith(const FileFlushFunc& fileFlush, const storagefile::DirectoryFlush& directoryFlush,
                               std::string_view source, std::string_view destination, std::string_view expectedHash,
                               const std::vector<CopyCheckFunc>& checks) {
  auto info = platform::Lstat(source);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(Error("application backup is not a regular file"));
  auto in = storagefile::openStoreFile(source);
  if (!in) return Fail(in.error());
  auto name = application_cpp::tempName();
  if (!name) return Fail(name.error());
  const std::string dir = platform::DirName(destination);
  const std::string temp = platform::JoinPath(dir, *name);
  auto out = platform::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return Fail(out.error());
  auto body = [&]() -> Status {
    Sha256 hash;
    std::string buf(1 << 16, '\0');
    while (true) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      hash.Update(chunk);
      if (auto st = out->WriteAll(chunk); !st) return st;
    }
    if (auto st = fileFlush(*out); !st) return st;
    if (auto st = out->Close(); !st) return st;
    if (hash.HexSum() != expectedHash) return Fail(Error("application backup content changed"));
    for (const auto& check : checks) {
      if (auto st = check(); !st) return st;
    }
    // One rename over the destination: the old file stays under its own name until the new one replaces it.
    if (auto st = platform::RenameReplace(temp, destination); !st) return st;
    return directoryFlush(dir);
  };
  Status st = body();
  if (!st) {
    if (out->IsOpen()) (void)out->Close();
    (void)platform::Remove(temp);
  }
  return st;
}

Status removeApplicationPath(std::string_view path, objects::durabilityBatch* batch) {
  if (auto st = platform::Remove(path); !st) {
    if (IsNotFound(st.error())) return {};
    return st;
  }
  return objects::syncDirectory(batch, platform::DirName(path));
}

bool applicationSharesDevice(const repository::Repository& repo, const VersionSet& before, const VersionSet& after) {
  auto root = application_cpp::deviceOf(repo.localPath);
  if (!root) return false;
  for (const auto* set : {&before, &after}) {
    for (const auto& [key, v] : *set) {
      auto d = application_cpp::nearestDevice(platform::JoinPath(repo.layout.FolderRoot, v.Path));
      if (!d || *d != *root) return false;
    }
  }
  return true;
}

Status removeFileApplication(const references::SyncWorkspace& ws) {
  const std::string dir = fileApplicationDirectory(ws);
  auto info = platform::Lstat(dir);
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  if (auto st = info->IsDir() ? platform::RemoveAll(dir) : platform::Remove(dir); !st) return st;
  return storagefile::syncDirectory(ws.Layout().LocalRoot);
}

Status prepareApplicationVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                  const repository::Repository& repo, std::string_view beforeHead,
                                  std::string_view target, const VersionSet& before, const VersionSet& after,
                                  bool workingTreeOnly) {
  (void)ctx;
  {
    fileApplicationJournal pending;
    auto st = readFileApplication(ws, pending);
    if (st) return Fail(errFileApplicationNeedsRecovery());
    if (!IsNotFound(st.error())) return st;
  }
  if (auto st = verifyApplicationTree(repo, before, after); !st) return st;
  if (auto st = validateApplicationVersions(repo, after, before); !st) return st;
  if (auto st = removeFileApplication(ws); !st) return st;
  const std::string dir = fileApplicationDirectory(ws);
  if (auto st = storagefile::ensureRealDirectory(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(PathErrno("chmod", dir, errno));

  fileApplicationJournal j;
  j.WorkingTreeOnly = workingTreeOnly;
  j.BeforeHead = std::string(beforeHead);
  j.Target = std::string(target);
  j.Before = before;
  j.After = after;
  auto body = [&]() -> Status {
    j.Ordered = applicationSharesDevice(repo, before, after);
    int64_t n = 0;
    for (const auto& [key, v] : before) {
      const int64_t position = n++;
      if (v.IsDirectory) continue;
      if (auto st = application_cpp::runHook("backup", key); !st) return st;
      auto abs = repository::workingTreePath(repo, v.Path);
      if (!abs) return Fail(abs.error());
      auto info = platform::Lstat(*abs);
      if (!info) return Fail(info.error());
      j.Modes[key] = info->Perm() & 0777;
      const std::string name = "before-" + std::to_string(position);
      if (auto st = copyApplicationFileWith([](platform::File& f) { return storagefile::SyncFile(f); },
                                            storagefile::orderedSyncDirectory, *abs, platform::JoinPath(dir, name),
                                            v.ContentHash, {});
          !st) {
        return st;
      }
      j.Backups[key] = name;
    }
    auto data = encodeFileApplication(j);
    if (!data) return Fail(data.error());
    if (auto st = application_cpp::runHook("journal", ""); !st) return st;
    // The directory is flushed whatever the devices: on some file systems a crash could otherwise keep the backups'
    // removal but lose the journal, and recovery would then delete the only copy of unsaved content.
    return storagefile::writeAtomicWith(platform::JoinPath(dir, application_cpp::kJournal), *data, 0600,
                                        storagefile::syncDirectory);
  };
  Status st = body();
  if (!st) {
    auto journal = platform::Lstat(platform::JoinPath(dir, application_cpp::kJournal));
    if (!journal) {
      if (auto rm = removeFileApplication(ws); !rm) return Fail(Join({st.error(), rm.error()}));
    }
  }
  return st;
}

Result<VersionSet> applicationVersions(const Context& ctx, const references::SyncWorkspace& ws,
                                       repository::Repository& repo, const objects::ObjectId& target) {
  auto c = repository::readProjectionCommit(ctx, repo, target);
  if (!c) return Fail(c.error());
  auto tree = ws.fileTree(ctx, target);
  if (!tree) return Fail(tree.error());
  VersionSet out;
  for (const auto& [key, e] : *tree) {
    filetree::FileVersion v;
    v.Path = e.Path;
    v.NormalizedPath = e.NormalizedPath;
    v.IsDirectory = e.isDirectory();
    v.ContentHash = e.ContentHash;
    v.ManifestHash = e.ManifestHash;
    v.SizeBytes = e.SizeBytes;
    out[key] = std::move(v);
  }
  return out;
}

Status prepareFileApplication(const Context& ctx, const references::SyncWorkspace& ws, std::string_view beforeHead,
                              std::string_view target, const std::map<std::string, std::string>& preconditions) {
  {
    fileApplicationJournal pending;
    auto st = readFileApplication(ws, pending);
    if (st) return Fail(errFileApplicationNeedsRecovery());
    if (!IsNotFound(st.error())) return st;
  }
  auto lent = ws.repository(ctx);
  if (!lent) return Fail(lent.error());
  repository::Repository& repo = lent->repo;
  auto release = lent->release;
  auto run = [&]() -> Status {
    auto beforeID = repository::importFileCommitObject(ctx, repo, beforeHead);
    if (!beforeID) return Fail(beforeID.error());
    auto baselineSet = projectedVersionSet(ctx, repo, *beforeID);
    if (!baselineSet) return Fail(baselineSet.error());
    VersionSet baseline = std::move(*baselineSet);
    // Parsed as a read of it: an upper-case spelling names no stored commit.
    auto targetID = objects::ParseObjectIdToRead(target);
    if (!targetID) return Fail(targetID.error());
    auto targetSet = applicationVersions(ctx, ws, repo, *targetID);
    if (!targetSet) return Fail(targetSet.error());
    VersionSet targetVersions = std::move(*targetSet);
    for (const auto& [p, hash] : preconditions) {
      auto abs = repository::workingTreePath(repo, p);
      if (!abs) return Fail(abs.error());
      const std::string key = pathrules::NormalizeRelativePath(p);
      if (hash.empty()) {
        baseline.erase(key);
        continue;
      }
      if (!objects::ValidObjectID(hash)) return Fail(Error("invalid file application precondition"));
      filetree::FileVersion v;
      v.Path = p;
      v.NormalizedPath = key;
      v.ContentHash = hash;
      baseline[key] = std::move(v);
    }
    for (const auto& [p, hash] : preconditions) {
      std::string parent = p;
      while (true) {
        const size_t slash = parent.rfind('/');
        if (slash == std::string::npos) break;
        parent.resize(slash);
        const std::string key = pathrules::NormalizeRelativePath(parent);
        if (baseline.contains(key)) continue;
        auto abs = repository::workingTreePath(repo, parent);
        if (!abs) return Fail(abs.error());
        auto info = platform::Lstat(*abs);
        if (!info) {
          if (IsNotFound(info.error())) continue;
          return Fail(info.error());
        }
        if (!info->IsDir()) return Failf("file application parent is not a directory: %s", parent);
        filetree::FileVersion dir;
        dir.Path = parent;
        dir.NormalizedPath = key;
        dir.IsDirectory = true;
        baseline[key] = dir;
        if (!targetVersions.contains(key)) targetVersions[key] = dir;
      }
    }
    VersionDelta d = checkoutDelta(targetVersions, baseline);
    std::set<std::string> seen;
    for (const auto& [p, hash] : preconditions) {
      const std::string key = pathrules::NormalizeRelativePath(p);
      if (!seen.insert(key).second) return Failf("duplicate file application precondition: %s", p);
      bool listed = false;
      if (auto it = baseline.find(key); it != baseline.end()) {
        d.right.emplace(key, it->second);
        listed = true;
      }
      if (auto it = targetVersions.find(key); it != targetVersions.end()) {
        d.left.emplace(key, it->second);
        listed = true;
      }
      if (!listed) {
        filetree::FileVersion absent;
        absent.Path = p;
        absent.NormalizedPath = key;
        if (auto st = verifyApplicationTree(repo, {}, VersionSet{{key, absent}}); !st) {
          return Failf("file application baseline changed: %s", p);
        }
      }
    }
    return prepareApplicationVersions(ctx, ws, repo, beforeHead, target, d.right, d.left, false);
  };
  Status st = run();
  if (auto rs = release(); !rs && st) return rs;
  return st;
}

Status removePublishedFileApplication(const references::SyncWorkspace& ws) {
  auto local = application_cpp::deviceOf(ws.Layout().LocalRoot);
  auto refsRoot = application_cpp::deviceOf(ws.Layout().RefsRoot);
  if (!local || !refsRoot || *local != *refsRoot) return removeFileApplication(ws);
  const std::string dir = fileApplicationDirectory(ws);
  auto info = platform::Lstat(dir);
  if (!info) return IsNotFound(info.error()) ? Status{} : Fail(info.error());
  return info->IsDir() ? platform::RemoveAll(dir) : platform::Remove(dir);
}

Status applyPreparedFiles(const Context& ctx, const references::SyncWorkspace& ws) {
  fileApplicationJournal j;
  if (auto st = readFileApplication(ws, j); !st) return st;
  auto head = ws.RefHash("files", "HEAD");
  if (!head) return Fail(head.error());
  if ((head->exists ? head->hash : "") != j.BeforeHead) return Fail(errFileApplicationNeedsRecovery());
  auto lent = ws.repository(ctx);
  if (!lent) return Fail(lent.error());
  const repository::Repository& repo = lent->repo;
  auto release = lent->release;
  const std::string dir = fileApplicationDirectory(ws);
  auto run = [&]() -> Status {
    if (auto st = verifyApplicationTree(repo, j.Before, j.After); !st) return st;
    if (auto st = validateApplicationVersions(repo, j.After, j.Before); !st) return st;
    auto batch = objects::newDurabilityBatch(flushDirectoryIfPresent);
    if (j.Ordered) (void)batch->syncDirectory(dir);
    auto flush = application_cpp::batchFlush(batch.get());
    auto write = [&](const filetree::FileVersion& v) -> Status {
      if (auto st = application_cpp::runHook("write", v.NormalizedPath); !st) return st;
      auto abs = repository::workingTreePath(repo, v.Path);
      if (!abs) return Fail(abs.error());
      if (v.IsDirectory) return storagefile::mkdirAllSynced(*abs, 0755, flush);
      const std::string parent = platform::DirName(*abs);
      if (auto st = storagefile::mkdirAllSynced(parent, 0755, flush); !st) return st;
      auto name = application_cpp::tempName();
      if (!name) return Fail(name.error());
      const std::string temp = platform::JoinPath(parent, *name);
      auto file = platform::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (!file) return Fail(file.error());
      auto body = [&]() -> Status {
        application_cpp::hashingFileWriter writer(*file);
        const objects::ObjectStore& store = repo.objects;
        auto copied = chunking::CopyFileObject(
            v.ManifestHash, [&store, &ctx](const objects::ObjectId& id) { return store.Get(ctx, id); }, &writer);
        if (!copied) return Fail(copied.error());
        if (writer.Hex() != v.ContentHash) return Fail(Error("application content differs from proposal"));
        if (::fchmod(file->Fd(), 0644) != 0) return Fail(PathErrno("chmod", temp, errno));
        if (auto st = objects::syncFile(batch.get(), *file); !st) return st;
        if (auto st = file->Close(); !st) return st;
        VersionSet expected, next{{v.NormalizedPath, v}};
        if (auto it = j.Before.find(v.NormalizedPath); it != j.Before.end() && !it->second.IsDirectory) {
          expected.emplace(it->first, it->second);
        }
        if (auto st = verifyApplicationTree(repo, expected, next); !st) return st;
        if (auto st = platform::RenameReplace(temp, *abs); !st) return st;
        return flush(parent);
      };
      Status st = body();
      if (!st) {
        if (file->IsOpen()) (void)file->Close();
        (void)platform::Remove(temp);
      }
      return st;
    };
    auto remove = [&](std::string_view abs) -> Status {
      const std::string key = workingTreeKey(repo, abs);
      if (auto st = application_cpp::runHook("remove", key); !st) return st;
      if (auto it = j.Before.find(key); it != j.Before.end()) {
        if (auto st = verifyApplicationTree(repo, VersionSet{{key, it->second}}, {}); !st) return st;
      }
      return removeApplicationPath(abs, batch.get());
    };
    Status st = applyCheckoutVersionsWithOperations(repo, j.After, j.Before, write, remove);
    if (st) st = verifyApplicationTree(repo, j.After, j.Before);
    if (st) st = batch->flush();
    batch->release();
    return st;
  };
  Status st = run();
  if (auto rs = release(); !rs && st) return rs;
  return st;
}

Status completeFileApplication(const references::SyncWorkspace& ws) {
  fileApplicationJournal j;
  if (auto st = readFileApplication(ws, j); !st) return st;
  if (!j.WorkingTreeOnly) return Fail(application_cpp::errInvalidJournal());
  j.Completed = true;
  auto data = encodeFileApplication(j);
  if (!data) return Fail(data.error());
  return storagefile::writeAtomicWith(platform::JoinPath(fileApplicationDirectory(ws), application_cpp::kJournal),
                                      *data, 0600, storagefile::syncDirectory);
}

Status recoverFileApplicationLocked(const Context& ctx, const references::SyncWorkspace& ws) {
  fileApplicationJournal j;
  if (auto st = readFileApplication(ws, j); !st) {
    if (IsNotFound(st.error())) return removeFileApplication(ws);  // backups without a journal
    return st;
  }
  if (j.WorkingTreeOnly && j.Completed) return removeFileApplication(ws);
  auto head = ws.RefHash("files", "HEAD");
  if (!head) return Fail(head.error());
  const std::string current = head->exists ? head->hash : "";
  if (!j.WorkingTreeOnly && current == j.Target) return removeFileApplication(ws);
  if (current != j.BeforeHead) return Fail(errFileApplicationNeedsRecovery());
  auto lent = ws.repository(ctx);
  if (!lent) return application_cpp::joinNeedsRecovery(lent.error());
  Status st = application_cpp::rollBack(lent->repo, fileApplicationDirectory(ws), j);
  (void)lent->release();
  if (!st) return application_cpp::joinNeedsRecovery(st.error());
  return removeFileApplication(ws);
}

Status RecoverFileApplication(const Context& ctx, const references::SyncWorkspace& ws) {
  auto release = refs::acquireBoundedWorkspaceMutationLock(ctx, ws.Layout().LocalRoot);
  if (!release) return Fail(release.error());
  Status st = recoverFileApplicationLocked(ctx, ws);
  if (auto rs = (*release)(); !rs && st) return rs;
  return st;
}

Status RecoverPendingWorkingTreeOperation(const Context& ctx, const references::SyncWorkspace& ws) {
  fileApplicationJournal j;
  if (auto st = readFileApplication(ws, j); !st) {
    if (IsNotFound(st.error())) return {};
    return st;
  }
  if (!j.WorkingTreeOnly) return {};
  auto release = refs::tryWorkspaceMutationLock(ws.Layout().LocalRoot);
  if (!release) {
    if (Is(release.error(), refs::ErrWorkspaceChangeInProgress())) return {};
    return Fail(release.error());
  }
  Status st = recoverFileApplicationLocked(ctx, ws);
  if (auto rs = (*release)(); !rs && st) return rs;
  return st;
}

}  // namespace quillomar::checkout
