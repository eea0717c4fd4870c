// Object batch frames: the unit in which pack files hold objects, written and read without an index.
//
//   frame = object id as 64 ASCII hex characters, L as 8 bytes big-endian, L stored envelope bytes (1 <= L <= 67,109,120)
//
// The pack writer appends frames to a buffer; ObjectBatchReader walks a pack body (or any stream of frames) frame by
// frame and hands out each envelope as a reader of exactly L bytes, never holding an envelope in memory itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/stream.h"
#include "core/base/result.h"

namespace quillomar::objects {

// Appends one frame to `buffer`. Failures ("invalid object batch hash" for an id that is not 64 hex digits, "empty
// object batch envelope") leave the buffer unchanged. The upper bound of L is not checked: stored objects stay within it.
Status AppendObjectBatchFrame(std::string& buffer, std::string_view id, std::string_view envelope);

// Delivers exactly the L envelope bytes of one frame: the normal end after them, and "unexpected EOF" when the input
// ends before all of them have come.
class strictFrameReader final : public Reader {
 public:
  strictFrameReader(Reader& input, uint64_t length) : input_(input), remaining_(length) {}
  Result<size_t> Read(std::span<char> out) override;
  // Bytes of the frame not yet delivered.
  uint64_t Remaining() const { return remaining_; }

 private:
  Reader& input_;
  uint64_t remaining_;
};

struct ObjectBatchFrame {
  std::string id;
  uint64_t length = 0;
  // The frame's envelope bytes; valid until the next call of Next. Drain it before asking for the next frame.
  Reader* envelope = nullptr;
};

class ObjectBatchReader {
 public:
  // Reads `input` through a 4096-byte buffer; the input must outlive the reader.
  explicit ObjectBatchReader(Reader& input) : in_(input, kBufferSize) {}
  ObjectBatchReader(const ObjectBatchReader&) = delete;
  ObjectBatchReader& operator=(const ObjectBatchReader&) = delete;

  // The next frame, or nothing at the normal end of the batch (the input ends exactly between frames).
  // Failures: "object batch frame was not fully read", "truncated object batch frame header: %w",
  // "invalid object batch hash", "invalid object batch envelope length %d".
  Result<std::optional<ObjectBatchFrame>> Next();

 private:
  static constexpr size_t kBufferSize = 4096;
  BufferedReader in_;
  std::optional<strictFrameReader> frame_;
};

std::unique_ptr<ObjectBatchReader> NewObjectBatchReader(Reader& input);

}  // namespace quillomar::objects
