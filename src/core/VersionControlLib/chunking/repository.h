// Storing file content in a Doveza's history as chunked manifests, recording manifests in the repository database,
// checking and streaming them back.
//
// Every file object the history, Outcomes and working items keep is a manifest (manifest.h) whose chunks are blobs
// of the object store. One pass over the source computes the content's SHA-256, finds the cuts (chunker.h) and
// stores the chunks; the manifest is written after the last chunk, only when the content is what the caller expected
// and fits in one manifest. The database tables file_manifests, chunks and file_manifest_chunks of version-index.db
// record each manifest and its chunks with reference counts.
//
// Repository here is the chunked-content part of the Doveza's repository handle: repository::Repository (opening the
// database and its migrations) extends it, so these fields and operations are the handle's own. A handle is used by
// one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/chunking/chunker.h"
#include "core/VersionControlLib/chunking/file.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::chunking {

// An object file a store operation newly wrote: its type and the modification time of the file, so that a failed
// operation can remove exactly the objects it created (and only while they still carry that time).
struct createdObject {
  std::string Type;
  platform::FileTime ModTime{};
};
// Created objects by object id.
using createdObjects = std::map<objects::ObjectId, createdObject>;

// Manifests stored but not yet recorded in the database: a Save records them all in one transaction at its end.
struct manifestRows {
  std::vector<storedManifest> manifests;
};

// The chunker and its 8 MiB output buffer, reused by every file of one operation, and the record of the chunks that
// operation has put. An operation that stores files on several threads gives each thread a sibling: its own chunker,
// the same record.
class chunkScratch {
 public:
  chunkScratch() : record_(std::make_shared<putRecord>()) {}
  // Tests only: a scratch whose chunker cuts with other sizes.
  explicit chunkScratch(const chunkerParams& params) : chunker_(params), record_(std::make_shared<putRecord>()) {}

  // A scratch for another thread of the same operation: a chunker of its own, sharing this one's record of puts.
  std::shared_ptr<chunkScratch> sibling() const;

  // The chunker, ready for a new content read from `reader`. The first reset allocates the output buffer (counted
  // for `folderPath` in the diagnostic counter below); later resets keep it.
  Chunker& reset(std::string_view folderPath, objects::Reader* reader);

  // Chunks this operation has already put: a chunk met again (repeated blocks, copies of one file) is not put a
  // second time, which would refresh its time and flush its directories once more for nothing. `claim` is true for
  // the one caller that is to put the chunk (by any thread of the operation), which then calls `notePut` after the
  // put or `unclaim` after a failed one, so that a later file puts it again.
  bool alreadyPut(const objects::ObjectId& id) const;
  bool claim(const objects::ObjectId& id);
  void notePut(const objects::ObjectId& id);
  void unclaim(const objects::ObjectId& id);
  // The chunk puts made through this scratch and its siblings.
  int64_t chunkPutsForTesting() const;

 private:
  struct putRecord {
    mutable std::mutex mu;
    std::set<objects::ObjectId> put;  // claimed or put
    int64_t puts = 0;
  };
  Chunker chunker_;
  std::shared_ptr<putRecord> record_;
};

// "<path> can't be saved: file content needs more than 100000 chunks": content beyond what one manifest may list
// (possible from about 52 GB on). Refused while storing, before a manifest is written.
const Error& ErrFileTooManyChunks();  // "file content needs more than 100000 chunks"

// The failure of recording a manifest that was stored: the database error (Is finds it) with the stored manifest
// attached. Read it back with As<manifestRecordingFailure>.
struct manifestRecordingFailure : ErrorDetail {
  storedManifest manifest;
};

// Looks an object up by id: the system passes the Get of an object store.
using ObjectResolver = std::function<Result<objects::ObjectContent>(const objects::ObjectId& id)>;

struct Repository {
  std::string folderPath;                 // the Doveza root
  sqlitepool::DB db;                      // version-index.db
  objects::ObjectStore objects;           // the Doveza's object store
  // The pending manifests of a Save, or none: each store records its manifest at once.
  std::shared_ptr<::quillomar::chunking::manifestRows> manifestRows;
  // The Save's chunk scratch, or none: each store makes its own.
  std::shared_ptr<::quillomar::chunking::chunkScratch> chunking;

