#include "core/VersionControlLib/objects/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/VersionControlLib/objects/stream_testing.h"

namespace quillomar::objects {
namespace stream_test {

using testing::ChunkReader;

TEST(StreamTest, BufferedReaderPeeksReadsBytesAndPassesLargeReadsThrough) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ChunkReader source(data, 3000);
  BufferedReader in(source, 4096);

  auto head = in.Peek(5000);  // capped at the buffer size, filled across several source reads
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::string_view(data).substr(0, 4096));
  EXPECT_EQ(*in.ReadByte(), 'a');
  EXPECT_EQ(*in.ReadByte(), 'b');

  std::string out(2, '\0');
  ASSERT_EQ(*in.Read(out), 2u);
  EXPECT_EQ(out, "cd");
  // The rest of the buffer first, then a read larger than the buffer goes straight to the source.
  std::string rest(in.Buffered(), '\0');
  ASSERT_EQ(*ReadFull(in, rest), rest.size());
  const size_t callsBefore = source.Calls();
  std::string big(60000, '\0');
  ASSERT_EQ(*in.Read(big), 3000u);
  EXPECT_EQ(source.Calls(), callsBefore + 1);
  EXPECT_EQ(big.substr(0, 3000), data.substr(4096, 3000));

  // The end of the stream: a short peek, then -1 and 0.
  BufferedReader tail(std::string_view(data).substr(0, 3));
  EXPECT_EQ(*tail.Peek(18), "abc");
  char three[3];
  EXPECT_EQ(*ReadFull(tail, three), 3u);
  EXPECT_EQ(*tail.ReadByte(), -1);
  EXPECT_EQ(*tail.Read(three), 0u);
}

TEST(StreamTest, BufferedReaderKeepsBytesReadBeforeAFailure) {
  const Error boom("device gone");
  ChunkReader source("abcdef", 4, 4, boom);
  BufferedReader in(source, 64);
  auto peek = in.Peek(6);
  ASSERT_FALSE(peek);
  EXPECT_TRUE(Is(peek.error(), boom));
  char buf[8];
  ASSERT_EQ(*in.Read(buf), 4u);  // what arrived before the failure is still there
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  EXPECT_FALSE(in.Read(buf));
}

TEST(StreamTest, LimitedReaderEndsAtItsLimit) {
  ChunkReader source("abcdefgh");
  LimitedReader limited(source, 5);
  std::string out(8, '\0');
  ASSERT_EQ(*ReadFull(limited, out), 5u);
  EXPECT_EQ(out.substr(0, 5), "abcde");
  EXPECT_EQ(*limited.Read(out), 0u);
}

}  // namespace stream_test
}  // namespace quillomar::objects
