// Object envelopes: the typed, length-prefixed byte form in which every history object is stored and by which it is
// identified.
//
//   raw envelope = type word, 0x00, payload length as canonical decimal ASCII, 0x00, payload
//   object id    = lower-case hex SHA-256 of the raw envelope
//
// An envelope is stored raw or compressed (see compression.h); the compressed form begins with an 18-byte magic that
// no type word can begin with. The id never depends on the stored form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/base/result.h"

namespace quillomar::objects {

// Largest payload of a stored object: exactly 64 MiB is allowed.
inline constexpr int64_t MaximumPortableObjectBytes = 67108864;
// Room for the header of a stored envelope (and the compression magic) on top of the payload.
inline constexpr int64_t maximumPortableObjectHeaderBytes = 256;
// Largest stored envelope: a loose file or a pack frame.
inline constexpr int64_t MaximumPortableObjectEnvelopeBytes = MaximumPortableObjectBytes + maximumPortableObjectHeaderBytes;
// Longest header field read from a stream, its 0x00 included.
inline constexpr size_t maximumObjectHeaderFieldBytes = 128;
// Bounds of the payloads whose references are extracted, and of their reference counts.
inline constexpr int64_t maximumCommitMetadataBytes = 1048576;
inline constexpr int64_t MaximumPortableMetadataBytes = 16777216;
inline constexpr int64_t MaximumObjectReferences = 100000;

// The seven object type words.
inline constexpr std::string_view ObjectTypeBlob = "blob";
inline constexpr std::string_view ObjectTypeTree = "tree";
inline constexpr std::string_view ObjectTypeIndex = "index";
inline constexpr std::string_view ObjectTypeCommit = "commit";
inline constexpr std::string_view ObjectTypeRecord = "record";
inline constexpr std::string_view ObjectTypeChanges = "changes";
inline constexpr std::string_view ObjectTypeManifest = "manifest";

// True for exactly the seven type words (byte for byte, lower case).
bool IsObjectType(std::string_view type);

// True for a valid object id text: 64 hexadecimal digits of either case.
bool ValidObjectID(std::string_view id);

// Fixed failures that callers test with Is (the other messages are plain texts).
const Error& ErrObjectDecodedSizeExceedsLimit();  // "object decoded size exceeds limit"
const Error& ErrTruncatedObjectPayload();         // "truncated object payload"
const Error& ErrObjectPayloadExceedsLength();     // "object payload exceeds declared length"

// The raw header: type, 0x00, decimal payload length, 0x00. No type check.
std::string ObjectHeader(std::string_view type, uint64_t payloadSize);

// The object id of type and payload (hashes the header and the payload in place, without joining them).
// "unsupported object type %q" for a type that is not one of the seven.
Result<std::string> ObjectDigest(std::string_view type, std::string_view payload);
// The same without the type check, for callers that have checked the type: the id, and its text.
ObjectId objectIdOf(std::string_view type, std::string_view payload);
std::string objectDigest(std::string_view type, std::string_view payload);

struct EncodedEnvelope {
  std::string bytes;  // the raw envelope
  std::string id;
};
// The raw envelope and its id. This copies the payload into one buffer; a writer that wants to avoid the copy writes
// ObjectHeader() and then the payload (or uses EncodeObjectEnvelopeWithCompression, which never copies a raw payload).
Result<EncodedEnvelope> EncodeObjectEnvelope(std::string_view type, std::string_view payload);

struct DecodedObject {
  std::string type;
  std::string payload;
  std::string id;
};
// Decodes a stored envelope of either form. Failures: "invalid object header", "invalid object length header",
// "invalid object envelope", and those of decompressObjectEnvelope for the compressed form.
Result<DecodedObject> DecodeObjectEnvelope(std::string_view stored);

// A raw envelope parsed in place: type and payload are views into the bytes given.
struct ObjectEnvelopeView {
  std::string_view type;
  std::string_view payload;
  std::string id;
};
// The rules of DecodeObjectEnvelope on a raw envelope (the bytes are never treated as compressed), without copying
// the payload. withID false skips hashing (id stays empty) for callers that compare content only.
Result<ObjectEnvelopeView> ParseRawObjectEnvelope(std::string_view raw, bool withID = true);

// The canonical decimal length check: no sign, no leading zeros, no spaces, not empty, fits in 63 bits.
Result<int64_t> parseObjectLength(std::string_view text);

struct ObjectEnvelopeHeader {
  std::string typeField;    // the type word and its 0x00
  std::string lengthField;  // the length text and its 0x00
  int64_t envelopeLength = 0;  // both fields plus the declared payload length

  std::string_view Type() const { return std::string_view(typeField).substr(0, typeField.size() - 1); }
  int64_t PayloadLength() const {
    return envelopeLength - static_cast<int64_t>(typeField.size() + lengthField.size());
  }
};
// Reads the two header fields from a stream, consuming exactly them. Failures: "invalid object type header",
// "invalid object length header" (a field empty, unterminated, cut off or of 128 bytes without its 0x00; or a length
// text that is not canonical), "unsupported object type %q".
Result<ObjectEnvelopeHeader> readObjectEnvelopeHeader(BufferedReader& in);

struct ObjectStreamResult {
  std::string type;
  std::string id;
  int64_t storedSize = 0;   // bytes taken from the stream (what the sink received)
  int64_t decodedSize = 0;  // length of the raw envelope
};
// Validates a stored envelope (either form) read from a stream, copying exactly the stored bytes to the sink and
// hashing the raw envelope on the way. The payload limit is clamped to MaximumPortableObjectBytes; the decoded-size
// limit bounds the raw envelope's length. The stream is read to its end: anything after the envelope is an error.
// A BufferedReader with at least 4096 bytes of buffer is read as it is; any other reader gets one.
Result<ObjectStreamResult> ValidateObjectEnvelopeStreamWithin(Reader* stream, Writer* sink, int64_t payloadLimit,
                                                              int64_t decodedSizeLimit);

// The raw envelope length that a stored envelope (either form) declares in its header. Only the header is read (and,
// for the compressed form, decoded); the payload is not checked.
Result<int64_t> ObjectEnvelopeDecodedSize(std::string_view stored);

// The raw-form part of the streaming validation (the header already positioned at the start of `in`), for the
// compressed validation that runs it over the decoded bytes. The payload limit must already be clamped.
Result<ObjectStreamResult> validateRawObjectStream(BufferedReader& in, Writer* sink, int64_t payloadLimit,
                                                   int64_t decodedSizeLimit);

}  // namespace quillomar::objects
