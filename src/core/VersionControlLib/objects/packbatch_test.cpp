#include "core/VersionControlLib/objects/packbatch.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack.h"
#include "core/VersionControlLib/objects/pack_testing.h"

namespace quillomar::objects {
namespace packbatch_test {

using pack_testing::BigEndian;

const std::string kAbcId = "846d1e4d8f70e6ecc54f27fd45248ce18f9e88240d11ef15d3c0f673f36695cc";
const std::string kAbcEnvelope("blob\0" "3\0abc", 10);

std::string Drain(Reader& r) {
  std::string out;
  char buf[7];  // small on purpose: frames are delivered across many reads
  for (;;) {
    auto got = r.Read(std::span<char>(buf, sizeof buf));
    EXPECT_TRUE(got) << got.error().Message();
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

// A source that fails after handing out its bytes.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    if (pos_ == data_.size()) return Fail(Error("disk on fire"));
    const size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(ObjectBatchFrames, TenByteEnvelopeFrame) {
  std::string buf = "keep";
  ASSERT_TRUE(AppendObjectBatchFrame(buf, kAbcId, kAbcEnvelope));
  ASSERT_EQ(buf.size(), 4u + 82u);
  EXPECT_EQ(buf.substr(4, 64), kAbcId);
  EXPECT_EQ(buf.substr(68, 8), std::string("\0\0\0\0\0\0\0\x0a", 8));
  EXPECT_EQ(buf.substr(76), kAbcEnvelope);
}

TEST(ObjectBatchFrames, AppendRefusesBadInput) {
  const struct {
    std::string name, id, envelope, message;
  } cases[] = {
      {"short id", kAbcId.substr(1), kAbcEnvelope, "invalid object batch hash"},
      {"non-hex id", kAbcId.substr(1) + "z", kAbcEnvelope, "invalid object batch hash"},
      {"empty envelope", kAbcId, "", "empty object batch envelope"},
  };
  for (const auto& c : cases) {
    std::string buf = "unchanged";
    Status st = AppendObjectBatchFrame(buf, c.id, c.envelope);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_EQ(buf, "unchanged") << c.name;
  }
}

TEST(ObjectBatchFrames, ReadsFramesBackToBack) {
  const std::string secondId(64, 'b');
  const std::string secondEnvelope(5000, 'q');  // larger than the reader's buffer
  std::string body;
  ASSERT_TRUE(AppendObjectBatchFrame(body, kAbcId, kAbcEnvelope));
  ASSERT_TRUE(AppendObjectBatchFrame(body, secondId, secondEnvelope));
  MemoryReader in(body);
  ObjectBatchReader reader(in);

  auto f = reader.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->id, kAbcId);
  EXPECT_EQ((*f)->length, 10u);
  EXPECT_EQ(Drain(*(*f)->envelope), kAbcEnvelope);

  f = reader.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->id, secondId);
  EXPECT_EQ((*f)->length, 5000u);
  EXPECT_EQ(Drain(*(*f)->envelope), secondEnvelope);

  f = reader.Next();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(*f);  // the normal end
}

TEST(ObjectBatchFrames, HeaderFailures) {
  std::string one;
  ASSERT_TRUE(AppendObjectBatchFrame(one, kAbcId, kAbcEnvelope));
  const struct {
    std::string name;
    std::string input;  // after one good frame
    std::string message;
  } cases[] = {
      {"stops 10 bytes into the second header", kAbcId.substr(0, 10),
       "truncated object batch frame header: unexpected EOF"},
      {"stops one byte short of a header", kAbcId + BigEndian(10, 7),
       "truncated object batch frame header: unexpected EOF"},
      {"length 67,109,121", kAbcId + BigEndian(67109121, 8),
       "invalid object batch envelope length 67109121"},
      {"length 0", kAbcId + BigEndian(0, 8) + "x", "invalid object batch envelope length 0"},
      {"length 2^64-1", kAbcId + BigEndian(~0ull, 8), "invalid object batch envelope length 18446744073709551615"},
      {"non-hex id", std::string(63, 'a') + "-" + BigEndian(10, 8) + kAbcEnvelope, "invalid object batch hash"},
  };
  for (const auto& c : cases) {
    const std::string input = one + c.input;
    MemoryReader in(input);
    ObjectBatchReader reader(in);
    auto f = reader.Next();
    ASSERT_TRUE(f && *f) << c.name;
    Drain(*(*f)->envelope);
    f = reader.Next();
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Message(), c.message) << c.name;
  }
}

TEST(ObjectBatchFrames, LargestLengthIsAcceptedAndFrameReaderIsStrict) {
  // Only the header: 67,109,120 passes, and the envelope bytes that never come are an unexpected end.
  const std::string input = kAbcId + BigEndian(67109120, 8) + "abc";
  MemoryReader in(input);
  ObjectBatchReader reader(in);
  auto f = reader.Next();
  ASSERT_TRUE(f && *f) << (f ? "" : f.error().Message());
  EXPECT_EQ((*f)->length, 67109120u);
  char buf[16];
  auto got = (*f)->envelope->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  got = (*f)->envelope->Read(std::span<char>(buf, sizeof buf));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF()));
}

