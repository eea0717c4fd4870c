#include "core/VersionControlLib/objects/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream_testing.h"

namespace quillomar::objects {
namespace compression_test {

using namespace std::string_literals;
using testing::ChunkReader;

struct FrameOptions {
  int level = 3;
  bool checksum = true;
  bool contentSize = true;
  int windowLog = 0;  // 0: the level's default
};

// A Zstandard frame of `content`, made here independently of the code under test.
std::string Frame(std::string_view content, FrameOptions o = {}) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, o.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, o.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, o.contentSize ? 1 : 0);
  if (o.windowLog != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, o.windowLog);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

// True when the error or any error it wraps mentions `text`.
bool Mentions(const Error& err, std::string_view text) {
  if (err.Message().find(text) != std::string::npos) return true;
  for (const Error& cause : err.Causes()) {
    if (Mentions(cause, text)) return true;
  }
  return false;
}

std::string Raw(std::string_view type, std::string_view payload) { return EncodeObjectEnvelope(type, payload)->bytes; }

std::string Compressed(std::string_view content, FrameOptions o = {}) {
  return std::string(objectCompressionMagic) + Frame(content, o);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Repetitive(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += "the same line again and again\n";
  out.resize(n);
  return out;
}

Result<ObjectStreamResult> Stream(std::string_view stored, std::string* sink = nullptr, size_t step = 1 << 20) {
  ChunkReader reader(stored, step);
  std::string discard;
  StringWriter writer(sink != nullptr ? *sink : discard);
  return ValidateObjectEnvelopeStreamWithin(&reader, &writer, MaximumPortableObjectBytes,
                                            MaximumPortableObjectEnvelopeBytes);
}

TEST(CompressionTest, AutoKeepsTheIdAndCompressesOnlyWhenShorter) {
  const std::string big = Repetitive(1 << 20);
  auto none = EncodeObjectEnvelopeWithCompression("blob", big, CompressionNone);
  auto autoForm = EncodeObjectEnvelopeWithCompression("blob", big, CompressionAuto);
  ASSERT_TRUE(none && autoForm);
  EXPECT_EQ(none->ID(), autoForm->ID());
  EXPECT_EQ(none->ID(), *ObjectDigest("blob", big));
  EXPECT_FALSE(none->Compressed());
  EXPECT_EQ(none->Bytes(), Raw("blob", big));
  EXPECT_EQ(none->Body().data(), big.data());  // the raw payload is not copied
  ASSERT_TRUE(autoForm->Compressed());
  EXPECT_EQ(autoForm->Header(), objectCompressionMagic);
  EXPECT_LT(autoForm->Size(), none->Size() / 10);
  // A caller that knows the id already gets the same stored form without a second hash.
  auto withID = EncodeObjectEnvelopeWithCompression("blob", big, CompressionAuto, none->ID());
  ASSERT_TRUE(withID);
  EXPECT_EQ(withID->ID(), none->ID());
  EXPECT_TRUE(withID->Bytes() == autoForm->Bytes());

  const std::string stored = autoForm->Bytes();
  // Written frames carry the content checksum and ask for a window of at most 8 MiB.
  BufferedReader source(std::string_view(stored).substr(18));
  ZstdFrameReader frame(source);
  char buf[64];
  ASSERT_TRUE(frame.Read(buf));
  ASSERT_TRUE(frame.HeaderRead());
  EXPECT_LE(frame.WindowSize(), uint64_t{1} << 23);
  EXPECT_NE(static_cast<unsigned char>(stored[22]) & 0x04, 0);

  auto decoded = DecodeObjectEnvelope(stored);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->type, "blob");
  EXPECT_EQ(decoded->payload, big);
  EXPECT_EQ(decoded->id, none->ID());

  // Small and incompressible envelopes stay raw.
  for (const std::string& payload : {std::string("0123456789"), RandomBytes(5000, 7)}) {
    auto small = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto);
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->Compressed());
    EXPECT_EQ(small->Bytes(), Raw("blob", payload));
  }
}

