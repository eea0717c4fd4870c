#include "core/VersionControlLib/refs/publish.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/hex.h"
#include "core/base/random.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace quillomar::refs {

namespace publish_cpp {

std::string lastElement(std::string_view path) {
  const std::string clean = platform::CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool isFilesHead(std::string_view refPath) {
  return lastElement(refPath) == HeadRef && lastElement(platform::DirName(platform::CleanPath(refPath))) == FilesDomain;
}

std::string stampPath(std::string_view refPath) {
  return platform::JoinPath(platform::DirName(platform::DirName(platform::CleanPath(refPath))), ".stamp");
}

// The stamp is written in place and not flushed: losing it only costs a fresh listing.
void writeStamp(std::string_view path) {
  uint8_t bytes[16];
  if (!FillRandom(bytes)) return;
  auto file = platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return;
  (void)file->WriteAll(HexEncode(bytes));
  (void)file->Close();
}

std::string refContent(std::string_view value) { return LowerHexLetters(value) + "\n"; }

}  // namespace publish_cpp

const Error& ErrStatePublished() {
  static const Error err("state published; derived data recovery required");
  return err;
}

Status writeRefAtomic(std::string_view path, std::string_view data, uint32_t perm) {
  return storagefile::writeAtomic(path, data, perm);
}

std::string refFilePath(const layout::StorageLayout& l, std::string_view domain, std::string_view name) {
  return platform::JoinPath(platform::JoinPath(l.RefsRoot, domain), name);
}

std::string refLockPath(std::string_view localRoot, std::string_view domain, std::string_view name) {
  const std::string dir = platform::JoinPath(platform::JoinPath(platform::JoinPath(localRoot, "locks"), "refs"), domain);
  return platform::JoinPath(dir, std::string(name) + ".lock");
}

Status changeRef(std::string_view refPath, const std::function<Status()>& change) {
  const std::string stamp = publish_cpp::stampPath(refPath);
  if (auto removed = platform::Remove(stamp); !removed && !IsNotFound(removed.error())) {
    return Failf("mark refs changing: %w", removed.error());
  }
  Status result = change();
  publish_cpp::writeStamp(stamp);
  return result;
}

Status publishRefValue(std::string_view refPath, std::string_view old, std::string_view newValue,
                       const RefWrite& write) {
  auto written = write(refPath, publish_cpp::refContent(newValue), 0644);
  if (written) return Ok();
  const Error writeErr = written.error();
  const bool filesHead = publish_cpp::isFilesHead(refPath);
  auto now = readRefValue(refPath);
  if (!now) {
    const Error inspect = Errorf("inspect ambiguous ref publication: %w", now.error());
    if (filesHead) return Fail(Join({ErrStatePublished(), writeErr, inspect}));
    return Fail(Join({writeErr, inspect}));
  }
  const std::string current = now->present ? now->value : "";
  if (current == old) return Fail(writeErr);
  if (current == LowerHexLetters(newValue)) {
    if (filesHead) return Fail(Join({ErrStatePublished(), writeErr}));
    auto restored = restoreRefValueWhileLocked(refPath, current, old);
    if (restored) return Fail(writeErr);
    return Fail(Join({writeErr, Errorf("ambiguous ref publication rollback failed: %w", restored.error())}));
  }
  return Fail(Join({writeErr, Errorf("ref publication left unexpected value %q", current)}));
}

Status restoreRefValue(std::string_view refPath, std::string_view current, std::string_view restoreTo,
                       const storagefile::DirectoryFlush& flushDir, const RefWrite& write) {
  static const Error changed("cannot roll back changed ref");
  auto now = readRefValue(refPath);
  if (!now) return Fail(Join({now.error(), changed}));
  if (!current.empty()) {
    if (!now->present || now->value != current) return Fail(changed);
    if (!restoreTo.empty()) return write(refPath, publish_cpp::refContent(restoreTo), 0644);
    QUILLOMAR_TRY(platform::Remove(refPath));
    auto flushed = flushDir(platform::DirName(platform::CleanPath(refPath)));
    if (flushed) return Ok();
    // The removal may not survive a power loss while the caller believes the ref is gone: put the value back so
    // that what the ref holds and what the caller is told agree.
    auto back = write(refPath, publish_cpp::refContent(current), 0644);
    if (back) return Fail(flushed.error());
    return Fail(Join({flushed.error(), Errorf("restore ref after deletion sync failure: %w", back.error())}));
  }
  if (now->present) return Fail(changed);
  if (restoreTo.empty()) return Ok();
  return write(refPath, publish_cpp::refContent(restoreTo), 0644);
}

Status restoreRefValueWhileLocked(std::string_view refPath, std::string_view current, std::string_view restoreTo) {
  return changeRef(refPath, [&] {
    return restoreRefValue(refPath, current, restoreTo, storagefile::syncDirectory, writeRefAtomic);
  });
}

Status compareAndSwapRefLocked(std::string_view refPath, std::string_view refLock, std::string_view expected,
                               std::string_view newValue) {
  const std::string name = publish_cpp::lastElement(refPath);
  if (name.empty() || name.starts_with(".")) return Failf("invalid ref name %q", name);
  if (!objects::ValidObjectID(newValue)) return Failf("invalid ref value %q for %s", newValue, name);
  auto release = filelock::Try(refLock);
  if (!release) {
    if (Is(release.error(), filelock::ErrBusy())) return Failf("version conflict for %s: ref is being updated", name);
    return Fail(release.error());
  }
  Status result = [&]() -> Status {
    auto now = readRefValue(refPath);
    if (!now) return Fail(now.error());
    const std::string current = now->present ? now->value : "";
    if (current != expected) return Failf("version conflict for %s: expected %s, current %s", name, expected, current);
    return changeRef(refPath, [&] { return publishRefValue(refPath, expected, newValue, writeRefAtomic); });
  }();
  auto released = (*release)();
  if (!released && result) return released;
  return result;
}

Status compareAndSwapRef(std::string_view refPath, std::string_view refLock, std::string_view expected,
                         std::string_view newValue) {
  auto release = acquireWorkspaceMutationLockForRef(refLock);
  if (!release) return Fail(release.error());
  Status result = compareAndSwapRefLocked(refPath, refLock, expected, newValue);
  auto released = (*release)();
  if (!released && result) return released;
  return result;
}

}  // namespace quillomar::refs
