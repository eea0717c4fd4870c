#include "core/VersionControlLib/objects/compression.h"

// ZSTD_getCParams (the level's default parameters) is in the library's advanced section; it is exported by the shared
// library and has been stable for many releases.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#undef ZSTD_STATIC_LINKING_ONLY


#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/memory.h"

namespace quillomar::objects {

namespace compression_detail {

// Level 3 is the library's default; one thread; a window of at most 8 MiB so any reader can decode with little memory.
constexpr int kCompressionLevel = 3;
constexpr int kMaxWriteWindowLog = 23;
// The decoder accepts windows up to MaximumPortableObjectEnvelopeBytes. That bound is not a power of two, so the
// library is allowed the next power (2^27) and the declared window is checked against the exact bound here.
constexpr int kDecoderWindowLogMax = 27;
constexpr size_t kDecoderInputSize = 128 * 1024;
constexpr size_t kStreamBufferSize = 4096;

Error ZstdError(std::string_view what, size_t code) { return Errorf("zstd %s: %s", what, ZSTD_getErrorName(code)); }

// The frame-structure failure, keeping the failure of the underlying read (if any) as a cause.
Error NotOneFrame(const Error* cause) {
  if (cause == nullptr) return ErrNotOneZstdFrame();
  return Error::Wrap(ErrNotOneZstdFrame().Message(), {ErrNotOneZstdFrame(), *cause});
}

uint64_t LittleEndian(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// ---- Reused memory ----
//
// Storing or reading a large object needs a few MiB of encoder or decoder state and up to 64 MiB of buffer. Where
// page faults are slow (measured on a virtual machine: ~350 ms to fault in a fresh 64 MiB buffer in small pages, a
// few ms to reuse one), fresh memory costs more than the compression itself. So encoder and decoder contexts and large
// buffers are kept in small process-wide caches after use, each holding at most a few idle items: the memory kept
// stays bounded whatever the number of threads, and a context or buffer is reused by whichever thread asks next.
// Reuse changes no output: a context is reset with its parameters before each use, and every buffer is written before
// it is read.

// Idle encoder and decoder contexts kept per kind.
constexpr size_t kIdleContexts = 4;
// A decoder keeps the window of the largest frame it decoded. Our frames ask for at most 8 MiB; a decoder that
// grew past this after a frame with a larger window is freed rather than kept.
constexpr size_t kKeptDecoderBytes = size_t{16} << 20;

// A bounded stack of idle items. Items given back beyond the bound are freed. Never destroyed (a cache used from
// other static destructors or late threads must stay usable), so idle items live until the process ends.
template <class T>
class idleCache {
 public:
  using FreeFn = void (*)(T*);
  idleCache(size_t bound, FreeFn free) : bound_(bound), free_(free) {}
  T* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return nullptr;
    T* item = items_.back();
    items_.pop_back();
    return item;
  }
  void Give(T* item) {
    if (item == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() < bound_) {
        items_.push_back(item);
        return;
      }
    }
    free_(item);
  }

 private:
  const size_t bound_;
  const FreeFn free_;
  std::mutex mu_;
  std::vector<T*> items_;
};

idleCache<ZSTD_CCtx>& Encoders() {
  static auto* cache = new idleCache<ZSTD_CCtx>(kIdleContexts, [](ZSTD_CCtx* c) { ZSTD_freeCCtx(c); });
  return *cache;
}
idleCache<ZSTD_DCtx>& Decoders() {
  static auto* cache = new idleCache<ZSTD_DCtx>(kIdleContexts, [](ZSTD_DCtx* d) { ZSTD_freeDCtx(d); });
  return *cache;
}
idleCache<char>& ScratchBuffers() {
  static auto* cache = new idleCache<char>(objectScratchIdleBuffers, [](char* p) { delete[] p; });
  return *cache;
}

// An encoder context for one encoding, reset to the library defaults; it goes back to the cache when done.
class borrowedEncoder {
 public:
  borrowedEncoder() : cctx_(Encoders().Take()) {
    if (cctx_ != nullptr && ZSTD_isError(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters))) {
      ZSTD_freeCCtx(cctx_);
      cctx_ = nullptr;
    }
    if (cctx_ == nullptr) cctx_ = ZSTD_createCCtx();
  }
  ~borrowedEncoder() {
    // An encoding that stopped early (the frame did not fit) leaves a session open; the next borrower resets it.
    Encoders().Give(cctx_);
  }
  borrowedEncoder(const borrowedEncoder&) = delete;
  borrowedEncoder& operator=(const borrowedEncoder&) = delete;
  ZSTD_CCtx* get() const { return cctx_; }