TEST(CompressionTest, AFormOfEqualLengthIsNotUsed) {
  // Zeros in front of random bytes: each added zero makes the raw envelope one byte longer and the frame (almost
  // always) no longer, so the difference walks through zero. The frames are computed here with the same settings.
  const std::string tail = RandomBytes(200, 11);
  bool sawEqual = false;
  bool sawShorter = false;
  for (size_t k = 0; k < 600 && !(sawEqual && sawShorter); ++k) {
    const std::string payload = std::string(k, '\0') + tail;
    const std::string raw = Raw("blob", payload);
    const int64_t compressedSize = 18 + static_cast<int64_t>(Frame(raw).size());
    const int64_t diff = compressedSize - static_cast<int64_t>(raw.size());
    if (diff != 0 && diff != -1) continue;
    auto got = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto);
    ASSERT_TRUE(got);
    if (diff == 0) {
      sawEqual = true;
      EXPECT_FALSE(got->Compressed()) << k;
      EXPECT_EQ(got->Bytes(), raw);
    } else {
      sawShorter = true;
      EXPECT_TRUE(got->Compressed()) << k;
      EXPECT_EQ(got->Size(), compressedSize);
    }
  }
  EXPECT_TRUE(sawEqual);
  EXPECT_TRUE(sawShorter);
}

TEST(CompressionTest, ShortEnvelopesAreNeverStoredLonger) {
  // Around these sizes the frame of a repeated letter is a little longer, then a little shorter, than the raw
  // envelope; the room the encoder gets must be exactly what a strictly shorter form allows, whatever memory the
  // allocator hands out for it.
  for (size_t n = 0; n <= 64; ++n) {
    const std::string payload(n, 'a');
    const std::string raw = Raw("blob", payload);
    auto got = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->Compressed(), 18 + Frame(raw).size() < raw.size()) << n;
    EXPECT_LE(got->Size(), static_cast<int64_t>(raw.size())) << n;
    if (!got->Compressed()) {
      EXPECT_EQ(got->Bytes(), raw) << n;
    }
  }
}

TEST(CompressionTest, RefusesBadChoicesAndOversizedPayloads) {
  struct Case {
    std::string_view type;
    size_t size;
    uint8_t compression;
    std::string want;
  };
  const Case cases[] = {
      {"blob", 3, 2, "unsupported object compression"},
      {"tag", 3, 2, "unsupported object compression"},
      {"blob", 3, 255, "unsupported object compression"},
      {"tag", 3, 1, "unsupported object type \"tag\""},
      {"blob", size_t{MaximumPortableObjectBytes} + 1, 0, "object exceeds portable size limit"},
      {"blob", size_t{MaximumPortableObjectBytes} + 1, 1, "object exceeds portable size limit"},
  };
  std::string payload(size_t{MaximumPortableObjectBytes} + 1, 'x');
  for (const auto& c : cases) {
    auto got = EncodeObjectEnvelopeWithCompression(c.type, std::string_view(payload).substr(0, c.size),
                                                   static_cast<ObjectCompression>(c.compression));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(Is(EncodeObjectEnvelopeWithCompression("blob", "x", static_cast<ObjectCompression>(2)).error(),
                 ErrUnsupportedObjectCompression()));
}

TEST(CompressionTest, ExactlyTheLargestPayloadRoundTrips) {
  std::string payload = Repetitive(size_t{MaximumPortableObjectBytes});
  auto stored = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_TRUE(stored->Compressed());
  const std::string bytes = stored->Bytes();
  auto whole = DecodeObjectEnvelope(bytes);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->id, stored->ID());
  EXPECT_TRUE(whole->payload == payload);
  auto streamed = Stream(bytes);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->id, stored->ID());
}

