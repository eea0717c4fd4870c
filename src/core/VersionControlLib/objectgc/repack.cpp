#include "core/VersionControlLib/objectgc/repack.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/packbatch.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/crc32c.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::objectgc {

std::atomic<bool> objectPacking{false};

namespace repack_detail {

constexpr std::string_view kPackPrefix = "pack-";
constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kIndexSuffix = ".idx";

Status fault(const ObjectStoreWorkspace& ws, std::string_view point) {
  if (!ws.repackFault) return Ok();
  return ws.repackFault(point);
}

std::string packDirOf(const objects::ObjectStore& store) { return platform::JoinPath(store.packs->root(), "pack"); }

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The durability batch of one operation, released on every way out.
struct batchScope {
  std::shared_ptr<objects::durabilityBatch> batch;
  explicit batchScope(const ObjectStoreWorkspace& ws) : batch(objects::newDurabilityBatch(ws.durabilityBarrier)) {}
  ~batchScope() { batch->release(); }
  batchScope(const batchScope&) = delete;
  batchScope& operator=(const batchScope&) = delete;
};

// Reads until the buffer is full or the file ends.
Result<size_t> readFull(platform::File& file, std::string& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.Read(buf.data() + got, buf.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// A loosened object's file with the test hook before each write: on a failure of the hook only half the buffer is
// written, as a crash in the middle of the write would leave it.
class faultWriteFile final : public objects::objectWriteFile {
 public:
  faultWriteFile(std::unique_ptr<objects::objectWriteFile> inner, RepackFault fault)
      : inner_(std::move(inner)), fault_(std::move(fault)) {}
  Status Write(std::string_view data) override {
    if (auto st = fault_("loose-write"); !st) {
      (void)inner_->Write(data.substr(0, data.size() / 2));
      return st;
    }
    return inner_->Write(data);
  }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override { return inner_->ReadAt(out, offset); }
  Status Sync() override { return inner_->Sync(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<objects::objectWriteFile> inner_;
  RepackFault fault_;
};

objects::objectWriteIO withLooseFault(objects::objectWriteIO io, const RepackFault& fault) {
  io.openFile = [open = std::move(io.openFile), fault](std::string_view path, int flags, uint32_t perm)
      -> Result<std::unique_ptr<objects::objectWriteFile>> {
    auto file = open(path, flags, perm);
    if (!file) return Fail(file.error());
    return std::unique_ptr<objects::objectWriteFile>(std::make_unique<faultWriteFile>(std::move(*file), fault));
  };
  return io;
}

// Flushes one pack's two files and the pack directory, so that the pack survives a crash before anything that only
// it holds is removed. The files are opened without following a final link.
Status syncObjectPack(const ObjectStoreWorkspace& ws, std::string_view name) {
  const objects::ObjectStore& store = ws.Store();
  const std::string packDir = packDirOf(store);
  batchScope scope(ws);
  const std::string stem = std::string(kPackPrefix) + std::string(name);
  for (const std::string& file : {stem + std::string(kPackSuffix), stem + std::string(kIndexSuffix)}) {
    auto opened = sharedfile::OpenFile(platform::JoinPath(packDir, file), O_RDWR | O_NOFOLLOW, 0);
    if (!opened) return Fail(opened.error());
    Status flushed = scope.batch->syncFile(*opened);
    Status closed = opened->Close();
    if (!flushed) return flushed;
    if (!closed) return closed;
  }
  scope.batch->deferDirectory(packDir, store.packs->root());
  return scope.batch->flush();
}

// Loads a pack afresh from disk and makes it durable. Absent (no error) when its files are missing or it is corrupt:
// then nothing may rely on it.
Result<std::shared_ptr<objects::objectPack>> loadDurableObjectPack(const ObjectStoreWorkspace& ws,
                                                                   std::string_view name) {
  auto pack = objects::loadObjectPack(ws.Store().packs->root(), name);
  if (!pack) {
    if (IsNotFound(pack.error()) || Is(pack.error(), objects::ErrObjectPackCorrupt())) {
      return std::shared_ptr<objects::objectPack>();
    }
    return Fail(pack.error());
  }
  Status st = syncObjectPack(ws, name);
  if (st) st = repack_detail::fault(ws, "pack-durable");
  if (!st) {
    (*pack)->close();
    return Fail(st.error());
  }
  return std::move(*pack);
}

// Whether the pack set holds `id` only in a damaged form (its pack's verification of the entry fails) and no loose
// copy exists.
bool corruptOnlyInPack(const objects::ObjectStore& store, const objects::ObjectId& oid) {
  objects::objectPackRead packed = store.packs->read(oid);
  if (packed.found() || !packed.attempted || !packed.err || !Is(*packed.err, objects::ErrObjectPackCorrupt())) {
    return false;
  }
  auto loose = objects::objectStoreSteps::readLoose(store, oid);
  return !loose && IsNotFound(loose.error());
}

}  // namespace repack_detail

void ToJSON(json::Writer& w, const ObjectRepackResult& r) {
  w.BeginObject();
  w.Field("packedObjects", r.PackedObjects);
  w.Field("prunedLooseObjects", r.PrunedLooseObjects);
  w.Field("retiredPacks", r.RetiredPacks);
  w.Field("loosenedObjects", r.LoosenedObjects);
  w.Field("leftoversKept", r.LeftoversKept);
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------------------------------------------

Status repackObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                     int64_t reachableLoose, objectRepackMode mode, ObjectRepackResult& result) {
  result = ObjectRepackResult{};
  if (!objectPacking.load()) return Ok();
  const objects::ObjectStore& store = ws.Store();
  if (!store.packs) return Fail(Error("object store is unavailable"));

  if (auto refreshed = store.packs->refresh(); !refreshed) return Fail(refreshed.error());
  const std::vector<std::shared_ptr<objects::objectPack>> snapshot = store.packs->snapshot();
  auto garbage = findPackGarbage(ctx, walk, snapshot);
  if (!garbage) return Fail(garbage.error());

  bool full = mode == repackFull;
  if (mode == repackAuto) {
    uint64_t garbageBytes = 0;
    uint64_t packBytes = 0;
    for (const auto& g : *garbage) {
      garbageBytes += g.bytes;
      packBytes += g.pack->size();
    }
    full = snapshot.size() >= maximumObjectPacks ||
           (garbageBytes > 0 && garbageBytes * static_cast<uint64_t>(objectPackGarbageDivisor) >= packBytes);
    if (!full && reachableLoose < objectRepackLooseThreshold) return Ok();
  }

  const std::string packDir = repack_detail::packDirOf(store);
  repack_detail::batchScope scope(ws);
  const std::shared_ptr<objects::durabilityBatch>& batch = scope.batch;
  QUILLOMAR_TRY(storagefile::mkdirAllSynced(packDir, 0755,
                                            [&batch](std::string_view dir) { return batch->syncDirectory(dir); }));
  QUILLOMAR_TRY(storagefile::validateRealDirectory(packDir));
  QUILLOMAR_TRY(removeRepackLeftovers(ctx, ws, packDir, result.LeftoversKept));

  auto written = writeObjectPack(ctx, ws, walk, snapshot, full, *batch);
  if (!written) return Fail(written.error());
  if (*written) {
    result.PackedObjects = (*written)->count();
    store.packs->add(*written);
  }
  if (full) QUILLOMAR_TRY(retireObjectPacks(ctx, ws, *garbage, *written, result));
  return pruneLooseObjects(ctx, ws, walk, result);
}

// ---------------------------------------------------------------------------------------------------------------
// Garbage
// ---------------------------------------------------------------------------------------------------------------

Result<std::vector<packGarbage>> findPackGarbage(const Context& ctx, traversal::ObjectTraversal& walk,
                                                 const std::vector<std::shared_ptr<objects::objectPack>>& packs) {
  std::vector<packGarbage> out(packs.size());
  std::vector<size_t> cursor(packs.size(), 0);
  const auto unreachable = [&](size_t p) {
    const size_t i = cursor[p]++;
    out[p].indexes.push_back(static_cast<uint32_t>(i));
    out[p].bytes += packs[p]->entryAt(i).length + objects::ObjectBatchFrameHeaderSize;
  };
  for (size_t p = 0; p < packs.size(); ++p) out[p].pack = packs[p];

  Status visited = walk.visitProcessedByHash(
      ctx, traversal::maximumTraversalBatch, [&](const std::vector<objects::ObjectId>& ids) -> Status {
        for (const objects::ObjectId& processed : ids) {
          const Sha256Digest* id = &processed.Bytes();
          for (size_t p = 0; p < packs.size(); ++p) {
            const objects::objectPack& pack = *packs[p];
            while (cursor[p] < pack.count()) {
              const int cmp = std::memcmp(pack.idAt(cursor[p]).data(), id->data(), id->size());
              if (cmp > 0) break;
              if (cmp == 0) {
                ++cursor[p];  // reachable
                break;
              }
              unreachable(p);
            }
          }
        }
        if (auto err = ctx.Err()) return Fail(*err);
        return Ok();
      });
  if (!visited) return Fail(visited.error());
  for (size_t p = 0; p < packs.size(); ++p) {
    while (cursor[p] < packs[p]->count()) unreachable(p);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The pack writer
// ---------------------------------------------------------------------------------------------------------------

Result<std::unique_ptr<objectPackWriter>> newObjectPackWriter(std::string_view packDir, RepackFault fault) {
  auto uuid = NewV4();
  if (!uuid) return Fail(uuid.error());
  const std::string stem = platform::JoinPath(packDir, ".tmp-" + uuid->String());
  std::unique_ptr<objectPackWriter> w(new objectPackWriter());
  w->fault_ = std::move(fault);

  auto packFile = sharedfile::OpenFile(stem + std::string(repack_detail::kPackSuffix), O_WRONLY | O_CREAT | O_EXCL,
                                       0644);
  if (!packFile) return Fail(packFile.error());
  w->packPath_ = stem + std::string(repack_detail::kPackSuffix);
  w->packFile_ = std::move(*packFile);
  auto indexFile = sharedfile::OpenFile(stem + std::string(repack_detail::kIndexSuffix),
                                        O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!indexFile) return Fail(indexFile.error());  // the writer goes, and its pack file with it
  w->indexPath_ = stem + std::string(repack_detail::kIndexSuffix);
  w->indexFile_ = std::move(*indexFile);

  w->pack_.file = &w->packFile_;
  w->pack_.capacity = objectPackWriteBufferBytes;
  w->pack_.buffer.reserve(objectPackWriteBufferBytes);
  w->index_.file = &w->indexFile_;
  w->index_.capacity = objectPackIndexBufferBytes;
  w->index_.buffer.reserve(objectPackIndexBufferBytes);
  QUILLOMAR_TRY(w->put(w->index_, objects::objectPackIndexMagic));
  return w;
}

objectPackWriter::~objectPackWriter() { discard(); }

Status objectPackWriter::writeFile(platform::File& file, std::string_view data) {
  if (fault_) {
    if (auto st = fault_("pack-write"); !st) {
      (void)file.WriteAll(data.substr(0, data.size() / 2));
      return st;
    }
  }
  return file.WriteAll(data);
}

Status objectPackWriter::flush(hashedOutput& out) {
  if (out.buffer.empty()) return Ok();
  QUILLOMAR_TRY(writeFile(*out.file, out.buffer));
  out.sum.Update(out.buffer);
  out.buffer.clear();
  return Ok();
}

Status objectPackWriter::put(hashedOutput& out, std::string_view data) {
  if (out.buffer.size() + data.size() <= out.capacity) {
    out.buffer.append(data);
    return Ok();
  }
  QUILLOMAR_TRY(flush(out));
  if (data.size() < out.capacity) {
    out.buffer.append(data);
    return Ok();
  }
  // A frame larger than the buffer goes straight to the file.
  QUILLOMAR_TRY(writeFile(*out.file, data));
  out.sum.Update(data);
  return Ok();
}

Status objectPackWriter::add(std::string_view id, std::string_view type, std::string_view stored) {
  const auto bytes = objects::objectPackDecodeId(id);
  if (!bytes) return Fail(Error("invalid object hash"));
  if (last_ && std::memcmp(bytes->data(), last_->data(), bytes->size()) <= 0) {
    return Fail(Error("pack objects must be added in ascending id order"));
  }
  auto kind = objects::objectPackKindCode(type);
  if (!kind) return Fail(kind.error());

  frame_.clear();
  // Frames name their object in lower case, the form every reader compares against.
  QUILLOMAR_TRY(objects::AppendObjectBatchFrame(frame_, HexEncode(*bytes), stored));
  QUILLOMAR_TRY(put(pack_, frame_));

  std::string entry;
  entry.reserve(objects::objectPackEntrySize);
  entry.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  repack_detail::appendBigEndian(entry, static_cast<uint64_t>(offset_), 8);
  repack_detail::appendBigEndian(entry, stored.size(), 4);
  repack_detail::appendBigEndian(entry, Crc32c(frame_), 4);
  entry.push_back(static_cast<char>(*kind));
  QUILLOMAR_TRY(put(index_, entry));

  offset_ += static_cast<int64_t>(frame_.size());
  ++count_;
  ++counts_[(*bytes)[0]];
  last_ = *bytes;
  return Ok();
}

Result<std::string> objectPackWriter::finish() {
  QUILLOMAR_TRY(flush(pack_));
  const Sha256Digest packSum = pack_.sum.Sum();
  std::string footer;
  footer.reserve(objects::objectPackFooterSize);
  repack_detail::appendBigEndian(footer, static_cast<uint64_t>(count_), 4);
  repack_detail::appendBigEndian(footer, static_cast<uint64_t>(offset_), 8);
  footer.append(reinterpret_cast<const char*>(packSum.data()), packSum.size());
  uint32_t cumulative = 0;
  for (uint32_t n : counts_) {
    cumulative += n;
    repack_detail::appendBigEndian(footer, cumulative, 4);
  }
  QUILLOMAR_TRY(put(index_, footer));
  QUILLOMAR_TRY(flush(index_));
  const Sha256Digest trailer = index_.sum.Sum();
  QUILLOMAR_TRY(writeFile(indexFile_, std::string_view(reinterpret_cast<const char*>(trailer.data()), trailer.size())));
  return HexEncode(packSum);
}

Status objectPackWriter::sync(objects::durabilityBatch& batch) {
  std::optional<Error> first;
  for (platform::File* file : {&packFile_, &indexFile_}) {
    if (!file->IsOpen()) continue;
    Status flushed = batch.syncFile(*file);
    Status closed = file->Close();
    if (first) continue;
    if (!flushed) {
      first = flushed.error();
    } else if (!closed) {
      first = closed.error();
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

void objectPackWriter::discard() {
  for (platform::File* file : {&packFile_, &indexFile_}) {
    if (file->IsOpen()) (void)file->Close();
  }
  for (std::string* path : {&packPath_, &indexPath_}) {
    if (!path->empty()) (void)sharedfile::Remove(*path);  // a missing file is fine, and nothing else can be done
    path->clear();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Writing a pack
// ---------------------------------------------------------------------------------------------------------------

bool packsHold(const std::vector<std::shared_ptr<objects::objectPack>>& packs, const objects::ObjectId& id) {
  return std::any_of(packs.begin(), packs.end(), [&](const auto& p) { return p->position(id.Bytes()).has_value(); });
}

Result<objects::storedObjectRead> readForPack(const objects::ObjectStore& store, const objects::ObjectId& id) {
  objects::objectPackRead packed = store.packs->read(id);
  if (packed.found()) {
    return objects::storedObjectRead{std::move(packed.object.type), std::move(packed.object.payload),
                                     std::move(packed.object.stored)};
  }
  auto loose = objects::objectStoreSteps::readLoose(store, id);
  if (loose) return loose;
  if (packed.attempted && packed.err) return Fail(Join({loose.error(), *packed.err}));
  return Fail(loose.error());
}

Result<std::shared_ptr<objects::objectPack>> writeObjectPack(
    const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
    const std::vector<std::shared_ptr<objects::objectPack>>& snapshot, bool full, objects::durabilityBatch& batch) {
  const objects::ObjectStore& store = ws.Store();
  const std::string root = store.packs->root();
  const std::string packDir = repack_detail::packDirOf(store);
  // The writer removes its temporary files when it goes, unless they were published.
  auto opened = newObjectPackWriter(packDir, ws.repackFault);
  if (!opened) return Fail(opened.error());
  objectPackWriter& writer = **opened;

  Status visited = walk.visitProcessedByHash(
      ctx, traversal::maximumTraversalBatch, [&](const std::vector<objects::ObjectId>& ids) -> Status {
        for (const objects::ObjectId& oid : ids) {
          if (auto err = ctx.Err()) return Fail(*err);
          if (!full && packsHold(snapshot, oid)) continue;
          const std::string id = oid.Hex();
          auto object = readForPack(store, oid);
          if (!object) return Fail(Errorf("pack object %s: %w", id, object.error()));
          QUILLOMAR_TRY(writer.add(id, object->type, object->stored));
        }
        return Ok();
      });
  if (!visited) return Fail(visited.error());
  if (writer.count() == 0) return std::shared_ptr<objects::objectPack>();  // an empty pack is never published

  auto name = writer.finish();
  if (!name) return Fail(name.error());
  QUILLOMAR_TRY(repack_detail::fault(ws, "pack-written"));
  QUILLOMAR_TRY(writer.sync(batch));
  QUILLOMAR_TRY(repack_detail::fault(ws, "pack-synced"));
  const auto [packPath, indexPath] = objects::objectPackPaths(root, *name);
  QUILLOMAR_TRY(publishPackFile(ctx, writer.packPath(), packPath));
  writer.clearPackPath();
  QUILLOMAR_TRY(repack_detail::fault(ws, "pack-published"));
  QUILLOMAR_TRY(publishPackFile(ctx, writer.indexPath(), indexPath));
  writer.clearIndexPath();
  QUILLOMAR_TRY(repack_detail::fault(ws, "index-published"));
  batch.deferDirectory(packDir, root);
  QUILLOMAR_TRY(batch.flush());
  QUILLOMAR_TRY(repack_detail::fault(ws, "flushed"));

  auto pack = objects::loadObjectPack(root, *name);
  if (!pack) return Fail(pack.error());
  if (auto st = verifyObjectPack(ctx, **pack); !st) {
    (*pack)->close();
    return Fail(st.error());
  }
  return std::move(*pack);
}

// ---------------------------------------------------------------------------------------------------------------
// Publication
// ---------------------------------------------------------------------------------------------------------------

Status publishPackFile(const Context& ctx, std::string_view tmpPath, std::string_view finalPath) {
  Status result = sharedfile::PosixRename(tmpPath, finalPath, false);
  if (!result) {
    if (IsAlreadyExists(result.error())) {
      result = replaceDamagedPackFile(ctx, tmpPath, finalPath);
    } else {
      result = Fail(LinkError("rename", tmpPath, finalPath, result.error()));
    }
  }
  if (auto removed = sharedfile::Remove(tmpPath); !removed && !IsNotFound(removed.error()) && result) {
    return removed;
  }
  return result;
}

Status replaceDamagedPackFile(const Context& ctx, std::string_view tmpPath, std::string_view finalPath) {
  auto same = sameFileContent(tmpPath, finalPath);
  if (!same) return Fail(same.error());
  if (*same) return Ok();
  const std::string_view name = repack_detail::baseName(finalPath);
  auto existing = packFileMatchesName(ctx, finalPath, name);
  if (!existing) return Fail(existing.error());
  if (*existing) return Ok();
  auto fresh = packFileMatchesName(ctx, tmpPath, name);
  if (!fresh) return Fail(fresh.error());
  if (*fresh) return sharedfile::Rename(tmpPath, finalPath);
  return Fail(Errorf("%w: both the existing and the new %s are damaged", objects::ErrObjectPackCorrupt(), name));
}

Result<bool> packFileMatchesName(const Context& ctx, std::string_view path, std::string_view fileName) {
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return false;
  if (auto id = objects::objectPackName(fileName)) {
    auto bytes = storagefile::readRegularFileBoundedWithOpener(path, objects::maximumObjectPackIndexBytes,
                                                               storagefile::openStoreFile);
    if (!bytes) return Fail(bytes.error());
    Status verified = verifyObjectPackIndex(ctx, platform::DirName(path), *id, std::move(*bytes));
    if (verified) return true;
    if (Is(verified.error(), objects::ErrObjectPackCorrupt())) return false;
    return Fail(verified.error());
  }
  std::string_view stem = fileName;
  if (stem.starts_with(repack_detail::kPackPrefix)) stem.remove_prefix(repack_detail::kPackPrefix.size());
  if (stem.ends_with(repack_detail::kPackSuffix)) stem.remove_suffix(repack_detail::kPackSuffix.size());
  auto file = storagefile::openStoreFile(path);
  if (!file) return Fail(file.error());
  Sha256 sum;
  std::string buf(objectPackCompareChunkBytes, '\0');
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sum.Update(std::string_view(buf.data(), *n));
  }
  return sum.HexSum() == stem;
}

Result<bool> sameFileContent(std::string_view a, std::string_view b) {
  auto fa = storagefile::openStoreFile(a);
  if (!fa) return Fail(fa.error());
  auto fb = storagefile::openStoreFile(b);
  if (!fb) return Fail(fb.error());
  Result<bool> same = [&]() -> Result<bool> {
    std::string ba(objectPackCompareChunkBytes, '\0');
    std::string bb(objectPackCompareChunkBytes, '\0');
    for (;;) {
      auto na = repack_detail::readFull(*fa, ba);
      if (!na) return Fail(na.error());
      auto nb = repack_detail::readFull(*fb, bb);
      if (!nb) return Fail(nb.error());
      if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
      if (*na < ba.size()) return true;  // both ended here
    }
  }();
  std::vector<Error> errs;
  if (!same) errs.push_back(same.error());
  if (auto st = fa->Close(); !st) errs.push_back(st.error());
  if (auto st = fb->Close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return same;
}

// ---------------------------------------------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------------------------------------------

Status verifyObjectPack(const Context& ctx, const objects::objectPack& pack) {
  for (size_t i = 0; i < pack.count(); ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    const objects::objectPackEntry entry = pack.entryAt(i);
    auto object = pack.read(HexEncode(entry.id), entry);
    if (!object) return Fail(object.error());
  }
  return Ok();
}

Status verifyObjectPackIndex(const Context& ctx, std::string_view packDir, std::string_view packName,
                             std::string indexBytes) {
  auto pack = objects::parseObjectPackIndex(packName, std::move(indexBytes));
  if (!pack) return Fail(pack.error());
  const std::string packPath =
      platform::JoinPath(packDir, std::string(repack_detail::kPackPrefix) + std::string(packName) +
                                      std::string(repack_detail::kPackSuffix));
  Status st = (*pack)->openFile(packPath);
  if (st) st = verifyObjectPack(ctx, **pack);
  (*pack)->close();
  return st;
}

// ---------------------------------------------------------------------------------------------------------------
// Retiring packs
// ---------------------------------------------------------------------------------------------------------------

Status retireObjectPacks(const Context& ctx, const ObjectStoreWorkspace& ws, const std::vector<packGarbage>& garbage,
                         const std::shared_ptr<objects::objectPack>& newPack, ObjectRepackResult& result) {
  std::vector<packGarbage> old;
  for (const auto& g : garbage) {
    if (!newPack || g.pack->name() != newPack->name()) old.push_back(g);
  }
  if (old.empty()) return Ok();

  // Unreachable objects go back to loose files, flushed, before the packs that hold them go: something may have
  // become reachable again since the walk, and a loose copy with a fresh time is kept for a full grace period.
  int64_t skipped = 0;
  auto loosened = loosenPackedObjects(ctx, ws, old, skipped);
  if (!loosened) return Fail(loosened.error());
  result.LoosenedObjects = *loosened;
  result.SkippedCorruptObjects = skipped;
  QUILLOMAR_TRY(repack_detail::fault(ws, "exploded"));

  const auto& packs = ws.Store().packs;
  std::function<Status()> between;
  if (ws.repackFault) between = [&ws] { return ws.repackFault("index-retired"); };
  for (const auto& g : old) {
    QUILLOMAR_TRY(packs->retire(g.pack->name(), between));
    ++result.RetiredPacks;
    QUILLOMAR_TRY(repack_detail::fault(ws, "pack-retired"));
  }
  return storagefile::syncDirectory(repack_detail::packDirOf(ws.Store()));
}

Result<int64_t> loosenPackedObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                                    const std::vector<packGarbage>& garbage) {
  int64_t skipped = 0;
  return loosenPackedObjects(ctx, ws, garbage, skipped);
}

Result<int64_t> loosenPackedObjects(const Context& ctx, const ObjectStoreWorkspace& ws,
                                    const std::vector<packGarbage>& garbage, int64_t& skippedCorrupt) {
  repack_detail::batchScope scope(ws);
  const objects::ObjectStore store = ws.Store().inDurabilityBatch(scope.batch);
  objects::objectWriteIO io = objects::objectStoreSteps::writeIO(store, storagefile::syncDirectory);
  if (ws.repackFault) io = repack_detail::withLooseFault(std::move(io), ws.repackFault);
  int64_t count = 0;
  for (const auto& g : garbage) {
    for (uint32_t i : g.indexes) {
      if (auto err = ctx.Err()) return Fail(*err);
      Sha256Digest bytes{};
      std::copy(g.pack->idAt(i).begin(), g.pack->idAt(i).end(), bytes.begin());
      const objects::ObjectId id(bytes);
      auto object = readForPack(store, id);
      if (!object) {
        // An unreachable entry that its pack cannot give back intact, with no loose copy either, holds nothing a
        // reachable object needs. Stopping here would make every later full repack stop at the same entry until
        // the pack is removed by hand; it is left out and counted. Any other failure still stops the run.
        if (repack_detail::corruptOnlyInPack(store, id)) {
          ++skippedCorrupt;
          continue;
        }
        return Fail(Errorf("keep unreachable object %s: %w", id.Hex(), object.error()));
      }
      const bool compress = objects::IsCompressedEnvelope(object->stored);
      QUILLOMAR_TRY(loosenObject(ctx, store, id, object->type, compress, *scope.batch, object->payload, io));
      ++count;
    }
  }
  QUILLOMAR_TRY(scope.batch->flush());
  return count;
}

Status loosenObject(const Context& ctx, const objects::ObjectStore& store, const objects::ObjectId& parsed,
                    std::string_view type, bool compress, objects::durabilityBatch& batch, std::string_view payload,
                    const objects::objectWriteIO& io) {
  // Held shared so that a removal of the object (which holds the lock exclusively) cannot interleave.
  objects::ObjectStore held = store;
  filelock::ReleaseFunc release;
  if (!store.sweepLock.empty() && !store.sweepHeld) {
    auto lock = objects::acquireSweepLock(ctx, store.sweepLock, true);
    if (!lock) return Fail(lock.error());
    release = std::move(*lock);
    held.sweepHeld = true;
  }
  Status st = [&]() -> Status {
    const objects::ObjectCompression compression = compress ? objects::CompressionAuto : objects::CompressionNone;
    const std::string path = held.path(parsed);
    auto reused = objects::objectStoreSteps::reuseLoose(held, ctx, parsed, type, payload, compression, io);
    if (!reused) return Fail(reused.error());
    if (*reused) return syncLooseAge(path, batch);
    auto written = objects::objectStoreSteps::writeLoose(held, ctx, parsed, type, payload, compression, io, false);
    if (!written) return Fail(written.error());
    if (written->Created) return Ok();
    // Another writer's copy won the race: it gets a fresh time too.
    return refreshLooseAge(path, batch);
  }();
  if (release) {
    if (auto released = release(); !released) {
      if (st) return released;
      return Fail(Join({st.error(), released.error()}));
    }
  }
  return st;
}

Status refreshLooseAge(std::string_view loosePath, objects::durabilityBatch& batch) {
  QUILLOMAR_TRY(objects::refreshReused(loosePath));
  return syncLooseAge(loosePath, batch);
}

Status syncLooseAge(std::string_view loosePath, objects::durabilityBatch& batch) {
  auto file = sharedfile::OpenFile(loosePath, O_RDWR, 0);
  if (!file) return Fail(file.error());
  Status flushed = batch.syncFile(*file);
  Status closed = file->Close();
  if (!flushed) return flushed;
  return closed;
}

// ---------------------------------------------------------------------------------------------------------------
// Pruning
// ---------------------------------------------------------------------------------------------------------------

Status pruneLooseObjects(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                         ObjectRepackResult& result) {
  const objects::ObjectStore& store = ws.Store();
  // Packs loaded afresh and made durable in this run, by name; null for a name with no usable pack.
  std::map<std::string, std::shared_ptr<objects::objectPack>, std::less<>> fresh;
  std::set<std::string> touched;

  // Only loose files the walk reached are candidates: the listing is merged with the processed ids in one pass
  // instead of asking the journal once per file, and no file's status is read.
  const auto prune = [&](const objects::ObjectId& oid) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto held = store.packs->lookup(oid);
    if (!held) return Ok();

    const std::string& name = held->pack->name();
    auto it = fresh.find(name);
    if (it == fresh.end()) {
      auto loaded = repack_detail::loadDurableObjectPack(ws, name);
      if (!loaded) return Fail(loaded.error());
      it = fresh.emplace(name, std::move(*loaded)).first;
    }
    const std::shared_ptr<objects::objectPack>& pack = it->second;
    if (!pack) return Ok();
    const auto entry = pack->find(oid.Bytes());
    if (!entry) return Ok();
    const std::string id = oid.Hex();
    if (!pack->read(id, *entry)) return Ok();
    if (auto st = pack->onDisk(); !st) return Fail(Errorf("keep loose object %s: %w", id, st.error()));

    if (auto st = platform::Remove(store.path(oid)); !st && !IsNotFound(st.error())) return st;
    touched.insert(store.fanoutDir(oid));
    ++result.PrunedLooseObjects;
    return repack_detail::fault(ws, "loose-pruned");
  };
  const auto notReached = [](const objects::ObjectId&) { return Ok(); };
  Status visited = mergeLooseWithProcessed(ctx, store.root, walk, prune, notReached);

  std::vector<Error> errs;
  if (!visited) errs.push_back(visited.error());
  for (const auto& dir : touched) {
    if (auto st = storagefile::syncDirectory(dir); !st) errs.push_back(st.error());
  }
  for (auto& [name, pack] : fresh) {
    if (pack) pack->close();
  }
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  return Ok();
}

// ---------------------------------------------------------------------------------------------------------------
// Leftovers
// ---------------------------------------------------------------------------------------------------------------

Result<bool> leftoverSiblingPresent(std::string_view path) {
  auto info = sharedfile::Lstat(path);
  if (info) return true;
  if (IsNotFound(info.error())) return false;
  return Fail(info.error());
}

Status removeRepackLeftovers(const Context& ctx, const ObjectStoreWorkspace& ws, std::string_view packDir,
                             int64_t& kept) {
  using platform::FileKind;
  bool removed = false;
  // Removal never follows or empties anything: a directory or link named like a leftover is not ours to judge.
  const auto remove = [&](const platform::DirEntry& entry, const std::string& path) -> Status {
    if (entry.kind == FileKind::kDirectory || entry.kind == FileKind::kSymlink) {
      return Fail(Errorf("invalid object pack entry %q", entry.name));
    }
    if (auto st = sharedfile::Remove(path); !st) {
      if (!IsNotFound(st.error())) ++kept;
      return Ok();
    }
    removed = true;
    return Ok();
  };
  // A failed check keeps the entry, unless the context has ended.
  const auto keepAfter = [&](const Error&) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    ++kept;
    return Ok();
  };

  Status visited = visitDirectory(ctx, packDir, [&](const platform::DirEntry& entry) -> Status {
    const std::string path = platform::JoinPath(packDir, entry.name);
    if (entry.name.starts_with(".tmp-")) return remove(entry, path);
    if (!entry.name.starts_with(repack_detail::kPackPrefix)) return Ok();
    const bool isPack = entry.name.ends_with(repack_detail::kPackSuffix);
    const bool isIndex = entry.name.ends_with(repack_detail::kIndexSuffix);
    if (!isPack && !isIndex) return Ok();
    const std::string_view suffix = isPack ? repack_detail::kPackSuffix : repack_detail::kIndexSuffix;
    const std::string_view siblingSuffix = isPack ? repack_detail::kIndexSuffix : repack_detail::kPackSuffix;
    const std::string stem = entry.name.substr(0, entry.name.size() - suffix.size());
    const std::string sibling = platform::JoinPath(packDir, stem + std::string(siblingSuffix));
    auto present = leftoverSiblingPresent(sibling);
    if (!present) return keepAfter(present.error());
    if (*present) return Ok();
    if (isPack && entry.kind == FileKind::kRegular) {
      auto redundant = orphanPackIsRedundant(ctx, ws, path);
      if (!redundant) return keepAfter(redundant.error());
      if (!*redundant) return Ok();  // it holds something found nowhere else
    }
    return remove(entry, path);
  });
  if (!visited) return visited;
  if (removed) return storagefile::syncDirectory(packDir);
  return Ok();
}

Result<bool> orphanPackIsRedundant(const Context& ctx, const ObjectStoreWorkspace& ws, std::string_view packPath) {
  auto file = objects::openObjectPackFile(packPath);
  if (!file) {
    if (IsNotFound(file.error()) || Is(file.error(), objects::ErrObjectPackCorrupt())) return false;
    return Fail(file.error());
  }
  repack_detail::batchScope scope(ws);
  const objects::ObjectEnvelopeBatch envelopes{ws.Store().inDurabilityBatch(scope.batch), scope.batch};
  objects::FileReader input(*file);
  objects::ObjectBatchReader frames(input);
  std::string drain(objectPackCompareChunkBytes, '\0');
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto next = frames.Next();
    if (!next) return false;  // a malformed pack proves nothing
    if (!*next) break;
    const objects::ObjectBatchFrame& frame = **next;
    for (;;) {
      auto n = frame.envelope->Read(std::span<char>(drain.data(), drain.size()));
      if (!n) return false;
      if (*n == 0) break;
    }
    auto frameId = objects::ParseObjectIdToRead(frame.id);
    if (!frameId || !ws.Store().Get(ctx, *frameId)) return false;
    // The copy found elsewhere must survive a crash before this pack may go.
    QUILLOMAR_TRY(envelopes.Retain(*frameId));
  }
  QUILLOMAR_TRY(scope.batch->flush());
  return true;
}

}  // namespace quillomar::objectgc
