#include "core/VersionControlLib/refs/refs.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::refs {

namespace refs_detail {

std::atomic<int64_t> mutationWaitOverrideMs{0};

// The local roots whose workspace mutation lock this process holds, with how many holders (at most one at a time,
// since the lock excludes holders inside one process too). A layout resolution nested inside a held lock reads it so
// that settling does not wait 120 seconds for a lock its own process holds.
struct HeldMutationLocks {
  std::mutex mu;
  std::map<std::string, int> held;
};
HeldMutationLocks& heldMutationLocks() {
  static HeldMutationLocks locks;
  return locks;
}

filelock::ReleaseFunc trackHeld(std::string_view localRoot, filelock::ReleaseFunc release) {
  std::string key = platform::CleanPath(localRoot);
  {
    std::lock_guard lock(heldMutationLocks().mu);
    ++heldMutationLocks().held[key];
  }
  auto once = std::make_shared<std::once_flag>();
  return [key, once, release = std::move(release)]() {
    std::call_once(*once, [&] {
      std::lock_guard lock(heldMutationLocks().mu);
      auto it = heldMutationLocks().held.find(key);
      if (it != heldMutationLocks().held.end() && --it->second <= 0) heldMutationLocks().held.erase(it);
    });
    return release();
  };
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string baseName(std::string_view path) {
  const std::string clean = platform::CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// A string member, refusing other kinds.
Status stringField(const json::Value& v, std::string& out) {
  if (!v.IsString()) return Fail(Errorf("ref transaction field has type %s, expected string", v.KindName()));
  out = v.Text();
  return Ok();
}

Status decodeMutation(const json::Value& v, BatchRefMutation& m) {
  if (!v.IsObject()) return Fail(Error("ref transaction mutation is not an object"));
  for (const auto& member : v.Members()) {
    Status st;
    if (member.key == "domain") {
      st = stringField(member.value, m.Domain);
    } else if (member.key == "name") {
      st = stringField(member.value, m.Name);
    } else if (member.key == "expectedHash") {
      st = stringField(member.value, m.ExpectedHash);
    } else if (member.key == "newHash") {
      st = stringField(member.value, m.NewHash);
    } else {
      return Fail(Errorf("%w: %q", json::ErrUnknownField(), member.key));
    }
    if (!st) return st;
  }
  return Ok();
}

Status decodeTransaction(const json::Value& v, refTransaction& tx) {
  if (!v.IsObject()) return Fail(Error("ref transaction is not an object"));
  for (const auto& member : v.Members()) {
    if (member.key == "formatVersion") {
      auto n = member.value.ToInt64();
      if (!n) return Fail(n.error());
      tx.FormatVersion = *n;
    } else if (member.key == "id") {
      if (auto st = stringField(member.value, tx.ID); !st) return st;
    } else if (member.key == "mutations") {
      if (!member.value.IsArray() && !member.value.IsNull()) {
        return Fail(Error("ref transaction mutations are not an array"));
      }
      for (const auto& item : member.value.Items()) {
        BatchRefMutation m;
        if (auto st = decodeMutation(item, m); !st) return st;
        tx.Mutations.push_back(std::move(m));
      }
    } else if (member.key == "aborted") {
      if (!member.value.IsBool()) return Fail(Error("ref transaction aborted flag is not a boolean"));
      tx.Aborted = member.value.AsBool();
    } else {
      return Fail(Errorf("%w: %q", json::ErrUnknownField(), member.key));
    }
  }
  return Ok();
}

}  // namespace refs_detail

const Error& ErrHistoryUnreadable() {
  static const Error err("Doveza history unreadable");
  return err;
}

const Error& ErrWorkspaceChangeInProgress() {
  static const Error err("another Doveza change is already in progress");
  return err;
}

Result<RefValue> readRefValue(std::string_view path) {
  auto data = storagefile::readMutableRefFileWithOpener(path, storagefile::openStoreFile);
  if (!data) {
    if (IsNotFound(data.error())) return RefValue{};
    return Fail(data.error());
  }
  const std::string_view value = refs_detail::trimSpace(*data);
  if (!objects::ValidObjectID(value)) {
    const std::string domain = refs_detail::baseName(platform::DirName(path));
    return Fail(Errorf("%w: ref %s/%s is empty or invalid", ErrHistoryUnreadable(), domain,
                       refs_detail::baseName(path)));
  }
  return RefValue{std::string(value), true};
}

Result<refTransaction> loadRefTransaction(std::string_view path) {
  auto info = platform::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular() || info->size < 1 || info->size > maximumRefTransactionBytes) {
    return Fail(Error("invalid ref transaction file"));
  }
  auto data = storagefile::readRegularFileBoundedWithOpener(path, maximumRefTransactionBytes,
                                                            storagefile::openStoreFile);
  if (!data) return Fail(data.error());
  auto value = json::Parse(*data);
  if (!value) {
    if (Is(value.error(), json::ErrTrailingData())) return Fail(Error("ref transaction contains trailing data"));
    return Fail(value.error());
  }
  refTransaction tx;
  if (auto st = refs_detail::decodeTransaction(*value, tx); !st) return Fail(st.error());
  const std::string name = refs_detail::baseName(path);
  const std::string_view stem =
      name.size() > 5 && name.ends_with(".json") ? std::string_view(name).substr(0, name.size() - 5) : "";
  auto id = ParseUuid(tx.ID);
  if (tx.FormatVersion != 1 || !id || id->String() != tx.ID || tx.ID != stem) {
    return Fail(Error("ref transaction identity mismatch"));
  }
  return tx;
}

Result<std::vector<std::string>> refTransactionRoots(const layout::StorageLayout& layout) {
  std::vector<std::string> roots;
  auto dir = platform::OpenDirectory(layout.RefTransactionsRoot);
  if (!dir) {
    if (IsNotFound(dir.error())) return roots;
    return Fail(dir.error());
  }
  auto entries = platform::ReadDirEntries(*dir);
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(".")) continue;
    auto tx = loadRefTransaction(platform::JoinPath(layout.RefTransactionsRoot, entry.name));
    if (!tx) {
      if (IsNotFound(tx.error())) continue;
      return Fail(Errorf("invalid ref transaction %q: %w", entry.name, tx.error()));
    }
    for (const auto& m : tx->Mutations) {
      for (const std::string* hash : {&m.ExpectedHash, &m.NewHash}) {
        if (hash->empty()) continue;
        if (!objects::ValidObjectID(*hash)) return Fail(Errorf("invalid ref transaction %s object", tx->ID));
        roots.push_back(*hash);
      }
    }
  }
  return roots;
}