 private:
  ZSTD_CCtx* cctx_;
};

// A decoder context reset to the library defaults, from the cache or new; nullptr when none can be made.
ZSTD_DCtx* TakeDecoder() {
  ZSTD_DCtx* dctx = Decoders().Take();
  if (dctx != nullptr && ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters))) {
    ZSTD_freeDCtx(dctx);
    dctx = nullptr;
  }
  return dctx != nullptr ? dctx : ZSTD_createDCtx();
}

void GiveDecoder(ZSTD_DCtx* dctx) {
  if (dctx == nullptr) return;
  if (ZSTD_sizeof_DCtx(dctx) > kKeptDecoderBytes) {
    ZSTD_freeDCtx(dctx);
    return;
  }
  Decoders().Give(dctx);
}

// Counts every byte read from the stored stream and copies it to the sink, so that the sink receives exactly the
// stored bytes that were consumed.
class CountedReader final : public Reader {
 public:
  CountedReader(Reader& source, Writer* sink) : source_(source), sink_(sink) {}
  Result<size_t> Read(std::span<char> out) override {
    auto n = source_.Read(out);
    if (!n || *n == 0) return n;
    count_ += static_cast<int64_t>(*n);
    if (sink_ != nullptr) {
      auto written = sink_->Write(std::string_view(out.data(), *n));
      if (!written) return Fail(std::move(written).error());
    }
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  Reader& source_;
  Writer* sink_;
  int64_t count_ = 0;
};

}  // namespace compression_detail

const Error& ErrUnsupportedObjectCompression() {
  static const Error e = NewSentinel("unsupported object compression");
  return e;
}
const Error& ErrObjectExceedsPortableSizeLimit() {
  static const Error e = NewSentinel("object exceeds portable size limit");
  return e;
}
const Error& ErrCompressedObjectExceedsLimit() {
  static const Error e = NewSentinel("compressed object exceeds size limit");
  return e;
}
const Error& ErrNestedOrOversizedCompression() {
  static const Error e = NewSentinel("invalid compressed object size or nested encoding");
  return e;
}
const Error& ErrInvalidCompressionHeader() {
  static const Error e = NewSentinel("invalid compression header");
  return e;
}
const Error& ErrNestedObjectCompression() {
  static const Error e = NewSentinel("nested object compression");
  return e;
}
const Error& ErrNotOneZstdFrame() {
  static const Error e = NewSentinel("compressed object is not exactly one zstd frame");
  return e;
}
const Error& ErrObjectContentDiffers() {
  static const Error e = NewSentinel("object content differs");
  return e;
}

bool IsCompressedEnvelope(std::string_view stored) { return stored.starts_with(objectCompressionMagic); }

objectScratchBuffer objectScratchBuffer::Borrow(size_t size) {
  using namespace compression_detail;
  objectScratchBuffer b;
  if (size >= objectScratchPooledFrom && size <= objectScratchPooledBytes) {
    b.pooled_ = true;
    b.capacity_ = objectScratchPooledBytes;
    b.data_ = ScratchBuffers().Take();
    if (b.data_ == nullptr) {
      b.data_ = new char[objectScratchPooledBytes];
      AdviseHugePages(b.data_, objectScratchPooledBytes);
    }
    return b;
  }
  b.capacity_ = size;
  b.data_ = new char[std::max<size_t>(size, 1)];
  AdviseHugePages(b.data_, size);
  return b;
}

