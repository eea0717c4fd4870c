#include "core/VersionControlLib/objects/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/hex.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/uuid.h"
#include "core/base/memory.h"
#include "platform/fs.h"

namespace quillomar::objects {

namespace store_detail {

// A handful of caches register at most once each; a fixed table keeps eviction free of locks.
constexpr size_t kMaxEvictors = 8;
std::atomic<VerifiedObjectEvictor> evictors[kMaxEvictors] = {};
std::atomic<ObjectRescanObserver> rescanObserver{nullptr};
std::atomic<int64_t> sweepWaitMillis{0};
std::atomic<bool> counting{false};

// From this size on, the flush of a new object file and its read-back run side by side.
constexpr size_t kOverlappedFlushBytes = size_t{4} << 20;
// Up to this size an object's header and body go to the file in one write.
constexpr size_t kJoinedWriteBytes = size_t{64} << 10;

std::mutex& CountsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, ObjectStoreCounts, std::less<>>& Counts() {
  static auto* counts = new std::map<std::string, ObjectStoreCounts, std::less<>>();
  return *counts;
}
template <class Bump>
void Count(std::string_view root, Bump bump) {
  if (!counting.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(CountsMu());
  auto it = Counts().find(root);
  if (it == Counts().end()) it = Counts().emplace(std::string(root), ObjectStoreCounts{}).first;
  bump(it->second);
}

// An object file open for writing: a plain file whose flush is the full flush, or a batch member whose flush is the
// batch's ordered flush.
class objectFile final : public objectWriteFile {
 public:
  objectFile(platform::File file, const durabilityBatch* batch, std::optional<uint64_t> device = std::nullopt)
      : file_(std::move(file)), batch_(batch), device_(device) {}
  // Large contents are written in slices, each handed to the disk as soon as it is in the page cache, so that the
  // device works while the rest is copied and the flush that follows has little left to wait for. Starting the
  // writeback early is only a hint: the flush still decides durability, and reports any failure.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kWritebackSlice);
      QUILLOMAR_TRY(file_.WriteAll(data.substr(0, n)));
      if (n == kWritebackSlice) {
        (void)::sync_file_range(file_.Fd(), written_, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      }
      written_ += static_cast<off_t>(n);
      data.remove_prefix(n);
    }
    return Ok();
  }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    for (;;) {
      const ssize_t n = ::pread(file_.Fd(), out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathErrno("read", file_.Name(), errno));
    }
  }
  Status Sync() override { return batch_ != nullptr ? batch_->syncFile(file_) : storagefile::SyncFile(file_); }
  void StartWriteout() override { (void)::sync_file_range(file_.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE); }
  Status Close() override { return file_.Close(); }
  std::optional<uint64_t> FileSystemDevice() const override { return device_; }

 private:
  static constexpr size_t kWritebackSlice = size_t{8} << 20;
  platform::File file_;
  const durabilityBatch* batch_;
  std::optional<uint64_t> device_;
  off_t written_ = 0;
};

// Gives a held lock back when the step that took it ends. A failure to give it back changes nothing for the caller:
// the descriptor is closed either way, which ends the lock.
class releaseGuard {
 public:
  explicit releaseGuard(filelock::ReleaseFunc release) : release_(std::move(release)) {}
  ~releaseGuard() {
    if (release_) (void)release_();
  }
  releaseGuard(const releaseGuard&) = delete;
  releaseGuard& operator=(const releaseGuard&) = delete;

 private:
  filelock::ReleaseFunc release_;
};

Status SetTimes(std::string_view path, const struct timespec times[2]) {
  const std::string p(path);
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathErrno("chtimes", path, errno));
  return Ok();
}

// The failure of a put that published its object: the object's PutResult rides along.
Error WithPublishedPut(const Error& cause, PutResult result) {
  auto detail = std::make_shared<PublishedPutDetail>();
  detail->result = std::move(result);
  return Error::Wrap(cause.Message(), {cause}).WithDetail(std::move(detail));
}

storedObjectRead FromPack(objectPackObject&& o) {
  return storedObjectRead{std::move(o.type), std::move(o.payload), std::move(o.stored)};
}

