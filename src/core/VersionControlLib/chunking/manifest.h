// The manifest of a stored file: the object (type "manifest") that lists the chunks of a file's content in order,
// each chunk a blob. Its payload is the canonical JSON of
//
//   {"chunks":[{"hash":<blob id>,"offsetEnd":<n>,"offsetStart":<n>,"sizeBytes":<n>},...],"fileSize":<n>}
//
// ("chunks" is "[]" for empty content), so equal content always has one manifest identity.
//
// A manifest is valid when its payload is at most 16 MiB, it reads as that record (members it does not know are
// ignored), "chunks" is present and not null, "fileSize" is not negative, it lists at most 100,000 chunks, the chunks
// are contiguous from offset 0 with sizes that match their ranges, every hash is an object id, and the chunks end
// exactly at "fileSize". Every reader of a manifest holds it to these rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::chunking {

// The most chunks a manifest may list, and the largest manifest payload.
inline constexpr int64_t maximumManifestChunks = objects::MaximumObjectReferences;     // 100,000
inline constexpr int64_t maximumManifestBytes = objects::MaximumPortableMetadataBytes;  // 16 MiB

// One chunk of a manifest.
struct manifestChunk {
  std::string hash;         // the blob's object id
  int64_t sizeBytes = 0;    // its length
  int64_t offsetStart = 0;  // offset of its first byte in the content
  int64_t offsetEnd = 0;    // offset just past its last byte
  bool operator==(const manifestChunk&) const = default;
};
void ToJSON(json::Writer& w, const manifestChunk& c);

// A manifest as stored: its identity, the content's size and the chunks.
struct storedManifest {
  objects::ObjectId Hash;
  int64_t FileSize = 0;
  std::vector<manifestChunk> ChunkList;
};

// A reader's view of a valid manifest payload.
struct sharedManifestPayload {
  int64_t FileSize = 0;                 // "fileSize"
  std::vector<manifestChunk> ChunkList;  // "chunks"
};

// Fixed failures of the validity rules (tested with Is).
const Error& ErrInvalidManifestObject();     // "invalid manifest object"
const Error& ErrInvalidManifestChunkRange();  // "invalid manifest chunk range"
const Error& ErrManifestChunksDoNotCover();   // "manifest chunks do not cover file size"
const Error& ErrInvalidChunkReference();      // "invalid chunk object reference"
const Error& ErrManifestExceedsLimit();       // "manifest object exceeds metadata limit"

// The canonical payload of a manifest. A payload above 16 MiB fails with ErrManifestExceedsLimit (a list of at most
// 100,000 chunks always stays below it).
Result<std::string> encodeManifestPayload(int64_t fileSize, std::span<const manifestChunk> chunks);

// Reads a manifest payload and checks every validity rule; each rule fails with its own error above. Chunk hashes
// are kept as written.
Result<sharedManifestPayload> decodeManifestPayload(std::string_view payload);

// The objects a manifest refers to: its chunk ids in chunk order, duplicates kept (an id written in upper case names
// the same object). The same checks as decodeManifestPayload.
Result<std::vector<objects::ObjectId>> manifestReferences(std::string_view payload);

// Where a chunk lies as a loose object, relative to the Doveza's shared root, with forward slashes:
// "objects/<first two characters>/<id>"; an id of fewer than three characters gives "objects/<id>". Only recorded.
std::string chunkStoragePath(std::string_view id);

}  // namespace quillomar::chunking
