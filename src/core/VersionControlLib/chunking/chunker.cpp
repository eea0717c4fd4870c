#include "core/VersionControlLib/chunking/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace quillomar::chunking {

namespace chunker_detail {

// The fingerprint (degree below 53) is kept in the top 53 bits of a 64-bit word. Multiplying by x^8 is then a plain
// left shift that drops the 8 coefficients of degree 53 and above off the top; the table adds them back reduced.
constexpr int kShift = 64 - chunkPolynomialDegree;

// Multiplies a polynomial of degree below 53 by x^k modulo the chunk polynomial, one bit at a time.
constexpr uint64_t mulXPow(uint64_t v, int k) {
  for (int i = 0; i < k; ++i) {
    v <<= 1;
    if ((v >> chunkPolynomialDegree) & 1) v ^= chunkPolynomial;
  }
  return v;
}

struct Tables {
  // reduce[t]: t·x^53 mod P, for the 8 bits t that a shift by 8 pushes out of the top.
  std::array<uint64_t, 256> reduce{};
  // leave[b]: b·x^512 mod P, the weight of the byte that leaves a 64-byte window after the next byte was appended.
  std::array<uint64_t, 256> leave{};
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (uint64_t b = 0; b < 256; ++b) {
      out.reduce[b] = mulXPow(b, chunkPolynomialDegree) << kShift;
      out.leave[b] = mulXPow(b, 8 * static_cast<int>(chunkWindowBytes)) << kShift;
    }
    return out;
  }();
  return t;
}

// The state after appending one byte.
inline uint64_t appendByte(const Tables& t, uint64_t state, uint8_t b) {
  return (state << 8) ^ (static_cast<uint64_t>(b) << kShift) ^ t.reduce[state >> 56];
}

// Reads past the end of the chunk being built stop this far ahead (once the minimum is reached), so that moving the
// bytes read past a cut to the front of the buffer stays cheap.
constexpr size_t kReadAheadBytes = 256 * 1024;

// The state after sliding the window one byte on: append `in`, then take out `out`, the byte 64 positions back
// (its weight after the append is x^512).
inline uint64_t slide(const Tables& t, uint64_t state, uint8_t in, uint8_t out) {
  return (state << 8) ^ ((static_cast<uint64_t>(in) << kShift) ^ t.leave[out]) ^ t.reduce[state >> 56];
}

// Lanes of the block scan. A fingerprint depends only on the 64 bytes before a position, never on where the scan
// started, so a block of positions can be fingerprinted as four independent stretches at once; the stretches do not
// wait on each other's table lookups, which is what bounds the speed of a single rolling hash.
constexpr size_t kLanes = 4;
constexpr size_t kLaneBytes = 8192;
constexpr size_t kBlockBytes = kLanes * kLaneBytes;

// Looks for the first cut among the positions [i, end) of a chunk, all past its first window. `state` is the
// fingerprint of the 64 bytes before i. Returns the position just past the cut, or `end` with `state` carried along.
inline size_t slideUntilCut(const Tables& t, const uint8_t* p, size_t i, size_t end, uint64_t test, uint64_t& state,
                            bool& cut) {
  for (; i < end; ++i) {
    state = slide(t, state, p[i], p[i - chunkWindowBytes]);
    if ((state & test) == 0) {
      cut = true;
      return i + 1;
    }
  }
  return i;
}

}  // namespace chunker_detail

uint64_t rabinFingerprint(std::string_view window) {
  const auto& t = chunker_detail::tables();
  uint64_t state = 0;
  for (char c : window) state = chunker_detail::appendByte(t, state, static_cast<uint8_t>(c));
  return state >> chunker_detail::kShift;
}

void Chunker::Reset(objects::Reader* source) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(params_.maxSize);
  source_ = source;
  filled_ = 0;
  cut_ = 0;
  scanned_ = 0;
  state_ = 0;
  eof_ = false;
  err_.reset();
}

