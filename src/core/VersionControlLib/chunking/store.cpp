// Storing content as a manifest of chunks.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/spelling.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/sha256.h"
#include "platform/fs.h"

namespace quillomar::chunking {

namespace store_detail {

std::mutex& countMutex() {
  static std::mutex mu;
  return mu;
}
bool counting = false;  // guarded by countMutex
std::unordered_map<std::string, int64_t>& bufferCounts() {
  static std::unordered_map<std::string, int64_t> counts;
  return counts;
}

void countBufferAllocation(std::string_view folderPath) {
  std::lock_guard lock(countMutex());
  if (counting) ++bufferCounts()[std::string(folderPath)];
}

Error changedWhileSaving(std::string_view path) {
  return Errorf("%s changed while Save changes was running; review the refreshed changes and try again", path);
}

Error tooManyChunks(std::string_view path) {
  if (path.empty()) return ErrFileTooManyChunks();
  return Errorf("%s can't be saved: %w", path, ErrFileTooManyChunks());
}

void noteCreated(createdObjects* created, const objects::PutResult& put, std::string_view type) {
  if (created != nullptr && put.Created) (*created)[put.Hash] = createdObject{std::string(type), put.ModTime};
}

// A put that failed after publishing its object still created it: the caller removes it with the rest.
void noteCreatedOnFailure(createdObjects* created, const Error& err, std::string_view type) {
  if (auto published = objects::PublishedPut(err)) noteCreated(created, *published, type);
}

}  // namespace store_detail

const Error& ErrFileTooManyChunks() {
  static const Error e = NewSentinel("file content needs more than 100000 chunks");
  return e;
}

void SetChunkBufferCounting(bool on) {
  std::lock_guard lock(store_detail::countMutex());
  store_detail::counting = on;
  if (!on) store_detail::bufferCounts().clear();
}

int64_t ChunkBufferAllocationsFor(std::string_view folderPath) {
  std::lock_guard lock(store_detail::countMutex());
  auto it = store_detail::bufferCounts().find(std::string(folderPath));
  return it == store_detail::bufferCounts().end() ? 0 : it->second;
}

Chunker& chunkScratch::reset(std::string_view folderPath, objects::Reader* reader) {
  if (!chunker_.HasBuffer()) store_detail::countBufferAllocation(folderPath);
  chunker_.Reset(reader);
  return chunker_;
}

std::shared_ptr<chunkScratch> chunkScratch::sibling() const {
  auto other = std::make_shared<chunkScratch>(chunker_.Params());
  other->record_ = record_;
  return other;
}

bool chunkScratch::alreadyPut(const objects::ObjectId& id) const {
  std::lock_guard lock(record_->mu);
  return record_->put.count(id) != 0;
}

bool chunkScratch::claim(const objects::ObjectId& id) {
  std::lock_guard lock(record_->mu);
  return record_->put.insert(id).second;
}

void chunkScratch::notePut(const objects::ObjectId& id) {
  std::lock_guard lock(record_->mu);
  record_->put.insert(id);
  ++record_->puts;
}

void chunkScratch::unclaim(const objects::ObjectId& id) {
  std::lock_guard lock(record_->mu);
  record_->put.erase(id);
}

int64_t chunkScratch::chunkPutsForTesting() const {
  std::lock_guard lock(record_->mu);
  return record_->puts;
}

Result<std::string> Repository::StoreFileObject(const Context& ctx, objects::Reader* reader, int64_t expectedSize,
                                                std::string_view expectedContentHash) const {
  return StoreFileObjectWithCompression(ctx, reader, expectedSize, expectedContentHash, objects::CompressionNone);
}

Result<std::string> Repository::StoreFileObjectWithCompression(const Context& ctx, objects::Reader* reader,
                                                               int64_t expectedSize,
                                                               std::string_view expectedContentHash,
                                                               objects::ObjectCompression compression) const {
  if (reader == nullptr || expectedSize < 0 || !objects::ValidObjectID(expectedContentHash)) {
    return Failf("invalid file object input");
  }
  File file;
  file.SizeBytes = expectedSize;
  file.ContentHash = std::string(expectedContentHash);
  auto stored = storeFileManifestReaderCompressed(ctx, *reader, nullptr, compression, file);
  if (!stored) return Fail(stored.error());
  return stored->Hash.Hex();
}

Result<storedManifest> Repository::storeFileManifestTracked(const Context& ctx, createdObjects* created,
                                                            const File& file) const {
  // The path keeps its "/" separators: that is the separator here, and a "\" would be part of a name.
  const std::string joined = platform::JoinPath(folderPath, file.Path);
  // Never wait on a special file that was put in the file's place since the scan: a FIFO then reads as empty and
  // the content check below refuses it. Regular files ignore the flag.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  auto opened = sharedfile::OpenFile(joined, kFlags, 0);
  if (!opened && IsNotFound(opened.error())) {
    // The history spells the name by its comparison key; the disk may hold another composition of it.
    auto spelled = pathrules::existingSpelledPath(folderPath, file.Path);
    if (spelled && *spelled != joined) opened = sharedfile::OpenFile(*spelled, kFlags, 0);
  }
  // There are no sharing violations here, so no failure means "in use by another program".
  if (!opened) return Fail(opened.error());
  objects::FileReader reader(*opened);
  return storeFileManifestReaderCompressed(ctx, reader, created, objects::CompressionNone, file);
}

Result<std::vector<storedManifest>> Repository::storeFileManifestsTracked(
    const Context& ctx, createdObjects* created, std::span<const File* const> files, size_t workers,
    const std::function<Status(const File&)>& beforeEach) const {
  std::vector<std::optional<storedManifest>> results(files.size());
  std::vector<std::optional<Error>> failures(files.size());
  if (beforeEach || !manifestRows || !chunking) workers = 1;
  workers = std::max<size_t>(1, std::min(workers, files.size()));

  // Each worker stores through its own copy of the handle: its own chunker, its own record of created objects and
  // pending rows (both merged below in the order of `files`), the same object store and record of chunk puts.
  struct worker {
    Repository repo;
    createdObjects created;
  };
  std::vector<worker> crew(workers, worker{*this, {}});
  for (size_t k = 0; k < crew.size(); ++k) {
    if (manifestRows) crew[k].repo.manifestRows = std::make_shared<::quillomar::chunking::manifestRows>();
    if (chunking && k > 0) crew[k].repo.chunking = chunking->sibling();
  }
  // Files are handed out in order, so every file before a failed one has been started when the workers stop.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto run = [&](worker& w) {
    for (size_t i = next.fetch_add(1); i < files.size() && !stop.load(); i = next.fetch_add(1)) {
      Status st = beforeEach ? beforeEach(*files[i]) : Ok();
      if (st) {
        auto stored = w.repo.storeFileManifestTracked(ctx, created != nullptr ? &w.created : nullptr, *files[i]);
        if (stored) {
          results[i] = std::move(*stored);
          continue;
        }
        st = Fail(stored.error());
      }
      failures[i] = st.error();
      stop.store(true);
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < workers; ++k) {
    try {
      threads.emplace_back(run, std::ref(crew[k]));
    } catch (const std::system_error&) {
      break;  // fewer workers: the others take their share
    }
  }
  run(crew[0]);
  for (auto& t : threads) t.join();

  if (created != nullptr) {
    for (worker& w : crew) created->insert(w.created.begin(), w.created.end());
  }
  for (auto& failure : failures) {
    if (failure) return Fail(std::move(*failure));
  }
  std::vector<storedManifest> out;
  out.reserve(files.size());
  for (auto& r : results) {
    if (manifestRows) manifestRows->manifests.push_back(*r);
    out.push_back(std::move(*r));
  }
  return out;
}

Result<objects::ObjectId> Repository::putChunk(const Context& ctx, std::string_view chunk, createdObjects* created,
                                               objects::ObjectCompression compression) const {
  auto put = objects.PutResultWithCompression(ctx, objects::ObjectTypeBlob, chunk, compression);
  if (!put) {
    store_detail::noteCreatedOnFailure(created, put.error(), objects::ObjectTypeBlob);
    return Fail(put.error());
  }
  store_detail::noteCreated(created, *put, objects::ObjectTypeBlob);
  return put->Hash;
}

Result<storedManifest> Repository::storeFileManifestReaderCompressed(const Context& ctx, objects::Reader& reader,
                                                                     createdObjects* created,
                                                                     objects::ObjectCompression compression,
                                                                     const File& file) const {
  std::shared_ptr<chunkScratch> scratch = chunking ? chunking : std::make_shared<chunkScratch>();
  Chunker& chunker = scratch->reset(folderPath, &reader);

  storedManifest m;
  m.FileSize = file.SizeBytes;
  Sha256 sha;
  int64_t offset = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto chunk = chunker.Next();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    const auto length = static_cast<int64_t>(chunk->size());
    // Content already longer than expected can only end in the mismatch: stop before storing more of it.
    if (length > file.SizeBytes - offset) return Fail(store_detail::changedWhileSaving(file.Path));
    // Readers refuse a manifest of more chunks; refuse the content before anything names it.
    if (static_cast<int64_t>(m.ChunkList.size()) == maximumManifestChunks) {
      return Fail(store_detail::tooManyChunks(file.Path));
    }
    sha.Update(*chunk);
    // With an operation's own scratch, each distinct chunk is put once per operation, by whichever of its threads
    // claims it first. Another thread may name the chunk before that put has finished: nothing reads a manifest of
    // the operation before all its puts have returned, and a failed put fails the operation.
    std::optional<objects::ObjectId> known;
    if (chunking) {
      const objects::ObjectId id = objects::objectIdOf(objects::ObjectTypeBlob, *chunk);
      if (!scratch->claim(id)) known = id;
    }
    if (!known) {
      auto id = putChunk(ctx, *chunk, created, compression);
      if (!id) {
        if (chunking) scratch->unclaim(objects::objectIdOf(objects::ObjectTypeBlob, *chunk));
        return Fail(id.error());
      }
      if (chunking) scratch->notePut(*id);
      known = *id;
    }
    m.ChunkList.push_back(manifestChunk{known->Hex(), length, offset, offset + length});
    offset += length;
  }
  if (offset != file.SizeBytes || sha.HexSum() != file.ContentHash) {
    return Fail(store_detail::changedWhileSaving(file.Path));
  }

  auto payload = encodeManifestPayload(offset, m.ChunkList);
  if (!payload) return Fail(payload.error());
  auto put = objects.PutResultWithCompression(ctx, objects::ObjectTypeManifest, *payload, objects::CompressionNone);
  if (!put) {
    store_detail::noteCreatedOnFailure(created, put.error(), objects::ObjectTypeManifest);
    return Fail(put.error());
  }
  store_detail::noteCreated(created, *put, objects::ObjectTypeManifest);
  m.Hash = put->Hash;

  if (manifestRows) {
    manifestRows->manifests.push_back(m);
    return m;
  }
  auto recorded = recordManifestRows(ctx, std::span<const storedManifest>(&m, 1));
  if (!recorded) {
    auto detail = std::make_shared<manifestRecordingFailure>();
    detail->manifest = m;
    return Fail(Error::Wrap(recorded.error().Message(), {recorded.error()}).WithDetail(std::move(detail)));
  }
  return m;
}

}  // namespace quillomar::chunking