TEST(CompressionTest, SingleSegmentFrameOfTheLargestPayloadDecodes) {
  // Another writer may put the whole envelope in one segment: the frame then asks for a window as large as its
  // content, 64 MiB plus the header, which is not a power of two.
  const std::string payload = Repetitive(size_t{MaximumPortableObjectBytes});
  const std::string raw = Raw("blob", payload);
  const std::string stored = Compressed(raw, {.level = 1, .windowLog = 27});
  ASSERT_NE(static_cast<unsigned char>(stored[22]) & 0x20, 0) << "not a single-segment frame";
  auto whole = DecodeObjectEnvelope(stored);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->id, *ObjectDigest("blob", payload));
  auto streamed = Stream(stored);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->id, whole->id);
  EXPECT_EQ(streamed->decodedSize, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(*ObjectEnvelopeDecodedSize(stored), static_cast<int64_t>(raw.size()));
}

// Damaged or foreign frames: the whole-buffer and the streamed decoding refuse them alike.
TEST(CompressionTest, RefusesWhatIsNotExactlyOneFrame) {
  const std::string raw = Raw("blob", Repetitive(100000));
  const std::string good = Compressed(raw);
  ASSERT_TRUE(DecodeObjectEnvelope(good));
  const size_t descriptor = 18 + 4;
  // The first block header follows the frame header: the descriptor, the window byte unless the frame is a single
  // segment, and the content size field.
  const auto d = static_cast<unsigned char>(good[descriptor]);
  const bool singleSegment = (d & 0x20) != 0;
  const size_t contentBytes[4] = {singleSegment ? size_t{1} : size_t{0}, 2, 4, 8};
  const size_t firstBlock = descriptor + 1 + (singleSegment ? 0 : 1) + contentBytes[d >> 6];
  ASSERT_EQ(static_cast<unsigned char>(good[firstBlock]) & 0x06, 0x04) << "first block is not a compressed block";

  auto mutate = [&](auto&& change) {
    std::string s = good;
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {"trailing byte", good + "x"},
      {"trailing zero byte", good + "\0"s},
      {"second frame", good + Frame(raw)},
      {"skippable frame after it", good + "\x50\x2a\x4d\x18\x00\x00\x00\x00"s},
      {"skippable frame instead", std::string(objectCompressionMagic) + "\x50\x2a\x4d\x18\x00\x00\x00\x00"s},
      {"dictionary id flag", mutate([&](std::string& s) { s[descriptor] |= 0x01; })},
      {"dictionary id flag 2", mutate([&](std::string& s) { s[descriptor] |= 0x02; })},
      {"reserved bit", mutate([&](std::string& s) { s[descriptor] |= 0x08; })},
      {"frame magic", mutate([&](std::string& s) { s[18] ^= 0x01; })},
      {"reserved block type", mutate([&](std::string& s) { s[firstBlock] |= 0x06; })},
      {"cut in the checksum", good.substr(0, good.size() - 1)},
      {"cut in a block", good.substr(0, good.size() - 40)},
      {"cut in the frame header", good.substr(0, 21)},
      {"magic only", std::string(objectCompressionMagic)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeObjectEnvelope(c.stored);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Message(), "compressed object is not exactly one zstd frame");
    for (size_t step : {size_t{1}, size_t{1} << 20}) {
      std::string sink;
      auto streamed = Stream(c.stored, &sink, step);
      ASSERT_FALSE(streamed) << step;
      EXPECT_TRUE(Is(streamed.error(), ErrNotOneZstdFrame())) << streamed.error().Message();
    }
  }
  // Where the frame itself is refused before its content (or after it), the streamed message is the frame's own.
  for (std::string stored : {good + "x", good + Frame(raw), mutate([&](std::string& s) { s[descriptor] |= 0x01; })}) {
    EXPECT_EQ(Stream(stored).error().Message(), "compressed object is not exactly one zstd frame");
  }
}