// Reads a stored object file whole, with the checks of every storage file read (a regular file, not a link, the file
// whose status was read, within the bound, also while it is read), into a buffer that is not filled beforehand.
Result<std::string> ReadStoredFile(std::string_view path) {
  constexpr size_t kLimit = static_cast<size_t>(MaximumPortableObjectEnvelopeBytes);
  auto file = storagefile::openRegularFileBounded(path, MaximumPortableObjectEnvelopeBytes, storagefile::openStoreFile);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  // One byte past the bound is enough to see a file that grew past it.
  size_t want = std::min(kLimit + 1, static_cast<size_t>(std::max<int64_t>(info->size, 0)) + 1);
  std::string data;
  std::optional<Error> err;
  size_t used = 0;
  for (;;) {
    data.resize_and_overwrite(want, [&](char* p, size_t n) {
      if (used == 0) AdviseHugePages(p, n);
      while (used < n) {
        auto got = file->Read(p + used, n - used);
        if (!got) {
          err = got.error();
          break;
        }
        if (*got == 0) break;
        used += *got;
      }
      return used;
    });
    if (err) return Fail(*err);
    if (used < want || want == kLimit + 1) break;
    want = std::min(kLimit + 1, want * 2);
  }
  if (used > kLimit) return Failf("file exceeds allowed size");
  return data;
}

// Looks for an object again after rescanning the packs, at most objectPackReadRescans times. A found object or a
// failure ends the search; so does a rescan that saw no pack vanish while the id is held by no retired pack.
template <class T, class Lookup>
Result<std::optional<T>> lookAfterRescans(const Context& ctx, const ObjectStore& store, const ObjectId& id,
                                          std::string_view verb, Lookup lookup) {
  for (int attempt = 0; attempt < objectPackReadRescans; ++attempt) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto vanished = store.packs->refresh();
    if (!vanished) return Fail(vanished.error());
    if (auto observe = rescanObserver.load(std::memory_order_acquire)) observe(id, verb);
    Result<std::optional<T>> found = lookup();
    if (!found || found->has_value()) return found;
    if (!*vanished && !store.packs->heldByRetiredPack(id)) return std::optional<T>{};
  }
  return Failf("object %s: its packs kept being retired while it was %s", id.Hex(), verb);
}

}  // namespace store_detail

// ---------------------------------------------------------------------------------------------------------------
// Free operations
// ---------------------------------------------------------------------------------------------------------------

std::optional<PutResult> PublishedPut(const Error& err) {
  if (const auto* d = As<PublishedPutDetail>(err)) return d->result;
  return std::nullopt;
}

const Error& ErrObjectCleanupInProgress() {
  static const Error err = NewSentinel("Doveza cleanup is in progress; try again when it finishes");
  return err;
}

Result<filelock::ReleaseFunc> acquireSweepLock(const Context& ctx, std::string_view path, bool shared) {
  std::chrono::milliseconds wait = objectSweepLockWait;
  if (const int64_t ms = store_detail::sweepWaitMillis.load(std::memory_order_relaxed); ms > 0) {
    wait = std::chrono::milliseconds(ms);
  }
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  auto held = shared ? filelock::AcquireShared(bounded, path) : filelock::Acquire(bounded, path);
  const bool timedOut = !held && bounded.Done() && IsDeadlineExceeded(*bounded.Err()) && !ctx.Done();
  cancel();
  if (held) return held;
  if (timedOut) return Fail(ErrObjectCleanupInProgress());
  return Fail(held.error());
}

Status refreshReused(std::string_view path) {
  auto before = sharedfile::Lstat(path);
  if (!before) return Fail(before.error());
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  QUILLOMAR_TRY(sharedfile::Call([&] { return store_detail::SetTimes(path, now); }));
  auto after = sharedfile::Lstat(path);
  if (!after) return Fail(after.error());
  if (after->modTime > before->modTime) return Ok();
  // The clock did not move past the old time: step past it, so the reuse still reads as newer.
  const auto later = before->modTime + std::chrono::seconds(2);
  const auto ns = later.time_since_epoch().count();
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  const struct timespec both[2] = {t, t};
  return sharedfile::Call([&] { return store_detail::SetTimes(path, both); });
}

