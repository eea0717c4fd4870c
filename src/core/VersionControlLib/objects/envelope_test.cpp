#include "core/VersionControlLib/objects/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/stream_testing.h"
#include "core/base/sha256.h"

namespace quillomar::objects {
namespace envelope_test {

using namespace std::string_literals;
using testing::ChunkReader;
using testing::FailingWriter;

constexpr char kAbcID[] = "846d1e4d8f70e6ecc54f27fd45248ce18f9e88240d11ef15d3c0f673f36695cc";

// Streams `data` through the validator with generous limits and the given read size.
Result<ObjectStreamResult> Stream(std::string_view data, std::string* sink = nullptr, size_t step = 1 << 20,
                                  int64_t payloadLimit = MaximumPortableObjectBytes,
                                  int64_t decodedLimit = MaximumPortableObjectEnvelopeBytes) {
  ChunkReader reader(data, step);
  std::string discard;
  StringWriter writer(sink != nullptr ? *sink : discard);
  return ValidateObjectEnvelopeStreamWithin(&reader, &writer, payloadLimit, decodedLimit);
}

TEST(EnvelopeTest, EncodesKnownBlobs) {
  auto abc = EncodeObjectEnvelope("blob", "abc");
  ASSERT_TRUE(abc) << abc.error().Message();
  EXPECT_EQ(abc->bytes, "blob\0"s "3\0"s "abc");
  EXPECT_EQ(abc->bytes.size(), 10u);
  EXPECT_EQ(abc->id, kAbcID);
  EXPECT_EQ(*ObjectDigest("blob", "abc"), kAbcID);
  EXPECT_EQ(objectDigest("blob", "abc"), kAbcID);

  auto empty = EncodeObjectEnvelope("blob", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "blob\0"s "0\0"s);
  EXPECT_EQ(empty->id, Sha256Hex("blob\0"s "0\0"s));

  // Every type word, and the digest equals the hash of the envelope bytes.
  for (std::string_view type : {"blob", "tree", "index", "commit", "record", "changes", "manifest"}) {
    auto enc = EncodeObjectEnvelope(type, "{}");
    ASSERT_TRUE(enc) << type;
    EXPECT_EQ(enc->id, Sha256Hex(enc->bytes));
    EXPECT_EQ(*ObjectDigest(type, "{}"), enc->id);
  }
  for (std::string_view type : {"Blob", "blob ", "", "tag", "quillomar-zstd-v1"}) {
    EXPECT_EQ(EncodeObjectEnvelope(type, "x").error().Message(), Format("unsupported object type %q", type));
    EXPECT_EQ(ObjectDigest(type, "x").error().Message(), Format("unsupported object type %q", type));
  }
}

TEST(EnvelopeTest, ParsesObjectLengthsCanonically) {
  struct Case {
    std::string_view text;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0},   {"3", 3},   {"10", 10}, {"67108864", 67108864}, {"9223372036854775807", INT64_MAX},
      {"", -1},   {"03", -1}, {"+3", -1}, {"-0", -1},             {"00", -1},
      {" 3", -1}, {"3 ", -1}, {"3a", -1}, {"9223372036854775808", -1}, {"18446744073709551616", -1},
  };
  for (const auto& c : cases) {
    auto got = parseObjectLength(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got) << Quote(c.text);
    } else {
      ASSERT_TRUE(got) << Quote(c.text);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(EnvelopeTest, ValidObjectIDAcceptsEitherCase) {
  const std::string lower = kAbcID;
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ValidObjectID(lower));
  EXPECT_TRUE(ValidObjectID(upper));
  EXPECT_FALSE(ValidObjectID(lower.substr(1)));
  EXPECT_FALSE(ValidObjectID(lower + "0"));
  EXPECT_FALSE(ValidObjectID("g" + lower.substr(1)));
  EXPECT_FALSE(ValidObjectID(""));
}

// One table for both decoders: the whole-buffer error and the streaming error of each malformed envelope.
TEST(EnvelopeTest, WholeAndStreamedDecodingRefuseMalformedEnvelopes) {
  const std::string type128(128, 'a');
  const std::string type127(127, 'a');
  struct Case {
    std::string name;
    std::string data;
    std::string whole;
    std::string streamed;
  };
  const Case cases[] = {
      {"leading zero", "blob\0"s "03\0"s "abc", "invalid object envelope", "invalid object length header"},
      {"plus sign", "blob\0"s "+3\0"s "abc", "invalid object envelope", "invalid object length header"},
      {"negative zero", "blob\0"s "-0\0"s, "invalid object envelope", "invalid object length header"},
      {"empty length", "blob\0"s "\0"s, "invalid object envelope", "invalid object length header"},
      {"one byte more", "blob\0"s "3\0"s "abcd", "invalid object envelope", "object payload exceeds declared length"},
      {"one byte less", "blob\0"s "3\0"s "ab", "invalid object envelope", "truncated object payload"},
      {"unknown type", "blobs\0"s "3\0"s "abc", "invalid object envelope", "unsupported object type \"blobs\""},
      {"empty type", "\0"s "3\0"s "abc", "invalid object header", "invalid object type header"},
      {"no separator", "blob", "invalid object header", "invalid object type header"},
      {"empty input", "", "invalid object header", "invalid object type header"},
      {"no length separator", "blob\0"s "3", "invalid object length header", "invalid object length header"},
      {"type field of 128 bytes", type128 + "\0"s "3\0"s "abc", "invalid object envelope",
       "invalid object type header"},
      {"type field of 127 bytes and its 0x00", type127 + "\0"s "3\0"s "abc", "invalid object envelope",
       "unsupported object type \"" + type127 + "\""},
      {"length field of 128 bytes", "blob\0"s + std::string(128, '1'), "invalid object length header",
       "invalid object length header"},
      {"17 magic bytes then another byte", "quillomar-zstd-v1X\0"s "3\0"s "abc", "invalid object envelope",
       "unsupported object type \"quillomar-zstd-v1X\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeObjectEnvelope(c.data);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Message(), c.whole);
    for (size_t step : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      auto streamed = Stream(c.data, nullptr, step);
      ASSERT_FALSE(streamed) << step;
      EXPECT_EQ(streamed.error().Message(), c.streamed) << step;
    }
  }
}

TEST(EnvelopeTest, WholeAndStreamedDecodingAgreeOnValidEnvelopes) {
  const std::string big(300000, 'q');
  const std::string magicInside = "\0\0quillomar-zstd-v1\0"s;
  for (auto [type, payload] : {std::pair<std::string_view, std::string_view>{"blob", "abc"},
                               {"blob", ""},
                               {"commit", "{\"a\":1}"},
                               {"manifest", big},
                               {"blob", magicInside}}) {
    auto enc = EncodeObjectEnvelope(type, payload);
    ASSERT_TRUE(enc);
    auto whole = DecodeObjectEnvelope(enc->bytes);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole->type, type);
    EXPECT_EQ(whole->payload, payload);
    EXPECT_EQ(whole->id, enc->id);
    for (size_t step : {size_t{1}, size_t{4095}, size_t{1} << 20}) {
      if (step == 1 && payload.size() > 1000) continue;
      std::string sink;
      auto streamed = Stream(enc->bytes, &sink, step);
      ASSERT_TRUE(streamed) << streamed.error().Message();
      EXPECT_EQ(streamed->type, type);
      EXPECT_EQ(streamed->id, enc->id);
      EXPECT_EQ(streamed->storedSize, static_cast<int64_t>(enc->bytes.size()));
      EXPECT_EQ(streamed->decodedSize, static_cast<int64_t>(enc->bytes.size()));
      EXPECT_EQ(sink, enc->bytes);  // the sink receives exactly the stored bytes
    }
  }
}

TEST(EnvelopeTest, StreamingLimits) {
  const std::string abc = "blob\0"s "3\0"s "abc";
  // Arguments that make no stream.
  DiscardWriter discard;
  ChunkReader reader(abc);
  EXPECT_EQ(ValidateObjectEnvelopeStreamWithin(nullptr, &discard, 10, 100).error().Message(), "invalid object stream");
  EXPECT_EQ(ValidateObjectEnvelopeStreamWithin(&reader, nullptr, 10, 100).error().Message(), "invalid object stream");
  EXPECT_EQ(ValidateObjectEnvelopeStreamWithin(&reader, &discard, 0, 100).error().Message(), "invalid object stream");
  EXPECT_EQ(ValidateObjectEnvelopeStreamWithin(&reader, &discard, -1, 100).error().Message(), "invalid object stream");

  // The payload limit: 3 passes, 2 does not.
  EXPECT_TRUE(Stream(abc, nullptr, 64, 3));
  EXPECT_EQ(Stream(abc, nullptr, 64, 2).error().Message(), "invalid object length header");

  // The decoded-size limit bounds the whole envelope (10 bytes), and is a fixed value callers test for.
  EXPECT_TRUE(Stream(abc, nullptr, 64, 100, 10));
  auto over = Stream(abc, nullptr, 64, 100, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrObjectDecodedSizeExceedsLimit()));
  EXPECT_EQ(over.error().Message(), "object decoded size exceeds limit");

