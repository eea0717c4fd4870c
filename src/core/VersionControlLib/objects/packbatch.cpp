#include "core/VersionControlLib/objects/packbatch.h"

#include <algorithm>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack.h"

namespace quillomar::objects {

Status AppendObjectBatchFrame(std::string& buffer, std::string_view id, std::string_view envelope) {
  if (!ValidObjectID(id)) return Failf("invalid object batch hash");
  if (envelope.empty()) return Failf("empty object batch envelope");
  char length[8];
  uint64_t l = envelope.size();
  for (int i = 7; i >= 0; --i, l >>= 8) length[i] = static_cast<char>(l & 0xff);
  buffer.reserve(buffer.size() + ObjectBatchFrameHeaderSize + envelope.size());
  buffer.append(id);
  buffer.append(length, sizeof length);
  buffer.append(envelope);
  return Ok();
}

Result<size_t> strictFrameReader::Read(std::span<char> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
  auto got = input_.Read(out.first(want));
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(ErrUnexpectedEOF());
  remaining_ -= *got;
  return *got;
}

Result<std::optional<ObjectBatchFrame>> ObjectBatchReader::Next() {
  if (frame_ && frame_->Remaining() > 0) return Failf("object batch frame was not fully read");
  char header[ObjectBatchFrameHeaderSize];
  auto got = ReadFull(in_, std::span<char>(header, sizeof header));
  if (!got) return Failf("truncated object batch frame header: %w", got.error());
  if (*got == 0) {
    frame_.reset();
    return std::optional<ObjectBatchFrame>();
  }
  if (*got < sizeof header) return Failf("truncated object batch frame header: %w", ErrUnexpectedEOF());
  const std::string_view id(header, 64);
  if (!ValidObjectID(id)) return Failf("invalid object batch hash");
  uint64_t length = 0;
  for (size_t i = 64; i < sizeof header; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
  if (length == 0 || length > static_cast<uint64_t>(MaximumPortableObjectEnvelopeBytes)) {
    return Failf("invalid object batch envelope length %d", length);
  }
  frame_.emplace(in_, length);
  return std::optional<ObjectBatchFrame>(ObjectBatchFrame{std::string(id), length, &*frame_});
}

std::unique_ptr<ObjectBatchReader> NewObjectBatchReader(Reader& input) {
  return std::make_unique<ObjectBatchReader>(input);
}

}  // namespace quillomar::objects