void objectScratchBuffer::Release() {
  if (data_ == nullptr) return;
  if (pooled_) {
    compression_detail::ScratchBuffers().Give(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  pooled_ = false;
}

objectScratchBuffer::~objectScratchBuffer() { Release(); }

objectScratchBuffer::objectScratchBuffer(objectScratchBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      pooled_(std::exchange(other.pooled_, false)) {}

objectScratchBuffer& objectScratchBuffer::operator=(objectScratchBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    pooled_ = std::exchange(other.pooled_, false);
  }
  return *this;
}

std::string StoredEnvelope::Bytes() const {
  std::string out;
  const std::string_view body = Body();
  out.reserve(header_.size() + body.size());
  out.append(header_);
  out.append(body);
  return out;
}

Result<StoredEnvelope> EncodeObjectEnvelopeWithCompression(std::string_view type, std::string_view payload,
                                                           ObjectCompression compression, std::string_view knownID) {
  using namespace compression_detail;
  if (compression != CompressionNone && compression != CompressionAuto) return Fail(ErrUnsupportedObjectCompression());
  if (payload.size() > static_cast<uint64_t>(MaximumPortableObjectBytes)) {
    return Fail(ErrObjectExceedsPortableSizeLimit());
  }
  if (!IsObjectType(type)) return Failf("unsupported object type %q", type);

  StoredEnvelope out;
  out.header_ = ObjectHeader(type, payload.size());
  out.payload_ = payload;
  if (!knownID.empty()) {
    out.id_ = std::string(knownID);
  } else {
    Sha256 hasher;
    hasher.Update(out.header_);
    hasher.Update(payload);
    out.id_ = hasher.HexSum();
  }
  if (compression == CompressionNone) return out;

  // Only a stored form strictly shorter than the raw envelope is kept, so the frame gets exactly the room that allows:
  // if the encoder runs out of it, the raw envelope is stored and the rest of the work is skipped.
  const size_t rawSize = out.header_.size() + payload.size();
  if (rawSize <= objectCompressionMagic.size() + 1) return out;
  const size_t room = rawSize - objectCompressionMagic.size() - 1;

  borrowedEncoder cctx;
  if (cctx.get() == nullptr) return Fail(Error("zstd compression: cannot create encoder"));
  auto set = [&](ZSTD_cParameter p, int v) -> Status {
    const size_t r = ZSTD_CCtx_setParameter(cctx.get(), p, v);
    if (ZSTD_isError(r)) return Fail(ZstdError("compression", r));
    return Ok();
  };
  QUILLOMAR_TRY(set(ZSTD_c_compressionLevel, kCompressionLevel));
  QUILLOMAR_TRY(set(ZSTD_c_checksumFlag, 1));
  QUILLOMAR_TRY(set(ZSTD_c_contentSizeFlag, 1));
  QUILLOMAR_TRY(set(ZSTD_c_nbWorkers, 0));
  if (ZSTD_getCParams(kCompressionLevel, rawSize, 0).windowLog > static_cast<unsigned>(kMaxWriteWindowLog)) {
    QUILLOMAR_TRY(set(ZSTD_c_windowLog, kMaxWriteWindowLog));
  }
  if (const size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), rawSize); ZSTD_isError(r)) {
    return Fail(ZstdError("compression", r));
  }

  // The frame is written into uninitialised memory, reused from earlier encodings when it is large; the envelope
  // keeps it until it is dropped. If the frame does not fit, it goes straight back.
  objectScratchBuffer frame = objectScratchBuffer::Borrow(room);
  ZSTD_outBuffer dst{frame.data(), room, 0};
  ZSTD_inBuffer head{out.header_.data(), out.header_.size(), 0};
  while (head.pos < head.size) {
    const size_t r = ZSTD_compressStream2(cctx.get(), &dst, &head, ZSTD_e_continue);
    if (ZSTD_isError(r)) return Fail(ZstdError("compression", r));
    if (dst.pos == dst.size && head.pos < head.size) return out;
  }
  ZSTD_inBuffer body{payload.data(), payload.size(), 0};
  for (;;) {
    const size_t r = ZSTD_compressStream2(cctx.get(), &dst, &body, ZSTD_e_end);
    if (ZSTD_isError(r)) return Fail(ZstdError("compression", r));
    if (r == 0) break;
    if (dst.pos == dst.size) return out;  // not shorter than the raw envelope
  }
  out.frame_ = std::move(frame);
  out.frameSize_ = dst.pos;
  out.header_ = std::string(objectCompressionMagic);
  out.compressed_ = true;
  return out;
}