  // A payload limit of 100 GiB is lowered to 64 MiB: a header declaring one byte more is refused before any payload
  // is read, while exactly 64 MiB passes the header checks (and then finds the payload missing).
  const int64_t hundredGiB = int64_t{100} << 30;
  const std::string overLimit = "blob\0"s "67108865\0"s;
  EXPECT_EQ(Stream(overLimit, nullptr, 64, hundredGiB, hundredGiB).error().Message(), "invalid object length header");
  const std::string atLimit = "blob\0"s "67108864\0"s "x";
  EXPECT_EQ(Stream(atLimit, nullptr, 64, hundredGiB, hundredGiB).error().Message(), "truncated object payload");
}

TEST(EnvelopeTest, StreamingReportsReadAndWriteFailures) {
  const std::string abc = "blob\0"s "3\0"s "abc";
  const Error boom("disk on fire");
  std::string discard;
  StringWriter sink(discard);

  struct Case {
    std::string name;
    size_t failAfter;
    std::string want;
  };
  const Case cases[] = {
      {"in the type field", 2, "invalid object type header"},
      {"in the length field", 6, "invalid object length header"},
      {"in the payload", 8, "truncated object payload"},
      {"after the payload", 10, "invalid object stream after its payload: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A read size of 1 keeps the buffered reader from meeting the failure before the byte it belongs to.
    ChunkReader reader(abc, 1, c.failAfter, boom);
    auto got = ValidateObjectEnvelopeStreamWithin(&reader, &sink, 100, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(Is(got.error(), boom));  // the cause stays testable
  }
  {
    ChunkReader reader(abc, 1, 8, boom);
    auto got = ValidateObjectEnvelopeStreamWithin(&reader, &sink, 100, 100);
    EXPECT_TRUE(Is(got.error(), ErrTruncatedObjectPayload()));
  }

  // A sink that fails on the header returns its own failure; one that fails on the payload truncates it.
  for (size_t failAfter : {size_t{3}, size_t{8}}) {
    ChunkReader reader(abc);
    FailingWriter writer(failAfter, boom);
    auto got = ValidateObjectEnvelopeStreamWithin(&reader, &writer, 100, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), failAfter == 3 ? "disk on fire" : "truncated object payload");
    EXPECT_TRUE(Is(got.error(), boom));
  }
}

TEST(EnvelopeTest, HeaderReadingConsumesExactlyTheHeader) {
  const std::string data = "commit\0"s "5\0"s "hello" "rest";
  BufferedReader in(data);
  auto header = readObjectEnvelopeHeader(in);
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->typeField, "commit\0"s);
  EXPECT_EQ(header->lengthField, "5\0"s);
  EXPECT_EQ(header->Type(), "commit");
  EXPECT_EQ(header->envelopeLength, 7 + 2 + 5);
  EXPECT_EQ(header->PayloadLength(), 5);
  char next[5];
  ASSERT_EQ(*ReadFull(in, next), 5u);
  EXPECT_EQ(std::string_view(next, 5), "hello");

  // The type is checked only after both fields are read.
  const std::string tag = "tag\0"s "03\0"s;
  BufferedReader bad(tag);
  EXPECT_EQ(readObjectEnvelopeHeader(bad).error().Message(), "unsupported object type \"tag\"");
  // A huge canonical length is refused rather than overflowing the envelope length.
  const std::string hugeLength = "blob\0"s "9223372036854775807\0"s;
  BufferedReader huge(hugeLength);
  EXPECT_EQ(readObjectEnvelopeHeader(huge).error().Message(), "invalid object length header");
}

TEST(EnvelopeTest, DecodedSizeReadsOnlyTheHeader) {
  // Letters at random: compressible, but into many blocks, so that a cut near the end leaves the first ones whole.
  std::string payload(600000, 'a');
  uint32_t state = 1;
  for (char& c : payload) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 16);
  }
  auto raw = EncodeObjectEnvelope("blob", payload);
  ASSERT_TRUE(raw);
  auto compressed = EncodeObjectEnvelopeWithCompression("blob", payload, CompressionAuto);
  ASSERT_TRUE(compressed);
  ASSERT_TRUE(compressed->Compressed());
  const std::string stored = compressed->Bytes();
  const int64_t want = static_cast<int64_t>(raw->bytes.size());

  EXPECT_EQ(*ObjectEnvelopeDecodedSize(raw->bytes), want);
  EXPECT_EQ(*ObjectEnvelopeDecodedSize(stored), want);
  // The payload is not read: cut-off envelopes of both forms still report the declared size.
  EXPECT_EQ(*ObjectEnvelopeDecodedSize(raw->bytes.substr(0, 20)), want);
  ASSERT_FALSE(DecodeObjectEnvelope(stored.substr(0, stored.size() / 2)));
  EXPECT_EQ(*ObjectEnvelopeDecodedSize(stored.substr(0, stored.size() / 2)), want);

  EXPECT_EQ(ObjectEnvelopeDecodedSize("blob\0"s "03\0"s).error().Message(), "invalid object length header");
  EXPECT_EQ(ObjectEnvelopeDecodedSize("").error().Message(), "invalid object type header");
  std::string badFrame = stored;
  badFrame[18] ^= 1;  // frame magic
  EXPECT_EQ(ObjectEnvelopeDecodedSize(badFrame).error().Message(), "invalid object type header");
  EXPECT_TRUE(Is(ObjectEnvelopeDecodedSize(badFrame).error(), ErrNotOneZstdFrame()));
}

TEST(EnvelopeTest, BufferedReaderPassedInIsUsedAsItIs) {
  const std::string data = "blob\0"s "3\0"s "abc";
  ChunkReader source(data, 2);
  BufferedReader buffered(source, 8192);
  DiscardWriter sink;
  auto got = ValidateObjectEnvelopeStreamWithin(&buffered, &sink, 100, 100);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->id, kAbcID);
}

}  // namespace envelope_test
}  // namespace quillomar::objects
