// Content-defined chunking: where a file's bytes are cut into the chunks that the history stores as blobs.
//
// A cut depends only on the 64 bytes before it, so every device cuts equal content at equal places and an edit moves
// only the cuts near it. The test is a Rabin fingerprint: the 64-byte window read as a polynomial over GF(2) of degree
// below 512 (the first byte's most significant bit the highest coefficient), reduced modulo an irreducible polynomial
// of degree 53. A chunk ends after its n-th byte when n has reached the minimum size and the low 20 bits of the
// fingerprint of its bytes n-63..n are all zero, or when n reaches the maximum size. Only the chunk's own bytes enter
// the test, so the state starts afresh in every chunk; the content's last chunk may be short, and empty content has
// no chunks.
//
// The chunker runs over every byte a Save stores, so it is built for speed: the fingerprint rolls one byte at a time
// through two 256-entry tables computed once per process, over four stretches of the content at once (a fingerprint
// depends only on its window, so the stretches need not wait for each other); the first minimum-minus-64 bytes of a
// chunk are not fingerprinted at all (no cut can fall there and no window reaches back that far); the source is read
// in large pieces straight into one output buffer, and a chunk is handed out as a view of that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/VersionControlLib/objects/stream.h"
#include "core/base/result.h"

namespace quillomar::chunking {

// The fixed constants of the cutting rule. Changing any of them changes every chunk and manifest identity.
inline constexpr uint64_t chunkPolynomial = 0x3DA3358B4DC173;  // irreducible, degree 53
inline constexpr int chunkPolynomialDegree = 53;
inline constexpr size_t chunkWindowBytes = 64;
inline constexpr size_t minimumChunkBytes = 524288;   // 512 KiB
inline constexpr size_t maximumChunkBytes = 8388608;  // 8 MiB
inline constexpr uint64_t chunkSplitMask = 0xFFFFF;   // low 20 bits

// The sizes and the mask of a chunker. The system always uses the fixed constants; tests use small ones to see many
// cuts. The minimum must be at least the window (so that a window never reaches before its chunk) and at most the
// maximum.
struct chunkerParams {
  size_t minSize = minimumChunkBytes;
  size_t maxSize = maximumChunkBytes;
  uint64_t mask = chunkSplitMask;
};

// The fingerprint of a window of any length (the rule uses exactly 64 bytes), through the chunker's tables: the
// remainder of the window's polynomial modulo the chunk polynomial.
uint64_t rabinFingerprint(std::string_view window);

// Cuts one content after another into chunks. Construct once and Reset for each content: the output buffer (the
// maximum chunk size) is allocated by the first Reset and kept.
class Chunker {
 public:
  Chunker() = default;
  explicit Chunker(const chunkerParams& params) : params_(params) {}
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // Ready to cut the content of `source` from its current position. The source must outlive the chunking.
  void Reset(objects::Reader* source);

  // The next chunk as a view of the output buffer, valid until the next call of Next or Reset; an empty view at the
  // end of the content. A read failure of the source is returned, and so is every later call until a Reset.
  Result<std::string_view> Next();

  // Whether Reset has allocated the output buffer.
  bool HasBuffer() const { return buffer_ != nullptr; }
  const chunkerParams& Params() const { return params_; }

 private:
  // Fingerprints the bytes not yet looked at; the length of the chunk when a cut falls among them, else 0.
  size_t scan();

  chunkerParams params_;
  std::unique_ptr<uint8_t[]> buffer_;
  objects::Reader* source_ = nullptr;
  size_t filled_ = 0;   // bytes in the buffer: the current chunk and what was read past it
  size_t cut_ = 0;      // length of the chunk last handed out (still at the front of the buffer)
  size_t scanned_ = 0;  // bytes of the current chunk already fingerprinted or skipped
  uint64_t state_ = 0;  // the rolling fingerprint, shifted to the top of the word
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace quillomar::chunking