size_t Chunker::scan() {
  using namespace chunker_detail;
  const Tables& t = tables();
  const uint8_t* p = buffer_.get();
  const size_t minSize = params_.minSize;
  const size_t windowStart = minSize - chunkWindowBytes;
  const uint64_t test = params_.mask << kShift;
  size_t i = scanned_;
  const size_t end = filled_;
  uint64_t state = state_;
  bool cut = false;

  // No cut can fall before the minimum, and the first window tested starts 64 bytes before it.
  if (i < windowStart) i = std::min(end, windowStart);
  // Fill the first window (a fresh state: nothing leaves it yet).
  const size_t firstTest = minSize - 1;
  for (; i < end && i < firstTest; ++i) state = appendByte(t, state, p[i]);
  if (i == firstTest && i < end) {
    state = appendByte(t, state, p[i]);
    ++i;
    cut = (state & test) == 0;
  }

  // Whole blocks: lane 0 carries the running state, lanes 1.. start from the 64 bytes before their stretch. At the
  // first position where any lane meets the mask, lane 0 goes on alone from there: the first cut lies between its
  // position and the one found, in stream order.
  while (!cut && end - i >= kBlockBytes) {
    // Four named states, so that the compiler keeps them in registers.
    const uint8_t* q0 = p + i;
    const uint8_t* q1 = q0 + kLaneBytes;
    const uint8_t* q2 = q1 + kLaneBytes;
    const uint8_t* q3 = q2 + kLaneBytes;
    uint64_t s0 = state, s1 = 0, s2 = 0, s3 = 0;
    for (size_t w = chunkWindowBytes; w > 0; --w) {
      s1 = appendByte(t, s1, q1[-static_cast<ptrdiff_t>(w)]);
      s2 = appendByte(t, s2, q2[-static_cast<ptrdiff_t>(w)]);
      s3 = appendByte(t, s3, q3[-static_cast<ptrdiff_t>(w)]);
    }
    // The bytes leaving each window, addressed from their own base: indexing q[j - window] with an unsigned j
    // would wrap around the address space before it came back.
    const uint8_t* o0 = q0 - chunkWindowBytes;
    const uint8_t* o1 = q1 - chunkWindowBytes;
    const uint8_t* o2 = q2 - chunkWindowBytes;
    const uint8_t* o3 = q3 - chunkWindowBytes;
    size_t j = 0;
    for (; j < kLaneBytes; ++j) {
      s0 = slide(t, s0, q0[j], o0[j]);
      s1 = slide(t, s1, q1[j], o1[j]);
      s2 = slide(t, s2, q2[j], o2[j]);
      s3 = slide(t, s3, q3[j], o3[j]);
      if (((s0 & test) == 0) | ((s1 & test) == 0) | ((s2 & test) == 0) | ((s3 & test) == 0)) break;
    }
    if (j == kLaneBytes) {
      state = s3;
      i += kBlockBytes;
      continue;
    }
    state = s0;
    if ((state & test) == 0) {
      i += j + 1;
      cut = true;
      break;
    }
    i = slideUntilCut(t, p, i + j + 1, end, test, state, cut);
  }
  if (!cut) i = slideUntilCut(t, p, i, end, test, state, cut);
  scanned_ = i;
  state_ = state;
  return cut ? i : 0;
}

Result<std::string_view> Chunker::Next() {
  if (err_) return Fail(*err_);
  uint8_t* buf = buffer_.get();
  if (cut_ > 0) {
    // The bytes read past the last cut begin the next chunk.
    std::memmove(buf, buf + cut_, filled_ - cut_);
    filled_ -= cut_;
    cut_ = 0;
  }
  scanned_ = 0;
  state_ = 0;
  const size_t maxSize = params_.maxSize;
  for (;;) {
    size_t cut = scan();
    if (cut == 0 && filled_ == maxSize) cut = maxSize;
    if (cut == 0 && eof_) cut = filled_;
    if (cut > 0 || eof_) {
      cut_ = cut;
      return std::string_view(reinterpret_cast<const char*>(buf), cut);
    }
    // Read up to the minimum in one go, then a bounded piece at a time.
    size_t want = chunker_detail::kReadAheadBytes;
    if (filled_ < params_.minSize) want = std::max(want, params_.minSize - filled_);
    want = std::min(want, maxSize - filled_);
    auto got = source_ == nullptr ? Result<size_t>(0)
                                  : source_->Read(std::span<char>(reinterpret_cast<char*>(buf) + filled_, want));
    if (!got) {
      err_ = got.error();
      return Fail(got.error());
    }
    if (*got == 0) {
      eof_ = true;
    } else {
      filled_ += std::min(*got, want);
    }
  }
}

}  // namespace quillomar::chunking