// ---- ZstdFrameReader ----

Status ZstdFrameReader::ReadPending(size_t n) {
  auto got = ReadFull(source_, std::span<char>(pending_ + pendingLen_, n));
  if (!got) return Fail(compression_detail::NotOneFrame(&got.error()));
  if (*got < n) return Fail(ErrNotOneZstdFrame());
  pendingLen_ += n;
  return Ok();
}

Status ZstdFrameReader::Next() {
  pendingPos_ = 0;
  pendingLen_ = 0;
  if (!started_) {
    started_ = true;
    QUILLOMAR_TRY(ReadPending(5));
    if (compression_detail::LittleEndian(pending_, 4) != zstdFrameMagic) return Fail(ErrNotOneZstdFrame());
    const auto descriptor = static_cast<unsigned char>(pending_[4]);
    // Bits 0-1: dictionary id size; bit 3: reserved. Both must be clear.
    if ((descriptor & 0x0B) != 0) return Fail(ErrNotOneZstdFrame());
    checksum_ = (descriptor & 0x04) != 0;
    const bool singleSegment = (descriptor & 0x20) != 0;
    static constexpr size_t kContentSizeBytes[4] = {0, 2, 4, 8};
    const unsigned flag = descriptor >> 6;
    const size_t contentBytes = (flag == 0 && singleSegment) ? 1 : kContentSizeBytes[flag];
    QUILLOMAR_TRY(ReadPending((singleSegment ? 0 : 1) + contentBytes));

    const char* field = pending_ + 5;
    if (!singleSegment) {
      const auto window = static_cast<unsigned char>(*field++);
      const uint64_t base = uint64_t{1} << (10 + (window >> 3));
      windowSize_ = base + (base / 8) * (window & 7);
    }
    if (contentBytes > 0) {
      uint64_t size = compression_detail::LittleEndian(field, contentBytes);
      if (contentBytes == 2) size += 256;
      // A declared size beyond int64 is beyond every bound; it is kept as the largest value.
      contentSize_ = size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
    }
    if (singleSegment) windowSize_ = static_cast<uint64_t>(contentSize_);
    headerParsed_ = true;
    return Ok();
  }
  if (last_) {
    if (checksum_) QUILLOMAR_TRY(ReadPending(4));
    done_ = true;
    return Ok();
  }
  QUILLOMAR_TRY(ReadPending(3));
  const uint64_t block = compression_detail::LittleEndian(pending_, 3);
  last_ = (block & 1) != 0;
  const unsigned blockType = (block >> 1) & 3;
  if (blockType == 3) return Fail(ErrNotOneZstdFrame());
  content_ = blockType == 1 ? 1 : static_cast<int64_t>(block >> 3);
  return Ok();
}

Result<size_t> ZstdFrameReader::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  while (pendingPos_ == pendingLen_) {
    if (content_ > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(content_, static_cast<int64_t>(out.size())));
      auto n = source_.Read(out.first(want));
      if (!n) return n;
      if (*n == 0) return Fail(ErrNotOneZstdFrame());
      content_ -= static_cast<int64_t>(*n);
      return n;
    }
    if (done_) return size_t{0};
    if (failed_) return Fail(ErrNotOneZstdFrame());
    if (auto next = Next(); !next) {
      failed_ = true;
      return Fail(std::move(next).error());
    }
  }
  const size_t n = std::min(out.size(), pendingLen_ - pendingPos_);
  std::memcpy(out.data(), pending_ + pendingPos_, n);
  pendingPos_ += n;
  return n;
}

