#include "core/VersionControlLib/objects/compression.h"

// ZSTD_getCParams (the level's default parameters) is in the library's advanced section; it is exported by the shared
// library and has been stable for many releases.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#undef ZSTD_STATIC_LINKING_ONLY

#include <algorithm>
#include <cstring>

#include "core/base/sha256.h"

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

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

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

  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return Fail(Error("zstd compression: cannot create encoder"));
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

  // The frame is written into uninitialised room (up to 64 MiB that would otherwise be zero-filled first).
  std::optional<Error> failure;
  bool fits = false;
  std::string frame;
  frame.resize_and_overwrite(room, [&](char* data, size_t size) -> size_t {
    ZSTD_outBuffer dst{data, size, 0};
    ZSTD_inBuffer head{out.header_.data(), out.header_.size(), 0};
    while (head.pos < head.size) {
      const size_t r = ZSTD_compressStream2(cctx.get(), &dst, &head, ZSTD_e_continue);
      if (ZSTD_isError(r)) {
        failure = ZstdError("compression", r);
        return 0;
      }
      if (dst.pos == dst.size && head.pos < head.size) return 0;
    }
    ZSTD_inBuffer body{payload.data(), payload.size(), 0};
    for (;;) {
      const size_t r = ZSTD_compressStream2(cctx.get(), &dst, &body, ZSTD_e_end);
      if (ZSTD_isError(r)) {
        failure = ZstdError("compression", r);
        return 0;
      }
      if (r == 0) break;
      if (dst.pos == dst.size) return 0;  // not shorter than the raw envelope
    }
    fits = true;
    return dst.pos;
  });
  if (failure) return Fail(*failure);
  if (!fits) return out;
  frame.shrink_to_fit();
  out.frame_ = std::move(frame);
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
  ~Impl() { ZSTD_freeDCtx(dctx); }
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
  impl->dctx = ZSTD_createDCtx();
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

Result<std::string> decompressObjectEnvelope(std::string_view stored) {
  if (stored.size() > static_cast<uint64_t>(MaximumPortableObjectEnvelopeBytes)) {
    return Fail(ErrCompressedObjectExceedsLimit());
  }
  BufferedReader source(stored.substr(std::min(stored.size(), objectCompressionMagic.size())));
  auto decoder = newObjectDecoder(source);
  if (!decoder) return Fail(std::move(decoder).error());

  // One byte past the largest envelope shows that the bound was reached.
  constexpr size_t kLimit = static_cast<size_t>(MaximumPortableObjectEnvelopeBytes) + 1;
  std::string out(std::min<size_t>(kLimit, 64 * 1024), '\0');
  size_t used = 0;
  bool sized = false;
  for (;;) {
    if (used == out.size()) {
      if (out.size() == kLimit) break;
      out.resize(std::min(kLimit, out.size() * 2));
    }
    auto n = (*decoder)->Read(std::span<char>(out.data() + used, out.size() - used));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    used += *n;
    if (!sized) {
      // Size the buffer once from the frame's declared content size (plus the byte that detects the end).
      sized = true;
      const int64_t declared = (*decoder)->ContentSize();
      if (declared >= 0 && static_cast<uint64_t>(declared) < kLimit && out.size() < static_cast<size_t>(declared) + 1) {
        out.resize(static_cast<size_t>(declared) + 1);
      }
    }
  }
  out.resize(used);
  // Reaching the bound is reported as such: decoding stopped there, so the frame cannot have been read to its end.
  if (used == kLimit) return Fail(ErrNestedOrOversizedCompression());
  QUILLOMAR_TRY((*decoder)->End());
  if (IsCompressedEnvelope(out)) return Fail(ErrNestedOrOversizedCompression());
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
  std::string decoded;
  std::string_view raw = stored;
  if (IsCompressedEnvelope(stored)) {
    auto d = decompressObjectEnvelope(stored);
    if (!d) return {storedObjectCorrupt, std::move(d).error()};
    decoded = std::move(*d);
    raw = decoded;
  }
  auto view = ParseRawObjectEnvelope(raw, /*withID=*/false);
  if (!view) return {storedObjectCorrupt, std::move(view).error()};
  if (view->type != type || view->payload != payload) return {storedObjectCorrupt, ErrObjectContentDiffers()};
  return {storedObjectIntact, std::nullopt};
}

}  // namespace quillomar::objects
