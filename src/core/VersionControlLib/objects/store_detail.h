// The internal steps of ObjectStore's put and read, for the code that builds on them inside the storage libraries:
// repacking writes and reuses loose files with the store's own steps, the durability batch flushes reused files, and
// the store's tests drive a put with write operations of their own. Everything else uses store.h.
#pragma once

#include <optional>
#include <string_view>

#include "core/VersionControlLib/objects/store.h"
#include "platform/file.h"

namespace quillomar::objects {

// Finishes a verified read of the loose object `id` on a file that its caller opened (storagefile::openStoreFile)
// and read the first bytes of (`head`; `size` is the size its status gave, or -1), so that a reader that looks at an object's header first (the collection's
// walk stops there for a blob) opens the file only once. It reads the rest from the file's position to its end,
// bounded as every loose read is (67,109,120 bytes in all), decodes the whole as the store does (either stored form)
// and checks that the content hashes to `id` exactly: "object hash mismatch: %s". The caller still closes the file.
Result<ObjectContent> finishOpenedLooseRead(const ObjectId& id, platform::File& file, std::string head,
                                            int64_t size);

struct objectStoreSteps {
  // A reuse result, or nothing when there is no loose copy to reuse.
  static Result<std::optional<PutResult>> reuseLoose(const ObjectStore& store, const Context& ctx, const ObjectId& id,
                                                     std::string_view type, std::string_view payload,
                                                     ObjectCompression compression, const objectWriteIO& io) {
    return store.reuseLoose(ctx, id, type, payload, compression, io);
  }
  // Writes a new loose file (repair false) or replaces a damaged one (repair true, never under a batch).
  static Result<PutResult> writeLoose(const ObjectStore& store, const Context& ctx, const ObjectId& id,
                                      std::string_view type, std::string_view payload, ObjectCompression compression,
                                      const objectWriteIO& io, bool repair) {
    return store.writeLoose(ctx, id, type, payload, compression, io, repair);
  }
  static Result<storedObjectRead> readLoose(const ObjectStore& store, const ObjectId& id) {
    return store.readLoose(id);
  }
  // The write operations of the store, with `flush` as the directory flush when there is no batch.
  static objectWriteIO writeIO(const ObjectStore& store, const storagefile::DirectoryFlush& flush) {
    return store.writeIO(flush);
  }
  // Makes a loose file that a put reuses durable before the reuse is reported (see ObjectStore::flushReused).
  static Status flushReused(const ObjectStore& store, const ObjectId& id) { return store.flushReused(id); }
};

}  // namespace quillomar::objects
