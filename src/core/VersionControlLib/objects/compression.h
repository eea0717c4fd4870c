// The compressed stored form of an object envelope:
//
//   "quillomar-zstd-v1", 0x00, then exactly one Zstandard frame whose content is the raw envelope
//
// Compression never changes an object's id. Every reader passes the frame through ZstdFrameReader, which checks the
// frame's structure itself (one frame, no dictionary, no reserved bits or block types, nothing after it) before the
// bytes reach the decoder, and decodes with a memory bound of MaximumPortableObjectEnvelopeBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/base/result.h"

namespace quillomar::objects {

// The compression choice of a store call. Values other than these two are refused.
enum ObjectCompression : uint8_t {
  CompressionNone = 0,  // store the raw envelope
  CompressionAuto = 1,  // compress; keep the result only when strictly shorter than the raw envelope
};

// The 18 bytes that begin every compressed stored envelope.
inline constexpr std::string_view objectCompressionMagic{"quillomar-zstd-v1\0", 18};
// True when stored bytes begin with the magic (fewer than 18 bytes are raw).
bool IsCompressedEnvelope(std::string_view stored);

inline constexpr uint32_t zstdFrameMagic = 0xFD2FB528;

// Fixed failures that callers test with Is.
const Error& ErrUnsupportedObjectCompression();   // "unsupported object compression"
const Error& ErrObjectExceedsPortableSizeLimit();  // "object exceeds portable size limit"
const Error& ErrCompressedObjectExceedsLimit();    // "compressed object exceeds size limit"
const Error& ErrNestedOrOversizedCompression();    // "invalid compressed object size or nested encoding"
const Error& ErrInvalidCompressionHeader();        // "invalid compression header"
const Error& ErrNestedObjectCompression();         // "nested object compression"
const Error& ErrNotOneZstdFrame();                 // "compressed object is not exactly one zstd frame"
const Error& ErrObjectContentDiffers();            // "object content differs"

// Memory for large transient buffers of this module (a frame being written, an envelope being decoded for a
// comparison). A request of at least objectScratchPooledFrom bytes is served from a small process-wide cache of
// buffers of objectScratchPooledBytes each, and the buffer goes back to that cache when dropped, so that a store of
// many large objects does not fault fresh memory in for each one; smaller requests get a plain allocation of their
// size. Contents are not initialised. Move-only.
inline constexpr size_t objectScratchPooledFrom = size_t{1} << 20;
inline constexpr size_t objectScratchPooledBytes = static_cast<size_t>(MaximumPortableObjectEnvelopeBytes) + 1;
// The cache keeps at most this many idle buffers (at most 4 x 64 MiB plus a few bytes, whatever the thread count).
inline constexpr size_t objectScratchIdleBuffers = 4;

class objectScratchBuffer {
 public:
  objectScratchBuffer() = default;
  // At least `size` bytes (size at most objectScratchPooledBytes when it is pooled).
  static objectScratchBuffer Borrow(size_t size);
  ~objectScratchBuffer();
  objectScratchBuffer(objectScratchBuffer&& other) noexcept;
  objectScratchBuffer& operator=(objectScratchBuffer&& other) noexcept;
  objectScratchBuffer(const objectScratchBuffer&) = delete;
  objectScratchBuffer& operator=(const objectScratchBuffer&) = delete;

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  void Release();
  char* data_ = nullptr;
  size_t capacity_ = 0;
  bool pooled_ = false;
};

// An object in its stored form, ready to be written as Header() followed by Body(). For the raw form the body is the
// caller's payload, not a copy: the StoredEnvelope must not outlive it. The compressed form holds its frame in an
// objectScratchBuffer (up to 64 MiB of memory for a large object): keep the value only while it is being written.
class StoredEnvelope {
 public:
  const std::string& ID() const { return id_; }
  bool Compressed() const { return compressed_; }
  // Raw form: type, 0x00, length, 0x00. Compressed form: the 18-byte magic.
  const std::string& Header() const { return header_; }
  // Raw form: the payload. Compressed form: the Zstandard frame.
  std::string_view Body() const { return compressed_ ? std::string_view(frame_.data(), frameSize_) : payload_; }
  int64_t Size() const { return static_cast<int64_t>(header_.size() + Body().size()); }
  // The stored bytes in one buffer (a copy).
  std::string Bytes() const;