Status writeObjectContent(objectWriteFile& file, std::string_view header, std::string_view body) {
  // Most objects of a Save are small (chunks of small files, manifests, trees): one write call instead of two costs
  // a copy of a few KiB, far less than the call it saves.
  if (body.size() <= store_detail::kJoinedWriteBytes) {
    std::string joined;
    joined.reserve(header.size() + body.size());
    joined.append(header).append(body);
    return file.Write(joined);
  }
  QUILLOMAR_TRY(file.Write(header));
  return file.Write(body);
}

Status verifyWrittenContent(objectWriteFile& file, std::string_view header, std::string_view body) {
  const size_t total = header.size() + body.size();
  std::vector<char> buf(objectVerifyChunkBytes);
  size_t offset = 0;
  auto expectedAt = [&](size_t pos, size_t n, size_t at) {
    // Compares n bytes read at file position pos with the expected bytes, across the header/body boundary.
    for (size_t i = 0; i < n;) {
      const size_t p = pos + i;
      std::string_view src = p < header.size() ? header.substr(p) : body.substr(p - header.size());
      const size_t take = std::min(src.size(), n - i);
      if (std::string_view(buf.data() + at + i, take) != src.substr(0, take)) return false;
      i += take;
    }
    return true;
  };
  for (;;) {
    // Ask for the rest (at most a piece), plus one byte at the end to see a file that is longer than expected.
    const size_t want = std::min(objectVerifyChunkBytes, total - offset + 1);
    auto got = file.ReadAt(std::span<char>(buf.data(), want), static_cast<int64_t>(offset));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (offset + *got > total) return Fail(ErrObjectContentDiffers());
    if (!expectedAt(offset, *got, 0)) return Fail(ErrObjectContentDiffers());
    offset += *got;
  }
  if (offset != total) return Fail(ErrObjectContentDiffers());
  return Ok();
}

ObjectStore NewFolderObjectStore(const layout::StorageLayout& layout) {
  ObjectStore s;
  s.root = layout.ObjectsRoot;
  s.packs = objectPacksFor(layout.ObjectsRoot);
  if (!layout.LocalRoot.empty()) {
    s.sweepLock = platform::JoinPath(platform::JoinPath(layout.LocalRoot, "locks"), objectSweepLockName);
  }
  return s;
}

void AddVerifiedObjectEvictor(VerifiedObjectEvictor evictor) {
  for (auto& slot : store_detail::evictors) {
    VerifiedObjectEvictor expected = nullptr;
    if (slot.compare_exchange_strong(expected, evictor, std::memory_order_acq_rel) || expected == evictor) return;
  }
  std::abort();  // more caches than slots: a programming error, found by the first test that registers one
}

void evictVerifiedObject(std::string_view objectsRoot, const ObjectId& id) {
  for (auto& slot : store_detail::evictors) {
    auto evict = slot.load(std::memory_order_acquire);
    if (evict == nullptr) break;
    evict(objectsRoot, id);
  }
}

void SetObjectStoreCounting(bool on) { store_detail::counting.store(on, std::memory_order_relaxed); }

ObjectStoreCounts ObjectStoreCountsFor(std::string_view objectsRoot) {
  std::lock_guard<std::mutex> lock(store_detail::CountsMu());
  auto it = store_detail::Counts().find(objectsRoot);
  return it == store_detail::Counts().end() ? ObjectStoreCounts{} : it->second;
}

void CountObjectCommitRead(std::string_view objectsRoot) {
  store_detail::Count(objectsRoot, [](ObjectStoreCounts& c) { ++c.commitReads; });
}

void SetObjectRescanObserver(ObjectRescanObserver observer) {
  store_detail::rescanObserver.store(observer, std::memory_order_release);
}

