#include "core/VersionControlLib/objects/envelope.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "core/VersionControlLib/objects/compression.h"
#include "core/base/sha256.h"

namespace quillomar::objects {

namespace envelope_detail {

// Payload bytes move through this much memory at a time while a stream is validated.
constexpr size_t kCopyBufferSize = 128 * 1024;

const Error& ErrInvalidObjectHeader() {
  static const Error e = NewSentinel("invalid object header");
  return e;
}
const Error& ErrInvalidLengthHeader() {
  static const Error e = NewSentinel("invalid object length header");
  return e;
}
const Error& ErrInvalidEnvelope() {
  static const Error e = NewSentinel("invalid object envelope");
  return e;
}
const Error& ErrInvalidStream() {
  static const Error e = NewSentinel("invalid object stream");
  return e;
}

Error UnsupportedType(std::string_view type) { return Errorf("unsupported object type %q", type); }

// A failure of reading header field `name`, keeping the stream's own failure (if any) as the cause.
Error FieldError(std::string_view name, const Error* cause) {
  std::string msg = Format("invalid object %s header", name);
  if (cause == nullptr) return Error(std::move(msg));
  return Error::Wrap(std::move(msg), {*cause});
}

// One header field, read byte by byte up to and including its 0x00.
Result<std::string> ReadField(BufferedReader& in, std::string_view name) {
  std::string field;
  for (;;) {
    auto b = in.ReadByte();
    if (!b) return Fail(FieldError(name, &b.error()));
    if (*b < 0) return Fail(FieldError(name, nullptr));
    field.push_back(static_cast<char>(*b));
    if (*b == 0) {
      if (field.size() == 1) return Fail(FieldError(name, nullptr));
      return field;
    }
    if (field.size() >= maximumObjectHeaderFieldBytes) return Fail(FieldError(name, nullptr));
  }
}

// "truncated object payload", testable as the fixed value and still carrying the failure that cut the payload short.
Error Truncated(const Error* cause) {
  if (cause == nullptr) return ErrTruncatedObjectPayload();
  return Error::Wrap(ErrTruncatedObjectPayload().Message(), {ErrTruncatedObjectPayload(), *cause});
}

}  // namespace envelope_detail

const Error& ErrObjectDecodedSizeExceedsLimit() {
  static const Error e = NewSentinel("object decoded size exceeds limit");
  return e;
}
const Error& ErrTruncatedObjectPayload() {
  static const Error e = NewSentinel("truncated object payload");
  return e;
}
const Error& ErrObjectPayloadExceedsLength() {
  static const Error e = NewSentinel("object payload exceeds declared length");
  return e;
}

bool IsObjectType(std::string_view type) {
  return type == ObjectTypeBlob || type == ObjectTypeTree || type == ObjectTypeIndex || type == ObjectTypeCommit ||
         type == ObjectTypeRecord || type == ObjectTypeChanges || type == ObjectTypeManifest;
}

bool ValidObjectID(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string ObjectHeader(std::string_view type, uint64_t payloadSize) {
  std::array<char, 24> digits{};
  const auto conv = std::to_chars(digits.data(), digits.data() + digits.size(), payloadSize);
  std::string header;
  header.reserve(type.size() + 2 + static_cast<size_t>(conv.ptr - digits.data()));
  header.append(type);
  header.push_back('\0');
  header.append(digits.data(), conv.ptr);
  header.push_back('\0');
  return header;
}

ObjectId objectIdOf(std::string_view type, std::string_view payload) {
  Sha256 hasher;
  hasher.Update(ObjectHeader(type, payload.size()));
  hasher.Update(payload);
  return ObjectId(hasher.Sum());
}

std::string objectDigest(std::string_view type, std::string_view payload) { return objectIdOf(type, payload).Hex(); }

Result<std::string> ObjectDigest(std::string_view type, std::string_view payload) {
  if (!IsObjectType(type)) return Fail(envelope_detail::UnsupportedType(type));
  return objectDigest(type, payload);
}

Result<EncodedEnvelope> EncodeObjectEnvelope(std::string_view type, std::string_view payload) {
  if (!IsObjectType(type)) return Fail(envelope_detail::UnsupportedType(type));
  EncodedEnvelope out;
  out.bytes = ObjectHeader(type, payload.size());
  out.bytes.append(payload);
  out.id = Sha256Hex(out.bytes);
  return out;
}

Result<int64_t> parseObjectLength(std::string_view text) {
  // Canonical decimal: digits only, no leading zero (except "0" itself), and the value fits in int64.
  if (text.empty() || text.size() > 19) return Failf("invalid object length %q", text);
  if (text.size() > 1 && text[0] == '0') return Failf("invalid object length %q", text);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Failf("invalid object length %q", text);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Failf("invalid object length %q", text);
  }
  return static_cast<int64_t>(value);
}

Result<ObjectEnvelopeView> ParseRawObjectEnvelope(std::string_view raw, bool withID) {
  const size_t first = raw.find('\0');
  if (first == std::string_view::npos || first == 0) return Fail(envelope_detail::ErrInvalidObjectHeader());
  const size_t second = raw.find('\0', first + 1);
  if (second == std::string_view::npos) return Fail(envelope_detail::ErrInvalidLengthHeader());
  auto length = parseObjectLength(raw.substr(first + 1, second - first - 1));
  const std::string_view type = raw.substr(0, first);
  const std::string_view payload = raw.substr(second + 1);
  if (!length || static_cast<uint64_t>(*length) != payload.size() || !IsObjectType(type)) {
    return Fail(envelope_detail::ErrInvalidEnvelope());
  }
  // The length text is canonical, so the bytes given are exactly the envelope the id is defined over.
  return ObjectEnvelopeView{type, payload, withID ? Sha256Hex(raw) : std::string()};
}

Result<DecodedObject> DecodeObjectEnvelope(std::string_view stored) {
  // A compressed envelope is decoded into reused memory; only the payload is copied out, into fresh memory that is
  // not zero-filled first.
  objectScratchBuffer decoded;
  std::string_view raw = stored;
  if (IsCompressedEnvelope(stored)) {
    auto d = decompressObjectEnvelopeInto(stored, decoded);
    if (!d) return Fail(std::move(d).error());
    raw = *d;
  }
  auto view = ParseRawObjectEnvelope(raw);
  if (!view) return Fail(std::move(view).error());
  return DecodedObject{std::string(view->type), copyObjectBytes(view->payload), std::move(view->id)};
}

Result<ObjectEnvelopeHeader> readObjectEnvelopeHeader(BufferedReader& in) {
  ObjectEnvelopeHeader header;
  auto typeField = envelope_detail::ReadField(in, "type");
  if (!typeField) return Fail(std::move(typeField).error());
  header.typeField = std::move(*typeField);
  auto lengthField = envelope_detail::ReadField(in, "length");
  if (!lengthField) return Fail(std::move(lengthField).error());
  header.lengthField = std::move(*lengthField);
  if (!IsObjectType(header.Type())) return Fail(envelope_detail::UnsupportedType(header.Type()));
  auto length = parseObjectLength(std::string_view(header.lengthField).substr(0, header.lengthField.size() - 1));
  const int64_t fields = static_cast<int64_t>(header.typeField.size() + header.lengthField.size());
  // The second test keeps the envelope length representable; such a length is refused by every limit anyway.
  if (!length || *length > std::numeric_limits<int64_t>::max() - fields) {
    return Fail(envelope_detail::ErrInvalidLengthHeader());
  }
  header.envelopeLength = fields + *length;
  return header;
}

Result<ObjectStreamResult> validateRawObjectStream(BufferedReader& in, Writer* sink, int64_t payloadLimit,
                                                   int64_t decodedSizeLimit) {
  auto header = readObjectEnvelopeHeader(in);
  if (!header) return Fail(std::move(header).error());
  const int64_t payloadLength = header->PayloadLength();
  if (payloadLength > payloadLimit) return Fail(envelope_detail::ErrInvalidLengthHeader());
  if (header->envelopeLength > decodedSizeLimit) return Fail(ErrObjectDecodedSizeExceedsLimit());

  Sha256 hasher;
  hasher.Update(header->typeField);
  hasher.Update(header->lengthField);
  if (sink != nullptr) {
    QUILLOMAR_TRY(sink->Write(header->typeField));
    QUILLOMAR_TRY(sink->Write(header->lengthField));
  }

  int64_t remaining = payloadLength;
  if (remaining > 0) {
    const size_t bufferSize = static_cast<size_t>(std::min<int64_t>(remaining, envelope_detail::kCopyBufferSize));
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (remaining > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(bufferSize)));
      auto n = in.Read(std::span<char>(buffer.get(), want));
      if (!n) return Fail(envelope_detail::Truncated(&n.error()));
      if (*n == 0) return Fail(envelope_detail::Truncated(nullptr));
      const std::string_view chunk(buffer.get(), *n);
      hasher.Update(chunk);
      if (sink != nullptr) {
        auto written = sink->Write(chunk);
        if (!written) return Fail(envelope_detail::Truncated(&written.error()));
      }
      remaining -= static_cast<int64_t>(*n);
    }
  }

  char extra = 0;
  auto more = in.Read(std::span<char>(&extra, 1));
  if (!more) return Fail(Errorf("invalid object stream after its payload: %w", more.error()));
  if (*more != 0) return Fail(ErrObjectPayloadExceedsLength());

  ObjectStreamResult result;
  result.type = std::string(header->Type());
  result.id = hasher.HexSum();
  result.storedSize = header->envelopeLength;
  result.decodedSize = header->envelopeLength;
  return result;
}