 private:
  friend Result<StoredEnvelope> EncodeObjectEnvelopeWithCompression(std::string_view, std::string_view,
                                                                    ObjectCompression, std::string_view);
  std::string id_;
  std::string header_;
  objectScratchBuffer frame_;
  size_t frameSize_ = 0;
  std::string_view payload_;
  bool compressed_ = false;
};

// The stored form of an object under a compression choice. Failures: "unsupported object compression", "object exceeds
// portable size limit" (a payload above 64 MiB, either choice), "unsupported object type %q".
// Compression is Zstandard at level 3, one thread, a window of at most 8 MiB, with the content checksum.
// A caller that has already computed the object's id (objectDigest of type and payload) passes it as knownID, so the
// payload is not hashed a second time.
Result<StoredEnvelope> EncodeObjectEnvelopeWithCompression(std::string_view type, std::string_view payload,
                                                           ObjectCompression compression,
                                                           std::string_view knownID = {});

// Decodes stored bytes that begin with the magic into the raw envelope (which the caller then parses).
Result<std::string> decompressObjectEnvelope(std::string_view stored);
// The same decoding into `buffer` (borrowed or grown as needed): for callers that only look at the raw envelope, or
// copy a part of it, before dropping it. The view points into the buffer.
Result<std::string_view> decompressObjectEnvelopeInto(std::string_view stored, objectScratchBuffer& buffer);

// A copy of bytes in a new string that is not zero-filled first and, when large, asks for huge pages.
std::string copyObjectBytes(std::string_view data);

// Follows the structure of one Zstandard frame while handing its bytes on unchanged, refusing what the stored form
// does not allow. The source holds the stored bytes after the magic.
class ZstdFrameReader final : public Reader {
 public:
  explicit ZstdFrameReader(BufferedReader& source) : source_(source) {}
  Result<size_t> Read(std::span<char> out) override;
  // Succeeds only when the whole frame has been handed on and the source has nothing after it.
  Status End();

  // Known once the frame header has been read: the window the frame asks its decoder for (for a single-segment frame,
  // its content size), and the declared content size (-1 when absent).
  bool HeaderRead() const { return headerParsed_; }
  uint64_t WindowSize() const { return windowSize_; }
  int64_t ContentSize() const { return contentSize_; }

 private:
  Status Next();
  Status ReadPending(size_t n);

  BufferedReader& source_;
  char pending_[14] = {};
  size_t pendingPos_ = 0;
  size_t pendingLen_ = 0;
  int64_t content_ = 0;
  bool started_ = false;
  bool last_ = false;
  bool checksum_ = false;
  bool done_ = false;
  bool headerParsed_ = false;
  bool failed_ = false;  // a frame or block header was refused: the reader cannot continue
  uint64_t windowSize_ = 0;
  int64_t contentSize_ = -1;
};

// A Zstandard decoding stream over stored bytes after the magic: a buffered reader, the frame reader, then the decoder
// (one thread, window bounded by MaximumPortableObjectEnvelopeBytes). Read returns decoded bytes.
class ObjectDecoder final : public Reader {
 public:
  ~ObjectDecoder() override;
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  Result<size_t> Read(std::span<char> out) override;
  // The frame reader's end check: the whole frame was consumed and nothing follows it.
  Status End();
  // The frame's declared content size, or -1 (known after the first Read).
  int64_t ContentSize() const;

 private:
  friend Result<std::unique_ptr<ObjectDecoder>> newObjectDecoder(Reader& source);
  struct Impl;
  explicit ObjectDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets up a decoding stream over `source` (the bytes after the magic). The source must outlive the decoder.
Result<std::unique_ptr<ObjectDecoder>> newObjectDecoder(Reader& source);

// Streaming validation of the compressed form; `in` is positioned at the magic and the payload limit is already
// clamped. Called by ValidateObjectEnvelopeStreamWithin.
Result<ObjectStreamResult> validateCompressedObjectStream(BufferedReader& in, Writer* sink, int64_t payloadLimit,
                                                          int64_t decodedSizeLimit);

// The outcome of comparing stored bytes with an expected object by content.
enum StoredObjectState : int64_t {
  storedObjectUnreadable = 0,  // reading the file failed
  storedObjectIntact = 1,      // it holds the expected object
  storedObjectCorrupt = 2,     // it decodes to something else or not at all
  storedObjectAbsent = 3,      // there is no file
};
struct StoredObjectInspection {
  StoredObjectState state = storedObjectUnreadable;
  std::optional<Error> error;  // why it is corrupt (decoding failure or "object content differs")
};
// Compares the decoded type and payload of stored bytes (either form) with the expected ones: intact, or corrupt with
// the decoding error or "object content differs". The store reads the file and reports absent/unreadable itself.
StoredObjectInspection InspectStoredBytes(std::string_view stored, std::string_view type, std::string_view payload);

}  // namespace quillomar::objects