Status ZstdFrameReader::End() {
  // A decoder stops asking once the last block is decoded; without a checksum nothing follows that block, so the
  // frame's end is reached here rather than by a Read.
  if (failed_) return Fail(ErrNotOneZstdFrame());
  if (!done_ && last_ && content_ <= 0 && pendingPos_ == pendingLen_) {
    if (auto next = Next(); !next) {
      failed_ = true;
      return next;
    }
  }
  if (!done_ || pendingPos_ != pendingLen_ || content_ > 0) return Fail(ErrNotOneZstdFrame());
  auto ahead = source_.Peek(1);
  if (!ahead) return Fail(compression_detail::NotOneFrame(&ahead.error()));
  if (!ahead->empty()) return Fail(ErrNotOneZstdFrame());
  return Ok();
}

// ---- ObjectDecoder ----

struct ObjectDecoder::Impl {
  std::unique_ptr<BufferedReader> ownSource;
  std::unique_ptr<ZstdFrameReader> frame;
  ZSTD_DCtx* dctx = nullptr;
  std::unique_ptr<char[]> input;
  size_t inputPos = 0;
  size_t inputLen = 0;
  bool sourceEnded = false;
  bool finished = false;
  bool windowChecked = false;
  // The first failure, returned again by every later Read: the frame reader and the decoder cannot resume after one.
  std::optional<Error> failed;

  Result<size_t> Read(std::span<char> out);
  ~Impl() { compression_detail::GiveDecoder(dctx); }
};

ObjectDecoder::ObjectDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObjectDecoder::~ObjectDecoder() = default;

Result<std::unique_ptr<ObjectDecoder>> newObjectDecoder(Reader& source) {
  using namespace compression_detail;
  auto impl = std::make_unique<ObjectDecoder::Impl>();
  BufferedReader* buffered = dynamic_cast<BufferedReader*>(&source);
  if (buffered == nullptr || buffered->BufferSize() < kStreamBufferSize) {
    impl->ownSource = std::make_unique<BufferedReader>(source, kStreamBufferSize);
    buffered = impl->ownSource.get();
  }
  impl->frame = std::make_unique<ZstdFrameReader>(*buffered);
  impl->dctx = TakeDecoder();
  if (impl->dctx == nullptr) return Fail(Error("zstd decoding: cannot create decoder"));
  if (const size_t r = ZSTD_DCtx_setParameter(impl->dctx, ZSTD_d_windowLogMax, kDecoderWindowLogMax);
      ZSTD_isError(r)) {
    return Fail(ZstdError("decoding", r));
  }
  impl->input.reset(new char[kDecoderInputSize]);
  return std::unique_ptr<ObjectDecoder>(new ObjectDecoder(std::move(impl)));
}

Result<size_t> ObjectDecoder::Read(std::span<char> out) {
  Impl& d = *impl_;
  if (d.failed) return Fail(*d.failed);
  auto n = d.Read(out);
  if (!n) d.failed = n.error();
  return n;
}