std::string workspaceMutationLockPath(std::string_view localRoot) {
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(localRoot, "locks"), "refs"),
                            workspaceMutationLockName);
}

Result<filelock::ReleaseFunc> acquireBoundedWorkspaceMutationLock(const Context& ctx, std::string_view localRoot) {
  const int64_t overrideMs = refs_detail::mutationWaitOverrideMs.load();
  const std::chrono::milliseconds wait =
      overrideMs > 0 ? std::chrono::milliseconds(overrideMs)
                     : std::chrono::duration_cast<std::chrono::milliseconds>(workspaceMutationLockWait);
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  auto release = filelock::Acquire(bounded, workspaceMutationLockPath(localRoot));
  cancel();
  if (release) return refs_detail::trackHeld(localRoot, std::move(*release));
  // The bound ran out while the caller still wanted the lock: somebody else is changing the Doveza.
  if (IsDeadlineExceeded(release.error()) && !ctx.Done()) return Fail(ErrWorkspaceChangeInProgress());
  return Fail(release.error());
}

Result<filelock::ReleaseFunc> tryWorkspaceMutationLock(std::string_view localRoot) {
  auto release = filelock::Try(workspaceMutationLockPath(localRoot));
  if (release) return refs_detail::trackHeld(localRoot, std::move(*release));
  if (Is(release.error(), filelock::ErrBusy())) return Fail(ErrWorkspaceChangeInProgress());
  return Fail(release.error());
}

Result<filelock::ReleaseFunc> acquireWorkspaceMutationLockContext(const Context& ctx, std::string_view localRoot) {
  auto release = filelock::Acquire(ctx, workspaceMutationLockPath(localRoot));
  if (!release) return Fail(release.error());
  return refs_detail::trackHeld(localRoot, std::move(*release));
}

Result<filelock::ReleaseFunc> acquireWorkspaceMutationLockForRef(std::string_view refLock) {
  std::string root = platform::CleanPath(refLock);
  for (int i = 0; i < 4; ++i) root = platform::DirName(root);
  return acquireBoundedWorkspaceMutationLock(Context::Background(), root);
}

bool workspaceMutationLockHeldHere(std::string_view localRoot) {
  std::lock_guard lock(refs_detail::heldMutationLocks().mu);
  return refs_detail::heldMutationLocks().held.contains(platform::CleanPath(localRoot));
}

void SetWorkspaceMutationLockWaitForTesting(std::chrono::milliseconds wait) {
  refs_detail::mutationWaitOverrideMs.store(wait.count());
}

}  // namespace quillomar::refs
