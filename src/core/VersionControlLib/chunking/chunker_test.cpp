#include "core/VersionControlLib/chunking/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quillomar::chunking {
namespace chunker_test {

// ---------------------------------------------------------------------------------------------------------------
// The reference: the cutting rule read literally, one bit at a time, with no tables and no rolling.
// ---------------------------------------------------------------------------------------------------------------

// The remainder of the window's polynomial (first byte's top bit highest) modulo the chunk polynomial, by long
// division: bring the next byte down, then clear the coefficients of degree 60 to 53, highest first, by subtracting
// (XOR) P times the matching power of x.
uint64_t referenceFingerprint(std::string_view window) {
  uint64_t r = 0;
  for (unsigned char byte : window) {
    r = (r << 8) | byte;
    for (int degree = chunkPolynomialDegree + 7; degree >= chunkPolynomialDegree; --degree) {
      if ((r >> degree) & 1u) r ^= chunkPolynomial << (degree - chunkPolynomialDegree);
    }
  }
  return r;
}

// The chunk lengths of `data`: every chunk restarts at its first byte; from n = min on, the window is the chunk's
// bytes n-63..n; a cut when its fingerprint's masked bits are zero or n reaches max; the rest is the last chunk.
std::vector<size_t> referenceCuts(std::string_view data, const chunkerParams& p) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start < data.size()) {
    const size_t remaining = data.size() - start;
    size_t length = remaining;
    for (size_t n = p.minSize; n <= std::min(p.maxSize, remaining); ++n) {
      if (n == p.maxSize ||
          (referenceFingerprint(data.substr(start + n - chunkWindowBytes, chunkWindowBytes)) & p.mask) == 0) {
        length = n;
        break;
      }
    }
    out.push_back(length);
    start += length;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Sources that deliver the same bytes in different pieces.
// ---------------------------------------------------------------------------------------------------------------

// Hands out at most the sizes of a repeating pattern per read (0 in the pattern means "as much as asked").
class PiecewiseReader final : public objects::Reader {
 public:
  PiecewiseReader(std::string_view data, std::vector<size_t> pattern) : data_(data), pattern_(std::move(pattern)) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    if (!pattern_.empty()) {
      const size_t limit = pattern_[calls_++ % pattern_.size()];
      if (limit > 0) n = std::min(n, limit);
    }
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::vector<size_t> pattern_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

// Random read sizes between 1 and `most` bytes.
class RandomPieceReader final : public objects::Reader {
 public:
  RandomPieceReader(std::string_view data, size_t most, uint32_t seed) : data_(data), most_(most), rng_(seed) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min({out.size(), data_.size() - pos_, std::uniform_int_distribution<size_t>(1, most_)(rng_)});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t most_;
  std::mt19937 rng_;
  size_t pos_ = 0;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// The chunk lengths the chunker gives, checking that the chunks put back together are the content.
std::vector<size_t> FastCuts(Chunker& chunker, objects::Reader& reader, std::string_view data) {
  chunker.Reset(&reader);
  std::vector<size_t> out;
  size_t offset = 0;
  for (;;) {
    auto chunk = chunker.Next();
    EXPECT_TRUE(chunk.has_value()) << chunk.error().Message();
    if (!chunk || chunk->empty()) break;
    EXPECT_EQ(*chunk, data.substr(offset, chunk->size())) << "chunk " << out.size();
    offset += chunk->size();
    out.push_back(chunk->size());
  }
  EXPECT_EQ(offset, data.size());
  return out;
}

std::vector<std::unique_ptr<objects::Reader>> Readers(std::string_view data) {
  std::vector<std::unique_ptr<objects::Reader>> out;
  out.push_back(std::make_unique<PiecewiseReader>(data, std::vector<size_t>{}));  // as much as asked
  out.push_back(std::make_unique<PiecewiseReader>(data, std::vector<size_t>{1}));  // byte by byte
  out.push_back(std::make_unique<PiecewiseReader>(data, std::vector<size_t>{63, 64, 65, 1, 4096}));
  out.push_back(std::make_unique<RandomPieceReader>(data, 100000, 7));
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Fingerprint
// ---------------------------------------------------------------------------------------------------------------

TEST(RabinFingerprint, TablesAgreeWithLongDivision) {
  std::mt19937 rng(1);
  for (size_t length : {0, 1, 6, 7, 8, 63, 64, 65, 200}) {
    for (int round = 0; round < 50; ++round) {
      const std::string window = RandomBytes(length, rng());
      EXPECT_EQ(rabinFingerprint(window), referenceFingerprint(window)) << "length " << length;
    }
  }
  // A single top bit of a 64-byte window is x^511 mod P: far above the polynomial's degree, so it must be reduced.
  std::string window(64, '\0');
  window[0] = '\x80';
  EXPECT_EQ(rabinFingerprint(window), referenceFingerprint(window));
  EXPECT_LT(rabinFingerprint(window), uint64_t{1} << chunkPolynomialDegree);
  EXPECT_NE(rabinFingerprint(window), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The fast chunker against the reference
// ---------------------------------------------------------------------------------------------------------------

TEST(Chunker, SmallParametersMatchTheReferenceWhateverTheReadSizes) {
  struct Case {
    const char* name;
    chunkerParams params;
    size_t size;
  };
  const Case cases[] = {
      // The minimum equals the window: the first window starts at the chunk's first byte.
      {"window-sized minimum", {64, 4096, 0x3F}, 200000},
      {"frequent cuts", {1000, 5000, 0xFF}, 300000},
      // A mask that is never met in a few kilobytes: every chunk ends at the maximum.
      {"maximum cuts", {128, 700, 0xFFFFFFFFFFFFF}, 100000},
      {"content shorter than the minimum", {4096, 8192, 0xFF}, 3000},
      // Chunks of several kilobytes: long stretches without a cut, with cuts falling anywhere in them.
      {"long chunks", {64, 1 << 20, 0x1FFF}, 600000},
  };
  for (const Case& c : cases) {
    const std::string data = RandomBytes(c.size, 42);
    const std::vector<size_t> want = referenceCuts(data, c.params);
    ASSERT_FALSE(want.empty()) << c.name;
    Chunker chunker(c.params);
    for (auto& reader : Readers(data)) {
      EXPECT_EQ(FastCuts(chunker, *reader, data), want) << c.name;
    }
  }
}

TEST(Chunker, FixedConstantsMatchTheReferenceOnRandomData) {
  const std::string data = RandomBytes(3 * 1024 * 1024 + 12345, 2024);
  const std::vector<size_t> want = referenceCuts(data, chunkerParams{});
  ASSERT_GE(want.size(), 2u);
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    EXPECT_GE(want[i], minimumChunkBytes);
    EXPECT_LE(want[i], maximumChunkBytes);
  }
  Chunker chunker;
  for (auto& reader : Readers(data)) EXPECT_EQ(FastCuts(chunker, *reader, data), want);
}

// A cut depends only on the chunk's own bytes: what precedes a chunk never moves the cuts inside it.
TEST(Chunker, CutsAfterACutIgnoreEarlierBytes) {
  const chunkerParams p{1000, 5000, 0xFF};
  const std::string tail = RandomBytes(100000, 5);
  const std::vector<size_t> alone = referenceCuts(tail, p);
  // Zero bytes cut right at the minimum (every window fingerprints to 0), so `tail` starts a chunk here too.
  const std::string joined = std::string(p.minSize, '\0') + tail;
  Chunker chunker(p);
  PiecewiseReader reader(joined, {777});
  std::vector<size_t> cuts = FastCuts(chunker, reader, joined);
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts.front(), p.minSize);
  cuts.erase(cuts.begin());
  EXPECT_EQ(cuts, alone);
}

// ---------------------------------------------------------------------------------------------------------------
// The fixed constants on chosen content
// ---------------------------------------------------------------------------------------------------------------

// A byte whose 64-fold repetition fingerprints with a non-zero low 20 bits: content made of it is never cut early.
char ByteThatNeverCuts() {
  for (int b = 1; b < 256; ++b) {
    if ((referenceFingerprint(std::string(64, static_cast<char>(b))) & chunkSplitMask) != 0) return static_cast<char>(b);
  }
  ADD_FAILURE() << "every repeated byte meets the mask";
  return 0;
}

TEST(Chunker, FixedConstantsOnChosenContent) {
  const char never = ByteThatNeverCuts();
  struct Case {
    const char* name;
    std::string data;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"empty content has no chunks", "", {}},
      {"one byte", "x", {1}},
      {"exactly the minimum", RandomBytes(minimumChunkBytes, 3), {minimumChunkBytes}},
      // Every window of zero bytes fingerprints to 0: a cut at each minimum, and no empty last chunk.
      {"2 MiB of zero bytes", std::string(2 * 1024 * 1024, '\0'), {524288, 524288, 524288, 524288}},
      {"zero bytes and a short tail", std::string(524288 + 10, '\0'), {524288, 10}},
      {"never meets the mask", std::string(maximumChunkBytes + 1, never), {maximumChunkBytes, 1}},
      {"twice the maximum", std::string(2 * maximumChunkBytes, never), {maximumChunkBytes, maximumChunkBytes}},
  };
  Chunker chunker;
  for (const Case& c : cases) {
    PiecewiseReader whole(c.data, {});
    EXPECT_EQ(FastCuts(chunker, whole, c.data), c.want) << c.name;
    PiecewiseReader pieces(c.data, {100003});
    EXPECT_EQ(FastCuts(chunker, pieces, c.data), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------------

class FailingReader final : public objects::Reader {
 public:
  explicit FailingReader(size_t okBytes) : left_(okBytes) {}
  Result<size_t> Read(std::span<char> out) override {
    if (left_ == 0) return Fail(Error("disk went away"));
    const size_t n = std::min(out.size(), left_);
    std::memset(out.data(), 'a', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(Chunker, ReadFailureIsReturnedUntilReset) {
  const chunkerParams p{64, 128, 0xFFFFFFFFFFFFF};
  Chunker chunker(p);
  FailingReader failing(200);
  chunker.Reset(&failing);
  auto first = chunker.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 128u);
  for (int i = 0; i < 2; ++i) {
    auto next = chunker.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().Message(), "disk went away");
  }
  // A reset starts a new content with the buffer kept.
  const std::string data = RandomBytes(1000, 9);
  PiecewiseReader reader(data, {});
  EXPECT_EQ(FastCuts(chunker, reader, data), referenceCuts(data, p));
  EXPECT_TRUE(chunker.HasBuffer());
}

TEST(Chunker, EndOfContentStaysTheEnd) {
  Chunker chunker;
  PiecewiseReader reader("abc", {});
  chunker.Reset(&reader);
  auto chunk = chunker.Next();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, "abc");
  for (int i = 0; i < 2; ++i) {
    auto end = chunker.Next();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->empty());
  }
}

}  // namespace chunker_test
}  // namespace quillomar::chunking