Result<size_t> ObjectDecoder::Impl::Read(std::span<char> out) {
  using namespace compression_detail;
  Impl& d = *this;
  if (out.empty() || d.finished) return size_t{0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    if (d.inputPos == d.inputLen && !d.sourceEnded) {
      auto n = d.frame->Read(std::span<char>(d.input.get(), kDecoderInputSize));
      if (!n) return n;
      d.inputPos = 0;
      d.inputLen = *n;
      if (*n == 0) d.sourceEnded = true;
      if (!d.windowChecked && d.frame->HeaderRead()) {
        d.windowChecked = true;
        if (d.frame->WindowSize() > static_cast<uint64_t>(MaximumPortableObjectEnvelopeBytes)) {
          return Fail(Errorf("zstd decoding: frame window of %d bytes exceeds the decoder memory limit of %d bytes",
                             d.frame->WindowSize(), MaximumPortableObjectEnvelopeBytes));
        }
      }
    }
    ZSTD_inBuffer src{d.input.get(), d.inputLen, d.inputPos};
    const size_t before = dst.pos;
    const size_t r = ZSTD_decompressStream(d.dctx, &dst, &src);
    const bool consumed = src.pos != d.inputPos;
    d.inputPos = src.pos;
    if (ZSTD_isError(r)) return Fail(ZstdError("decoding", r));
    if (r == 0) {
      d.finished = true;
      return dst.pos;
    }
    if (dst.pos == dst.size) return dst.pos;
    if (d.inputPos == d.inputLen && d.sourceEnded) return Fail(ErrNotOneZstdFrame());
    if (!consumed && dst.pos == before && d.inputPos < d.inputLen) {
      return Fail(Error("zstd decoding: decoder made no progress"));
    }
  }
}

Status ObjectDecoder::End() { return impl_->frame->End(); }

int64_t ObjectDecoder::ContentSize() const { return impl_->frame->ContentSize(); }

// ---- whole-buffer and streaming decoding ----

namespace compression_detail {

// One byte past the largest envelope shows that the bound was reached.
constexpr size_t kDecodeLimit = static_cast<size_t>(MaximumPortableObjectEnvelopeBytes) + 1;
static_assert(kDecodeLimit <= objectScratchPooledBytes);

// The content size the frame after the magic declares, as a first guess of the decoded size (0 when it declares
// none or its header does not parse; the decoder then finds the faults). The decoding never trusts it: the buffer
// grows when the content is longer, and the decoded length is what counts.
size_t DeclaredContentSize(std::string_view frame) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return 0;
  return declared;
}

// Decodes the frame of stored bytes (after the magic) into memory handed out by `grow`, which returns a buffer of at
// least the size asked for holding the bytes decoded so far. Returns the decoded length; the nesting check is the
// caller's. The decoding and its checks are the same for every caller.
template <class Grow>
Result<size_t> DecodeWhole(std::string_view stored, Grow grow) {
  if (stored.size() > static_cast<uint64_t>(MaximumPortableObjectEnvelopeBytes)) {
    return Fail(ErrCompressedObjectExceedsLimit());
  }
  const std::string_view frame = stored.substr(std::min(stored.size(), objectCompressionMagic.size()));
  BufferedReader source(frame);
  auto decoder = newObjectDecoder(source);
  if (!decoder) return Fail(std::move(decoder).error());

  // Sized once from the declared content size (plus the byte that detects the end), else grown by doubling.
  const size_t declared = DeclaredContentSize(frame);
  size_t size = declared > 0 && declared < kDecodeLimit ? declared + 1 : std::min<size_t>(kDecodeLimit, 64 * 1024);
  char* out = grow(size, 0);
  size_t used = 0;
  for (;;) {
    if (used == size) {
      if (size == kDecodeLimit) break;
      size = std::min(kDecodeLimit, size * 2);
      out = grow(size, used);
    }
    auto n = (*decoder)->Read(std::span<char>(out + used, size - used));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    used += *n;
  }
  // Reaching the bound is reported as such: decoding stopped there, so the frame cannot have been read to its end.
  if (used == kDecodeLimit) return Fail(ErrNestedOrOversizedCompression());
  QUILLOMAR_TRY((*decoder)->End());
  if (IsCompressedEnvelope(std::string_view(out, used))) return Fail(ErrNestedOrOversizedCompression());
  return used;
}

}  // namespace compression_detail