  // ---- Storing ----
  // Stores content read from `reader` as a manifest with uncompressed chunks, after checking the input: a reader, a
  // size of 0 or more and a content hash of 64 hexadecimal digits, else "invalid file object input". The content must
  // have exactly that size and lower-case hex SHA-256 (see storeFileManifestReaderCompressed). The manifest id.
  Result<std::string> StoreFileObject(const Context& ctx, objects::Reader* reader, int64_t expectedSize,
                                      std::string_view expectedContentHash) const;
  // The same with the chunks stored in the given compression (a value other than none or auto is refused by the
  // object store with "unsupported object compression").
  Result<std::string> StoreFileObjectWithCompression(const Context& ctx, objects::Reader* reader,
                                                     int64_t expectedSize, std::string_view expectedContentHash,
                                                     objects::ObjectCompression compression) const;
  // Stores a working file, read at folderPath + "/" + file.Path (or at the path's existing on-disk spelling when that
  // path does not exist), uncompressed, expecting file.SizeBytes and file.ContentHash. Newly written objects are
  // entered in `created` when it is given.
  Result<storedManifest> storeFileManifestTracked(const Context& ctx, createdObjects* created, const File& file) const;
  // Stores several working files as storeFileManifestTracked does, up to `workers` at once (the calling thread is one
  // of them), each worker with a sibling of this handle's chunk scratch; `beforeEach`, when given, runs before each
  // file is stored, and then the files are stored one at a time, in order. Needs the pending manifestRows and a chunk
  // scratch (without either, the files are stored one at a time). The manifests come back in the order of `files`
  // and are appended to the pending rows in that order. On failure no further file is started, and the failure is
  // that of the first file in order that failed; `created` names what every worker wrote either way.
  Result<std::vector<storedManifest>> storeFileManifestsTracked(
      const Context& ctx, createdObjects* created, std::span<const File* const> files, size_t workers,
      const std::function<Status(const File&)>& beforeEach = nullptr) const;
  // Every store comes here: cuts the content into chunks, stores each as a blob in `compression` while hashing it,
  // then requires the content to have had file.SizeBytes bytes and the SHA-256 file.ContentHash (compared as text),
  // else "<file.Path> changed while Save changes was running; review the refreshed changes and try again" (checked as
  // soon as the content grows past the size, and at its end). More than 100,000 chunks fail with
  // ErrFileTooManyChunks before a manifest is written. The manifest is then stored uncompressed and appended to the
  // pending manifestRows, or recorded at once (a recording failure carries manifestRecordingFailure). Blobs already
  // stored stay in the store on a failure; `created` names those this call wrote.
  Result<storedManifest> storeFileManifestReaderCompressed(const Context& ctx, objects::Reader& reader,
                                                           createdObjects* created,
                                                           objects::ObjectCompression compression,
                                                           const File& file) const;
  // Stores one chunk as a blob, entering it in `created` when this call wrote it. The chunk id.
  Result<objects::ObjectId> putChunk(const Context& ctx, std::string_view chunk, createdObjects* created,
                                     objects::ObjectCompression compression) const;

  // ---- The database record ----
  // Records manifests in one transaction: a manifest already recorded (or listed twice) is skipped; otherwise its
  // file_manifests row, a chunks row per chunk position (ref_count 1, or one more on an existing row) and its
  // file_manifest_chunks rows. Nothing remains of a failed recording. An empty list does nothing.
  Status recordManifestRows(const Context& ctx, std::span<const storedManifest> manifests) const;
  // The recorded chunks of a manifest in order; an unknown manifest gives an empty list.
  Result<std::vector<manifestChunk>> manifestChunks(const Context& ctx, std::string_view manifestID) const;

  // ---- Checks ----
  // The object is a manifest ("object %s is not a manifest"; read failures as they are), then
  // verifyManifestAvailable.
  Status verifyStoredManifest(const Context& ctx, std::string_view id) const;
  // "missing manifest hash" for an empty id; the database's no-row failure when the manifest is not recorded; then
  // every recorded chunk must be readable (its failure as it is) and a blob ("chunk %s is not a blob").
  Status verifyManifestAvailable(const Context& ctx, std::string_view manifestID) const;

  // ---- Reading ----
  // Streams the content of a manifest of this store to `writer` (CopyFileObject) and requires its SHA-256 to equal
  // the expected hash as text, else "review artifact content mismatch" (after the whole content reached the writer).
  Status WriteFileObject(const Context& ctx, std::string_view manifestID, std::string_view expectedContentHash,
                         objects::Writer* writer) const;
};

// Streams the content of a manifest to `writer`, each chunk as soon as it is checked, and returns the lower-case hex
// SHA-256 of everything written. Failures: "file object resolver and identity are required" (no resolver or writer,
// or an id that is not 64 hexadecimal digits); the resolver's failure as it is; "file object identity or type
// differs: %s" (an object of another type, or one that does not hash to the id asked for: a blob id fails here);
// the manifest's validity errors; "file chunk size differs: %s"; the writer's failure. On a failure the writer may
// hold a prefix of the content.
Result<std::string> CopyFileObject(std::string_view manifestID, const ObjectResolver& resolver,
                                   objects::Writer* writer);

// ---- Diagnostics (test hooks; count nothing unless switched on) ----
// Output buffers allocated by chunk scratches, by Doveza path.
void SetChunkBufferCounting(bool on);
int64_t ChunkBufferAllocationsFor(std::string_view folderPath);

}  // namespace quillomar::chunking