void SetObjectSweepLockWaitForTesting(std::chrono::milliseconds wait) {
  store_detail::sweepWaitMillis.store(wait.count(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------------------
// Paths, write operations, sweep lock
// ---------------------------------------------------------------------------------------------------------------

std::string ObjectStore::fanoutDir(const ObjectId& id) const {
  const uint8_t first = id.Bytes()[0];
  return platform::JoinPath(root, std::string{kLowerHexDigits[first >> 4], kLowerHexDigits[first & 0x0f]});
}

std::string ObjectStore::path(const ObjectId& id) const { return platform::JoinPath(fanoutDir(id), id.Hex()); }

objectWriteIO ObjectStore::writeIO(const storagefile::DirectoryFlush& flush) const {
  objectWriteIO io;
  io.publish = [](std::string_view source, std::string_view target) {
    return storagefile::publishNoReplace(source, target);
  };
  if (!batch) {
    io.openFile = [](std::string_view path, int flags,
                     uint32_t perm) -> Result<std::unique_ptr<objectWriteFile>> {
      auto file = sharedfile::OpenFile(path, flags, perm);
      if (!file) return Fail(file.error());
      return std::make_unique<store_detail::objectFile>(std::move(*file), nullptr);
    };
    io.syncDirectory = flush;
    return io;
  }
  std::shared_ptr<durabilityBatch> b = batch;
  const bool defer = b->deferObjects();
  io.syncDirectory = [b, r = root](std::string_view dir) -> Status {
    b->deferDirectory(dir, r);
    return Ok();
  };
  io.openFile = [b, defer](std::string_view path, int flags,
                           uint32_t perm) -> Result<std::unique_ptr<objectWriteFile>> {
    auto file = sharedfile::OpenFile(path, flags, perm);
    if (!file) return Fail(file.error());
    if (!defer) return std::make_unique<store_detail::objectFile>(std::move(*file), b.get());
    (void)storagefile::holdWriteTime(*file);
    // Before the first write, so that a flush of the whole file system covers this file's writeback.
    const std::optional<uint64_t> device = b->noteNewFile(*file);
    return std::make_unique<store_detail::objectFile>(std::move(*file), b.get(), device);
  };
  if (defer) io.deferTo = b;
  return io;
}

Status ObjectStore::flushReused(const ObjectId& id) const {
  const int64_t count = unflushedCount(packs, id);
  if (count > 0 && batch && batch->holds(packs, id)) return Ok();
  // A file someone made read-only is still flushed, through a read-only descriptor: fsync needs no write access.
  auto file = sharedfile::OpenFile(path(id), O_RDWR, 0);
  if (!file && FindErrno(file.error()) == EACCES) file = sharedfile::OpenFile(path(id), O_RDONLY, 0);
  if (!file) return Fail(file.error());
  // A file known to be unflushed here is flushed at once, so that its registry entry goes at once; any other joins
  // the batch's object files.
  if (count == 0 && batch && batch->deferObjects()) {
    auto [object, st] = batch->deferObject(std::make_unique<store_detail::objectFile>(std::move(*file), batch.get()));
    if (!st) batch->abandon(object);
    return st;
  }
  std::vector<Error> errs;
  if (auto st = storagefile::SyncFile(*file); !st) errs.push_back(st.error());
  if (auto st = file->Close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  if (count > 0) clearUnflushed(packs, id, count);
  return Ok();
}

Result<filelock::ReleaseFunc> ObjectStore::holdSweepShared(const Context& ctx) const {
  if (sweepLock.empty() || sweepHeld) return filelock::ReleaseFunc([] { return Ok(); });
  return acquireSweepLock(ctx, sweepLock, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Putting
// ---------------------------------------------------------------------------------------------------------------

Result<ObjectId> ObjectStore::Put(const Context& ctx, std::string_view type, std::string_view payload) const {
  auto r = putTrackedWithDirectorySync(ctx, type, payload, storagefile::syncDirectory);
  if (!r) return Fail(r.error());
  return std::move(r->first);
}

Result<std::pair<ObjectId, bool>> ObjectStore::PutTracked(const Context& ctx, std::string_view type,
                                                             std::string_view payload) const {
  return putTrackedWithDirectorySync(ctx, type, payload, storagefile::syncDirectory);
}

Result<std::pair<ObjectId, bool>> ObjectStore::putTrackedWithDirectorySync(
    const Context& ctx, std::string_view type, std::string_view payload,
    const storagefile::DirectoryFlush& flush) const {
  auto r = putObject(ctx, type, payload, CompressionNone, writeIO(flush));
  if (!r) return Fail(r.error());
  return std::make_pair(r->Hash, r->Created);
}

Result<ObjectId> ObjectStore::PutWithCompression(const Context& ctx, std::string_view type,
                                                    std::string_view payload, ObjectCompression compression) const {
  auto r = PutResultWithCompression(ctx, type, payload, compression);
  if (!r) return Fail(r.error());
  return r->Hash;
}

Result<std::pair<ObjectId, bool>> ObjectStore::PutTrackedWithCompression(const Context& ctx,
                                                                            std::string_view type,
                                                                            std::string_view payload,
                                                                            ObjectCompression compression) const {
  auto r = PutResultWithCompression(ctx, type, payload, compression);
  if (!r) return Fail(r.error());
  return std::make_pair(r->Hash, r->Created);
}

Result<PutResult> ObjectStore::PutResultWithCompression(const Context& ctx, std::string_view type,
                                                        std::string_view payload,
                                                        ObjectCompression compression) const {
  return putObject(ctx, type, payload, compression, writeIO(storagefile::syncDirectory));
}

Result<PutResult> ObjectStore::putObject(const Context& ctx, std::string_view type, std::string_view payload,
                                         ObjectCompression compression, const objectWriteIO& io) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!IsObjectType(type)) return Failf("unsupported object type %q", type);
  if (payload.size() > static_cast<uint64_t>(MaximumPortableObjectBytes)) {
    return Fail(ErrObjectExceedsPortableSizeLimit());
  }
  store_detail::Count(root, [](ObjectStoreCounts& c) { ++c.puts; });
  const ObjectId id = objectIdOf(type, payload);
  QUILLOMAR_TRY(storagefile::validateRealDirectory(root));

  auto loose = reuseLoose(ctx, id, type, payload, compression, io);
  if (!loose) return Fail(loose.error());
  if (*loose) return std::move(**loose);

  auto packed = reusePacked(ctx, id, type, payload, io);
  if (!packed) return Fail(packed.error());
  if (*packed) return std::move(**packed);

  return writeLoose(ctx, id, type, payload, compression, io, false);
}

Result<std::optional<PutResult>> ObjectStore::reuseLoose(const Context& ctx, const ObjectId& id,
                                                         std::string_view type, std::string_view payload,
                                                         ObjectCompression compression,
                                                         const objectWriteIO& io) const {
  const std::string file = path(id);
  if (auto info = sharedfile::Lstat(file); !info) {
    if (IsNotFound(info.error())) return std::optional<PutResult>{};
    return Fail(info.error());
  }
  auto hold = holdSweepShared(ctx);
  if (!hold) return Fail(hold.error());
  store_detail::releaseGuard held(std::move(*hold));

  const std::string dir = fanoutDir(id);
  QUILLOMAR_TRY(storagefile::validateRealDirectory(dir));
  StoredObjectInspection inspected = inspectStoredObject(file, type, payload);
  switch (inspected.state) {
    case storedObjectAbsent:
      return std::optional<PutResult>{};
    case storedObjectIntact:
      break;
    case storedObjectCorrupt: {
      auto repaired = writeLoose(ctx, id, type, payload, compression, io, true);
      if (!repaired) return Fail(repaired.error());
      return std::optional<PutResult>(std::move(*repaired));
    }
    case storedObjectUnreadable:
    default:
      return Failf("existing object %s failed integrity validation: %w", id.Hex(),
                   inspected.error.value_or(Error("unreadable")));
  }
  if (auto st = refreshReused(file); !st) {
    if (IsNotFound(st.error())) return std::optional<PutResult>{};
    return Fail(st.error());
  }
  if (auto st = flushReused(id); !st) {
    if (IsNotFound(st.error())) return std::optional<PutResult>{};
    return Fail(st.error());
  }
  QUILLOMAR_TRY(io.syncDirectory(root));
  QUILLOMAR_TRY(io.syncDirectory(dir));
  return std::optional<PutResult>(PutResult{id, false, {}});
}

Result<std::optional<PutResult>> ObjectStore::reusePacked(const Context& ctx, const ObjectId& id,
                                                          std::string_view type, std::string_view payload,
                                                          const objectWriteIO& io) const {
  QUILLOMAR_TRY(packs->ensureLoaded());
  objectPackRead found = packs->read(id);
  if (!found.found()) return std::optional<PutResult>{};
  if (found.object.type != type || found.object.payload != payload) {
    return Failf("existing packed object %s failed integrity validation: object content differs", id.Hex());
  }
  auto hold = holdSweepShared(ctx);
  if (!hold) return Fail(hold.error());
  store_detail::releaseGuard held(std::move(*hold));

  if (auto st = found.pack->onDisk(); !st) {
    if (objectPackRetired(st.error())) return std::optional<PutResult>{};
    return Fail(st.error());
  }
  if (hooks.probeReusePackedAfterCheck) hooks.probeReusePackedAfterCheck(id);
  if (auto st = refreshReused(path(id)); !st && !IsNotFound(st.error())) return Fail(st.error());
  QUILLOMAR_TRY(io.syncDirectory(platform::JoinPath(root, "pack")));
  QUILLOMAR_TRY(io.syncDirectory(root));
  return std::optional<PutResult>(PutResult{id, false, {}});
}

Result<PutResult> ObjectStore::writeLoose(const Context& ctx, const ObjectId& id, std::string_view type,
                                          std::string_view payload, ObjectCompression compression,
                                          const objectWriteIO& io, bool repair) const {
  // The stored form. The raw form is written straight from the payload; only compression builds a new body.
  std::optional<StoredEnvelope> encoded;
  std::string rawHeader;
  std::string_view header;
  std::string_view body;
  if (compression == CompressionNone) {
    if (!IsObjectType(type)) return Failf("unsupported object type %q", type);
    if (payload.size() > static_cast<uint64_t>(MaximumPortableObjectBytes)) {
      return Fail(ErrObjectExceedsPortableSizeLimit());
    }
    rawHeader = ObjectHeader(type, payload.size());
    header = rawHeader;
    body = payload;
  } else {
    auto enc = EncodeObjectEnvelopeWithCompression(type, payload, compression, id.Hex());
    if (!enc) return Fail(enc.error());
    encoded.emplace(std::move(*enc));
    header = encoded->Header();
    body = encoded->Body();
  }

  const std::string dir = fanoutDir(id);
  // A new fan-out directory's entry in the root is flushed the way the root itself is flushed below: at once when
  // writing alone, at the batch's flush (before anything names the object) when writing in a batch. Flushing it at
  // once here as well cost a journal commit per new fan-out directory, up to 256 on a fresh store.
  QUILLOMAR_TRY(storagefile::ensureRealDirectoryWith(dir, 0755, io.syncDirectory));
  QUILLOMAR_TRY(io.syncDirectory(root));

  auto tmpID = NewV4();
  if (!tmpID) return Fail(tmpID.error());
  const std::string tmp = platform::JoinPath(dir, ".tmp-" + tmpID->String());
  auto opened = io.openFile(tmp, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<objectWriteFile> file = std::move(*opened);

  // A repair never defers: the replaced file must be durable before the put reports the object present.
  const std::shared_ptr<durabilityBatch> deferTo = repair ? nullptr : io.deferTo;
  std::shared_ptr<deferredObject> deferred;
  auto withdraw = [&] {
    if (deferred) deferTo->abandon(deferred);
    (void)sharedfile::Remove(tmp);
  };

  Status st = writeObjectContent(*file, header, body);
  if (st) {
    // The flush waits for the device and the read-back reads the page cache, so for a large object they run side
    // by side. Both finish before the file is closed, handed over or published; a flush failure is reported first.
    Status synced = Ok();
    std::thread flusher;
    if (!deferTo && body.size() >= store_detail::kOverlappedFlushBytes) {
      try {
        flusher = std::thread([&synced, &file] { synced = file->Sync(); });
      } catch (const std::system_error&) {
        synced = file->Sync();
      }
    } else if (!deferTo) {
      synced = file->Sync();
    }
    Status verified = flusher.joinable() || synced ? verifyWrittenContent(*file, header, body) : Ok();
    if (flusher.joinable()) flusher.join();
    if (!synced) {
      st = synced;
    } else if (!verified) {
      st = Failf("failed to verify object %s before publication: %w", id.Hex(), verified.error());
    }
  }
  if (!deferTo || !st) {
    Status closed = file->Close();
    if (st && !closed) st = closed;
  } else {
    auto [object, err] = deferTo->deferObject(std::move(file));
    deferred = std::move(object);
    st = std::move(err);
  }
  if (!st) {
    withdraw();
    return Fail(st.error());
  }

  const std::string final = path(id);
  if (repair) {
    if (auto renamed = sharedfile::Rename(tmp, final); !renamed) {
      (void)sharedfile::Remove(tmp);
      return Failf("repair damaged object %s: %w", id.Hex(), renamed.error());
    }
    QUILLOMAR_TRY(io.syncDirectory(dir));
    evictVerifiedObject(root, id);
    return PutResult{id, false, {}};
  }

  auto info = sharedfile::Lstat(tmp);
  if (!info) {
    withdraw();
    return Fail(info.error());
  }
  if (deferTo) {
    if (auto pub = deferTo->publishing(deferred, packs, id); !pub) {
      withdraw();
      return Fail(pub.error());
    }
  }
  Status published = io.publish(tmp, final);
  if (published) {
    PutResult result{id, true, info->modTime};
    if (auto flushed = io.syncDirectory(dir); !flushed) {
      return Fail(store_detail::WithPublishedPut(flushed.error(), std::move(result)));
    }
    return result;
  }

  // Another writer published the object first (or the rename failed otherwise): settle on its file.
  withdraw();
  const Error publishErr = LinkError("publish", tmp, final, published.error());
  auto hold = holdSweepShared(ctx);
  if (!hold) return Fail(Join({publishErr, hold.error()}));
  store_detail::releaseGuard held(std::move(*hold));

  Status winner = verifyLogicalObject(final, type, payload);
  if (!winner && IsNotFound(winner.error()) && !sweepHeld) {
    // The winner's file went away before it could be checked: write once more under the hold taken above.
    ObjectStore again = *this;
    again.sweepHeld = true;
    return again.writeLoose(ctx, id, type, payload, compression, io, false);
  }
  if (!winner) return Fail(publishErr);
  QUILLOMAR_TRY(refreshReused(final));
  QUILLOMAR_TRY(flushReused(id));
  QUILLOMAR_TRY(io.syncDirectory(dir));
  return PutResult{id, false, {}};
}

StoredObjectInspection ObjectStore::inspectStoredObject(std::string_view path, std::string_view type,
                                                        std::string_view payload) const {
  auto data = store_detail::ReadStoredFile(path);
  if (!data) {
    if (IsNotFound(data.error())) return StoredObjectInspection{storedObjectAbsent, std::nullopt};
    return StoredObjectInspection{storedObjectUnreadable, data.error()};
  }
  return InspectStoredBytes(*data, type, payload);
}

Status ObjectStore::verifyLogicalObject(std::string_view path, std::string_view type,
                                        std::string_view payload) const {
  auto data = store_detail::ReadStoredFile(path);
  if (!data) return Fail(data.error());
  StoredObjectInspection inspected = InspectStoredBytes(*data, type, payload);
  if (inspected.state == storedObjectIntact) return Ok();
  return Fail(inspected.error.value_or(ErrObjectContentDiffers()));
}

// ---------------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------------

namespace store_detail {

struct decodedLoose {
  storedObjectRead object;
  std::string id;
};

// Decodes stored bytes. Without keepStored the buffer of the raw envelope becomes the payload (its header cut off in
// place), so that a large object costs one buffer rather than two.
Result<decodedLoose> DecodeStored(std::string stored, bool keepStored) {
  std::string raw;
  if (IsCompressedEnvelope(stored)) {
    auto decoded = decompressObjectEnvelope(stored);
    if (!decoded) return Fail(decoded.error());
    raw = std::move(*decoded);
    if (!keepStored) stored = std::string();
  } else if (!keepStored) {
    raw = std::move(stored);
    stored = std::string();
  }
  const bool owned = !raw.empty();
  auto view = ParseRawObjectEnvelope(owned ? std::string_view(raw) : std::string_view(stored));
  if (!view) return Fail(view.error());
  decodedLoose out;
  out.id = std::move(view->id);
  out.object.type = std::string(view->type);
  if (owned) {
    raw.erase(0, static_cast<size_t>(view->payload.data() - raw.data()));
    out.object.payload = std::move(raw);
  } else {
    out.object.payload = std::string(view->payload);
  }
  out.object.stored = std::move(stored);
  return out;
}

Result<storedObjectRead> ReadLoose(const ObjectStore& store, const ObjectId& id, bool keepStored) {
  QUILLOMAR_TRY(storagefile::validateRealDirectory(store.root));
  QUILLOMAR_TRY(storagefile::validateRealDirectory(store.fanoutDir(id)));
  auto data = ReadStoredFile(store.path(id));
  if (!data) return Fail(data.error());
  auto decoded = DecodeStored(std::move(*data), keepStored);
  if (!decoded) return Fail(decoded.error());
  if (decoded->id != id.Hex()) return Failf("object hash mismatch: %s", id.Hex());
  return std::move(decoded->object);
}

Result<storedObjectRead> Read(const Context& ctx, const ObjectStore& store, const ObjectId& id, bool keepStored) {
  if (auto err = ctx.Err()) return Fail(*err);
  Count(store.root, [](ObjectStoreCounts& c) { ++c.reads; });
  QUILLOMAR_TRY(store.packs->ensureLoaded());

  objectPackRead packed = store.packs->read(id);
  if (packed.found()) return FromPack(std::move(packed.object));
  const std::optional<Error> packErr = packed.attempted ? packed.err : std::nullopt;

  auto loose = ReadLoose(store, id, keepStored);
  if (loose) return loose;
  if (!IsNotFound(loose.error())) {
    if (packErr) return Fail(Join({loose.error(), *packErr}));
    return Fail(loose.error());
  }

  auto again = lookAfterRescans<storedObjectRead>(
      ctx, store, id, "read", [&]() -> Result<std::optional<storedObjectRead>> {
        objectPackRead p = store.packs->read(id);
        if (p.found()) return std::optional<storedObjectRead>(FromPack(std::move(p.object)));
        const bool packFailed = p.attempted && p.err.has_value();
        auto l = ReadLoose(store, id, keepStored);
        if (l) return std::optional<storedObjectRead>(std::move(*l));
        if (IsNotFound(l.error())) {
          if (packFailed) return Fail(*p.err);
          return std::optional<storedObjectRead>{};
        }
        if (packFailed) return Fail(Join({l.error(), *p.err}));
        return Fail(l.error());
      });
  if (!again) return Fail(again.error());
  if (*again) return std::move(**again);
  if (auto broken = store.packs->brokenError()) {
    return Failf("object %s is not stored loose or in a readable pack: %w", id.Hex(), *broken);
  }
  return Fail(loose.error());
}

}  // namespace store_detail

Result<storedObjectRead> ObjectStore::readLoose(const ObjectId& id) const {
  return store_detail::ReadLoose(*this, id, true);
}

Result<storedObjectRead> ObjectStore::read(const Context& ctx, const ObjectId& id) const {
  return store_detail::Read(ctx, *this, id, true);
}

Result<ObjectContent> ObjectStore::Get(const Context& ctx, const ObjectId& id) const {
  auto r = store_detail::Read(ctx, *this, id, false);
  if (!r) return Fail(r.error());
  return ObjectContent{std::move(r->type), std::move(r->payload)};
}

Result<std::optional<int64_t>> ObjectStore::locate(const ObjectId& id) const {
  if (auto held = packs->lookup(id)) {
    auto st = held->pack->onDisk();
    if (st) return std::optional<int64_t>(static_cast<int64_t>(held->entry.length));
    if (!objectPackRetired(st.error())) return Fail(st.error());
  }
  auto info = sharedfile::Lstat(path(id));
  if (!info) {
    if (IsNotFound(info.error())) return std::optional<int64_t>{};
    return Fail(info.error());
  }
  if (!info->IsRegular()) return Failf("object %s is not a regular file", id.Hex());
  return std::optional<int64_t>(info->size);
}

Result<storedObjectSize> ObjectStore::storedSize(const Context& ctx, const ObjectId& id) const {
  if (auto err = ctx.Err()) return Fail(*err);
  QUILLOMAR_TRY(packs->ensureLoaded());
  auto found = locate(id);
  if (!found) return Fail(found.error());
  if (!*found) {
    found = store_detail::lookAfterRescans<int64_t>(ctx, *this, id, "looked up", [&] { return locate(id); });
    if (!found) return Fail(found.error());
  }
  if (!*found) return storedObjectSize{0, false};
  return storedObjectSize{**found, true};
}

Result<bool> ObjectStore::Has(const Context& ctx, const ObjectId& id) const {
  auto r = storedSize(ctx, id);
  if (!r) return Fail(r.error());
  return r->found;
}

}  // namespace quillomar::objects