Result<std::string> decompressObjectEnvelope(std::string_view stored) {
  using namespace compression_detail;
  // The string is sized without being filled first; only the decoded bytes are kept in the end.
  std::string out;
  auto grow = [&](size_t size, size_t keep) {
    // The length is set to `size` itself: libstdc++ 12 may hand the operation a larger n (the grown capacity).
    out.resize_and_overwrite(size, [&](char* p, size_t n) {
      AdviseHugePages(p + keep, n - keep);
      return size;
    });
    return out.data();
  };
  auto used = DecodeWhole(stored, grow);
  if (!used) return Fail(std::move(used).error());
  out.resize(*used);
  return out;
}

Result<std::string_view> decompressObjectEnvelopeInto(std::string_view stored, objectScratchBuffer& buffer) {
  auto grow = [&](size_t size, size_t keep) {
    if (size > buffer.capacity()) {
      objectScratchBuffer larger = objectScratchBuffer::Borrow(size);
      if (keep > 0) std::memcpy(larger.data(), buffer.data(), keep);
      buffer = std::move(larger);
    }
    return buffer.data();
  };
  auto used = compression_detail::DecodeWhole(stored, grow);
  if (!used) return Fail(std::move(used).error());
  return std::string_view(buffer.data(), *used);
}

std::string copyObjectBytes(std::string_view data) {
  std::string out;
  out.resize_and_overwrite(data.size(), [&](char* p, size_t n) {
    AdviseHugePages(p, n);
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    return data.size();
  });
  return out;
}

Result<ObjectStreamResult> validateCompressedObjectStream(BufferedReader& in, Writer* sink, int64_t payloadLimit,
                                                          int64_t decodedSizeLimit) {
  using namespace compression_detail;
  LimitedReader limited(in, MaximumPortableObjectEnvelopeBytes + 1);
  CountedReader counted(limited, sink);

  char magic[18];
  auto got = ReadFull(counted, std::span<char>(magic, sizeof magic));
  if (!got) return Fail(Error::Wrap(ErrInvalidCompressionHeader().Message(), {ErrInvalidCompressionHeader(), got.error()}));
  if (*got != sizeof magic || std::string_view(magic, sizeof magic) != objectCompressionMagic) {
    return Fail(ErrInvalidCompressionHeader());
  }

  BufferedReader frameSource(counted, kStreamBufferSize);
  auto decoder = newObjectDecoder(frameSource);
  if (!decoder) return Fail(std::move(decoder).error());
  LimitedReader decodedLimited(**decoder, payloadLimit + maximumPortableObjectHeaderBytes);
  BufferedReader decoded(decodedLimited, kStreamBufferSize);

  auto start = decoded.Peek(objectCompressionMagic.size());
  if (!start) return Fail(std::move(start).error());
  if (*start == objectCompressionMagic) return Fail(ErrNestedObjectCompression());

  auto raw = validateRawObjectStream(decoded, nullptr, payloadLimit, decodedSizeLimit);
  if (!raw) return Fail(std::move(raw).error());
  QUILLOMAR_TRY((*decoder)->End());
  if (counted.Count() > MaximumPortableObjectEnvelopeBytes) return Fail(ErrCompressedObjectExceedsLimit());

  raw->storedSize = counted.Count();
  return raw;
}

StoredObjectInspection InspectStoredBytes(std::string_view stored, std::string_view type, std::string_view payload) {
  // The decoded envelope is only compared, so it goes into reused memory rather than a fresh buffer.
  objectScratchBuffer decoded;
  std::string_view raw = stored;
  if (IsCompressedEnvelope(stored)) {
    auto d = decompressObjectEnvelopeInto(stored, decoded);
    if (!d) return {storedObjectCorrupt, std::move(d).error()};
    raw = *d;
  }
  auto view = ParseRawObjectEnvelope(raw, /*withID=*/false);
  if (!view) return {storedObjectCorrupt, std::move(view).error()};
  if (view->type != type || view->payload != payload) return {storedObjectCorrupt, ErrObjectContentDiffers()};
  return {storedObjectIntact, std::nullopt};
}

}  // namespace quillomar::objects