TEST(CompressionTest, ChecksumsAndWindows) {
  const std::string raw = Raw("tree", Repetitive(50000));
  // A frame without a content checksum is accepted.
  const std::string noChecksum = Compressed(raw, {.checksum = false});
  EXPECT_EQ(static_cast<unsigned char>(noChecksum[22]) & 0x04, 0);
  ASSERT_TRUE(DecodeObjectEnvelope(noChecksum)) << DecodeObjectEnvelope(noChecksum).error().Message();
  ASSERT_TRUE(Stream(noChecksum));

  // A wrong checksum fails with the decoder's error.
  std::string badChecksum = Compressed(raw);
  badChecksum.back() ^= 0x01;
  auto whole = DecodeObjectEnvelope(badChecksum);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().Message().find("checksum"), std::string::npos) << whole.error().Message();
  auto streamed = Stream(badChecksum);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(Mentions(streamed.error(), "checksum")) << streamed.error().Message();

  // A frame that asks for a window above the decoder's bound is refused before decoding; the bound itself passes.
  std::string wide = Compressed(raw, {.contentSize = false});
  ASSERT_EQ(static_cast<unsigned char>(wide[22]) & 0x20, 0);  // has a window descriptor
  ASSERT_TRUE(DecodeObjectEnvelope(wide));
  wide[23] = static_cast<char>(17 << 3);  // 2^27
  auto tooWide = DecodeObjectEnvelope(wide);
  ASSERT_FALSE(tooWide);
  EXPECT_NE(tooWide.error().Message().find("exceeds the decoder memory limit"), std::string::npos)
      << tooWide.error().Message();
  EXPECT_FALSE(Stream(wide));
  wide[23] = static_cast<char>(16 << 3);  // 2^26: within the bound
  EXPECT_TRUE(DecodeObjectEnvelope(wide)) << DecodeObjectEnvelope(wide).error().Message();
}

TEST(CompressionTest, RefusesNestingAndOversizedForms) {
  const std::string inner = Compressed(Raw("blob", Repetitive(10000)));
  const std::string nested = Compressed(inner);
  EXPECT_EQ(DecodeObjectEnvelope(nested).error().Message(), "invalid compressed object size or nested encoding");
  EXPECT_EQ(Stream(nested).error().Message(), "nested object compression");

  // Decoded content one byte beyond the largest envelope.
  const std::string huge = Compressed(std::string(size_t{MaximumPortableObjectEnvelopeBytes} + 1, 'a'), {.level = 1});
  EXPECT_EQ(DecodeObjectEnvelope(huge).error().Message(), "invalid compressed object size or nested encoding");
  EXPECT_FALSE(Stream(huge));

  // Stored compressed bytes above the bound are refused before decoding.
  std::string oversized = std::string(objectCompressionMagic);
  oversized.resize(size_t{MaximumPortableObjectEnvelopeBytes} + 1, 'x');
  EXPECT_EQ(DecodeObjectEnvelope(oversized).error().Message(), "compressed object exceeds size limit");

  // The streamed compressed validation checks the magic itself.
  const std::string otherMagic = "quillomar-zstd-v2\0"s + Frame(Raw("blob", "abc"));
  BufferedReader notMagic(otherMagic);
  DiscardWriter sink;
  EXPECT_EQ(validateCompressedObjectStream(notMagic, &sink, 100, 1000).error().Message(), "invalid compression header");
  BufferedReader shortMagic("quillomar");
  EXPECT_EQ(validateCompressedObjectStream(shortMagic, &sink, 100, 1000).error().Message(),
            "invalid compression header");
}