TEST(ObjectBatchFrames, NextBeforeTheFrameIsDrained) {
  std::string body;
  ASSERT_TRUE(AppendObjectBatchFrame(body, kAbcId, kAbcEnvelope));
  ASSERT_TRUE(AppendObjectBatchFrame(body, std::string(64, 'c'), "xyz"));
  MemoryReader in(body);
  ObjectBatchReader reader(in);
  auto f = reader.Next();
  ASSERT_TRUE(f && *f);
  char buf[4];
  ASSERT_TRUE((*f)->envelope->Read(std::span<char>(buf, sizeof buf)));
  auto early = reader.Next();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "object batch frame was not fully read");
  EXPECT_EQ(Drain(*(*f)->envelope), kAbcEnvelope.substr(4));
  f = reader.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->id, std::string(64, 'c'));
  EXPECT_EQ(Drain(*(*f)->envelope), "xyz");
}

TEST(ObjectBatchFrames, SourceFailures) {
  std::string one;
  ASSERT_TRUE(AppendObjectBatchFrame(one, kAbcId, kAbcEnvelope));
  {
    // Fails inside the header of the second frame.
    FailingReader in(one + kAbcId.substr(0, 5));
    ObjectBatchReader reader(in);
    auto f = reader.Next();
    ASSERT_TRUE(f && *f);
    Drain(*(*f)->envelope);
    f = reader.Next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "truncated object batch frame header: disk on fire");
  }
  {
    // Fails inside an envelope: the frame reader passes the failure on.
    FailingReader in(one.substr(0, 75));
    ObjectBatchReader reader(in);
    auto f = reader.Next();
    ASSERT_TRUE(f && *f);
    char buf[16];
    Result<size_t> got = size_t{0};
    std::string seen;
    while ((got = (*f)->envelope->Read(std::span<char>(buf, sizeof buf))) && *got > 0) seen.append(buf, *got);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "disk on fire");
    EXPECT_EQ(seen, kAbcEnvelope.substr(0, 3));
  }
}

TEST(ObjectBatchFrames, WalksAPackBody) {
  // The same frames a pack holds: the reader walks a pack body without its index.
  const pack_testing::BuiltPack b = pack_testing::BuildPack({pack_testing::ObjectFrame("blob", "one"),
                                                             pack_testing::ObjectFrame("manifest", "{}"),
                                                             pack_testing::ObjectFrame("changes", "[]")});
  MemoryReader in(b.pack);
  auto reader = NewObjectBatchReader(in);
  size_t i = 0;
  for (;;) {
    auto f = reader->Next();
    ASSERT_TRUE(f) << f.error().Message();
    if (!*f) break;
    ASSERT_LT(i, b.frames.size());
    EXPECT_EQ((*f)->id, b.frames[i].id);
    EXPECT_EQ(Drain(*(*f)->envelope), b.frames[i].stored);
    ++i;
  }
  EXPECT_EQ(i, b.frames.size());
}

}  // namespace packbatch_test
}  // namespace quillomar::objects