Result<ObjectStreamResult> ValidateObjectEnvelopeStreamWithin(Reader* stream, Writer* sink, int64_t payloadLimit,
                                                              int64_t decodedSizeLimit) {
  if (stream == nullptr || sink == nullptr || payloadLimit <= 0) return Fail(envelope_detail::ErrInvalidStream());
  payloadLimit = std::min(payloadLimit, MaximumPortableObjectBytes);

  std::unique_ptr<BufferedReader> own;
  BufferedReader* in = dynamic_cast<BufferedReader*>(stream);
  if (in == nullptr || in->BufferSize() < BufferedReader::kDefaultSize) {
    own = std::make_unique<BufferedReader>(*stream);
    in = own.get();
  }
  // The look ahead only chooses the form. A read failure here is left to the raw reading, which meets it again and
  // reports it as the header field it cut off.
  auto start = in->Peek(objectCompressionMagic.size());
  if (start && *start == objectCompressionMagic) {
    return validateCompressedObjectStream(*in, sink, payloadLimit, decodedSizeLimit);
  }
  return validateRawObjectStream(*in, sink, payloadLimit, decodedSizeLimit);
}

Result<int64_t> ObjectEnvelopeDecodedSize(std::string_view stored) {
  if (IsCompressedEnvelope(stored)) {
    BufferedReader frame(stored.substr(objectCompressionMagic.size()));
    auto decoder = newObjectDecoder(frame);
    if (!decoder) return Fail(std::move(decoder).error());
    // Only the header is decoded, so a small buffer on the decoded side is enough.
    BufferedReader decoded(**decoder, 512);
    auto header = readObjectEnvelopeHeader(decoded);
    if (!header) return Fail(std::move(header).error());
    return header->envelopeLength;
  }
  BufferedReader in(stored);
  auto header = readObjectEnvelopeHeader(in);
  if (!header) return Fail(std::move(header).error());
  return header->envelopeLength;
}

}  // namespace quillomar::objects