TEST(CompressionTest, StreamingHandsOnExactlyTheStoredBytes) {
  const std::string payload = Repetitive(300000);
  auto stored = EncodeObjectEnvelopeWithCompression("manifest", payload, CompressionAuto);
  ASSERT_TRUE(stored && stored->Compressed());
  const std::string bytes = stored->Bytes();
  for (size_t step : {size_t{1}, size_t{777}, size_t{1} << 20}) {
    std::string sink;
    auto got = Stream(bytes, &sink, step);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->type, "manifest");
    EXPECT_EQ(got->id, stored->ID());
    EXPECT_EQ(got->storedSize, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(got->decodedSize, static_cast<int64_t>(Raw("manifest", payload).size()));
    EXPECT_TRUE(sink == bytes);
  }

  // The limits apply to the decoded envelope.
  ChunkReader reader(bytes);
  DiscardWriter discard;
  auto limited = ValidateObjectEnvelopeStreamWithin(&reader, &discard, MaximumPortableObjectBytes, 1000);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrObjectDecodedSizeExceedsLimit()));
  ChunkReader reader2(bytes);
  EXPECT_EQ(ValidateObjectEnvelopeStreamWithin(&reader2, &discard, 1000, int64_t{1} << 40).error().Message(),
            "invalid object length header");

  // Raw-envelope faults inside a well-formed frame are those of the raw form.
  EXPECT_EQ(Stream(Compressed("blob\0"s "03\0"s "abc")).error().Message(), "invalid object length header");
  EXPECT_EQ(DecodeObjectEnvelope(Compressed("blob\0"s "03\0"s "abc")).error().Message(), "invalid object envelope");
  EXPECT_EQ(Stream(Compressed("blob\0"s "3\0"s "abcd")).error().Message(), "object payload exceeds declared length");
  EXPECT_EQ(Stream(Compressed("blob\0"s "4\0"s "abc")).error().Message(), "truncated object payload");
}

TEST(CompressionTest, InspectsStoredBytesByContent) {
  const std::string payload = Repetitive(20000);
  const std::string compressed = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto)->Bytes();
  const std::string raw = Raw("blob", payload);
  ASSERT_TRUE(IsCompressedEnvelope(compressed));

  struct Case {
    std::string name;
    std::string stored;
    std::string_view type;
    std::string_view payload;
    StoredObjectState want;
    std::string error;
  };
  const Case cases[] = {
      {"compressed copy of the same object", compressed, "blob", payload, storedObjectIntact, ""},
      {"raw copy of the same object", raw, "blob", payload, storedObjectIntact, ""},
      {"other payload", compressed, "blob", std::string_view(payload).substr(1), storedObjectCorrupt,
       "object content differs"},
      {"other type", raw, "tree", payload, storedObjectCorrupt, "object content differs"},
      {"torn file", raw.substr(0, raw.size() / 2), "blob", payload, storedObjectCorrupt, "invalid object envelope"},
      {"torn compressed file", compressed.substr(0, compressed.size() / 2), "blob", payload, storedObjectCorrupt,
       "compressed object is not exactly one zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InspectStoredBytes(c.stored, c.type, c.payload);
    EXPECT_EQ(got.state, c.want);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error.has_value());
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Message(), c.error);
    }
  }
}

TEST(CompressionTest, FrameReaderHandsOnEveryByteUnchanged) {
  const std::string frame = Frame(Raw("blob", Repetitive(200000)));
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
    ChunkReader source(frame, step);
    BufferedReader buffered(source, 4096);
    ZstdFrameReader reader(buffered);
    std::string out;
    char buf[1000];
    for (;;) {
      auto n = reader.Read(std::span<char>(buf, 1 + (out.size() % 997)));
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_TRUE(out == frame);
    EXPECT_TRUE(reader.End());
  }
}

TEST(CompressionTest, FrameReaderEndFailsAfterAnyRefusal) {
  const std::string frame = Frame(Raw("blob", "abc"));
  for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, size_t{7}}) {  // checksum, block content, block header
    SCOPED_TRACE(cut);
    const std::string torn = frame.substr(0, frame.size() - cut);
    BufferedReader source(torn);
    ZstdFrameReader reader(source);
    char buf[256];
    Result<size_t> n = size_t{0};
    do {
      n = reader.Read(buf);
    } while (n && *n > 0);
    EXPECT_FALSE(n);
    EXPECT_EQ(reader.End().error().Message(), "compressed object is not exactly one zstd frame");
  }
}

}  // namespace compression_test
}  // namespace quillomar::objects
