// Object envelopes from outside: whole-buffer and streamed decoding must accept and refuse the same inputs and agree
// on what they accept; the Zstandard frame reader must hand on exactly the bytes it reads and accept only what a
// Zstandard decoder also sees as one frame.
//
// The first input byte picks how the rest is used: as stored bytes (0), as the content of a fresh frame (1), or as the
// content of a fresh frame with one byte changed (2). The last two reach the compressed form without the fuzzer having
// to find a valid frame on its own.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"

namespace envelope_fuzz {

using namespace quillomar;
using namespace quillomar::objects;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "envelope fuzz: %s\n", what);
    std::abort();
  }
}

// Hands out its bytes `step` at a time, so that every buffer boundary gets exercised.
class StepReader final : public Reader {
 public:
  StepReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min({out.size(), step_, data_.size()});
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

std::string Compress(std::string_view content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
  Check(!ZSTD_isError(n), "test frame could not be made");
  frame.resize(n);
  return frame;
}

void WholeAndStreamedAgree(std::string_view stored, size_t step) {
  auto whole = DecodeObjectEnvelope(stored);
  std::string sink;
  StringWriter writer(sink);
  StepReader reader(stored, step);
  auto streamed =
      ValidateObjectEnvelopeStreamWithin(&reader, &writer, MaximumPortableObjectBytes, MaximumPortableObjectEnvelopeBytes);

  if (!whole) {
    Check(!streamed, "streamed decoding accepted what whole decoding refused");
    return;
  }
  // Whole decoding bounds only the decoded envelope; streaming also bounds the payload.
  if (whole->payload.size() > static_cast<size_t>(MaximumPortableObjectBytes)) {
    Check(!streamed, "streamed decoding accepted a payload above the limit");
    return;
  }
  Check(streamed.has_value(), "streamed decoding refused what whole decoding accepted");
  Check(streamed->type == whole->type, "type differs");
  Check(streamed->id == whole->id, "id differs");
  Check(streamed->id == objectDigest(whole->type, whole->payload), "id is not the digest of type and payload");
  Check(sink == stored, "sink did not receive exactly the stored bytes");
  Check(streamed->storedSize == static_cast<int64_t>(stored.size()), "stored size differs");
  const int64_t rawSize = static_cast<int64_t>(ObjectHeader(whole->type, whole->payload.size()).size() +
                                               whole->payload.size());
  Check(streamed->decodedSize == rawSize, "decoded size differs");
  auto declared = ObjectEnvelopeDecodedSize(stored);
  Check(declared.has_value() && *declared == rawSize, "header-only decoded size differs");
}

void FrameReaderIsFaithful(std::string_view frame, size_t step) {
  StepReader source(frame, step);
  BufferedReader buffered(source, 4096);
  ZstdFrameReader reader(buffered);
  std::string out;
  char buf[997];
  for (;;) {
    auto n = reader.Read(std::span<char>(buf, 1 + out.size() % sizeof buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  Check(out.size() <= frame.size() && frame.substr(0, out.size()) == out, "frame reader changed bytes");
  if (reader.End()) {
    Check(out == frame, "frame reader accepted without handing on every byte");
    // When the library can size the frame, it must be the whole input: one frame, nothing after it.
    const size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (!ZSTD_isError(size)) Check(size == frame.size(), "library sees a different frame length");
  }
}

}  // namespace envelope_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envelope_fuzz;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t step = 1 + data[0] / 4 % 7 * 611;  // 1, 612, 1223, ...
  std::string stored;
  switch (data[0] % 3) {
    case 0:
      stored.assign(rest);
      break;
    case 1:
      stored = std::string(objectCompressionMagic) + Compress(rest);
      break;
    default:
      stored = std::string(objectCompressionMagic) + Compress(rest.size() > 2 ? rest.substr(2) : rest);
      if (rest.size() > 2) stored[static_cast<unsigned char>(rest[0]) % stored.size()] ^= rest[1];
      break;
  }
  WholeAndStreamedAgree(stored, step);
  if (IsCompressedEnvelope(stored)) {
    FrameReaderIsFaithful(std::string_view(stored).substr(objectCompressionMagic.size()), step);
  } else {
    FrameReaderIsFaithful(stored, step);
  }
  return 0;
}
