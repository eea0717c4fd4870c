// Record binding: decoding values into C++ types and the object reader that refuses undeclared members.
#include <algorithm>

#include "core/base/base64.h"
#include "core/base/format.h"
#include "core/json/internal.h"
#include "core/json/json.h"

namespace quillomar::json {

namespace decode_detail {

// Where a decoding failure happened ("spec.items[2]"), kept beside the failure of the innermost value so that each
// level can prefix its own step without nesting messages.
struct PathDetail : ErrorDetail {
  std::string path;
  Error leaf;
  explicit PathDetail(Error e) : leaf(std::move(e)) {}
};

Error WithStep(const Error& err, std::string_view step) {
  const auto* inner = dynamic_cast<const PathDetail*>(err.Detail());
  auto detail = std::make_shared<PathDetail>(inner != nullptr ? inner->leaf : err);
  detail->path.assign(step);
  if (inner != nullptr) {
    if (!inner->path.empty() && inner->path[0] != '[') detail->path += '.';
    detail->path += inner->path;
  }
  std::string message = detail->path + ": " + detail->leaf.Message();
  Error leaf = detail->leaf;
  return Error::Wrap(std::move(message), {std::move(leaf)}).WithDetail(std::move(detail));
}

}  // namespace decode_detail

Error AtKey(const Error& err, std::string_view key) { return decode_detail::WithStep(err, key); }

Error AtIndex(const Error& err, size_t index) { return decode_detail::WithStep(err, Format("[%d]", index)); }

Error KindError(const Value& v, std::string_view what) {
  return Error::Wrap(Format("cannot decode %s into %s", v.KindName(), what), {ErrType()});
}

namespace decode_detail {

std::string_view IntTypeName(bool isSigned, size_t bytes) {
  switch (bytes) {
    case 1: return isSigned ? "int8" : "uint8";
    case 2: return isSigned ? "int16" : "uint16";
    case 4: return isSigned ? "int32" : "uint32";
    default: return isSigned ? "int64" : "uint64";
  }
}

Error NumberError(const Value& v, std::string_view type) {
  return Error::Wrap(Format("cannot decode number %s into %s", v.Text(), type), {ErrType()});
}

Status DecodeBool(const Value& v, bool& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsBool()) return Fail(KindError(v, "bool"));
  out = v.AsBool();
  return Ok();
}

Status DecodeString(const Value& v, std::string& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return Fail(KindError(v, "string"));
  out = v.Text();
  return Ok();
}

Status DecodeBytes(const Value& v, std::vector<uint8_t>& out) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!v.IsString()) return Fail(KindError(v, "bytes"));
  auto bytes = Base64Decode(v.Text());
  if (!bytes) return Fail(Error::Wrap(Format("cannot decode bytes: %s", bytes.error().Message()), {ErrType()}));
  out.assign(bytes->begin(), bytes->end());
  return Ok();
}

Status DecodeSigned(const Value& v, int64_t& out, int64_t min, int64_t max, std::string_view type) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(KindError(v, type));
  auto n = ParseInt64(v.Text());
  if (!n || *n < min || *n > max) return Fail(NumberError(v, type));
  out = *n;
  return Ok();
}

Status DecodeUnsigned(const Value& v, uint64_t& out, uint64_t max, std::string_view type) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(KindError(v, type));
  auto n = ParseUint64(v.Text());
  if (!n || *n > max) return Fail(NumberError(v, type));
  out = *n;
  return Ok();
}

Status DecodeDouble(const Value& v, double& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(KindError(v, "float64"));
  auto d = ParseDouble(v.Text());
  if (!d) return Fail(std::move(d).error());
  out = *d;
  return Ok();
}

Status DecodeFloat(const Value& v, float& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return Fail(KindError(v, "float32"));
  auto d = ParseFloat(v.Text());
  if (!d) return Fail(std::move(d).error());
  out = *d;
  return Ok();
}

}  // namespace decode_detail

ObjectReader::ObjectReader(const Value& v, const DecodeOptions& options) : v_(v), options_(options) {}

void ObjectReader::Bind(std::string_view key, void* out, DecodeFn fn) {
  const Binding b{key, out, fn};
  if (count_ < kInline) {
    inline_[count_++] = b;
  } else {
    more_.push_back(b);
  }
}

const ObjectReader::Binding* ObjectReader::Match(std::string_view key) const {
  const auto at = [&](size_t i) -> const Binding& { return i < count_ ? inline_[i] : more_[i - count_]; };
  const int i = internal::MatchFieldAt(key, count_ + more_.size(), [&](size_t j) { return at(j).key; });
  return i < 0 ? nullptr : &at(static_cast<size_t>(i));
}

Status ObjectReader::Finish() {
  if (v_.IsNull()) return Ok();
  if (!v_.IsObject()) return Fail(KindError(v_, "object"));
  for (const Member& m : v_.Members()) {
    const Binding* b = Match(m.key);
    if (b == nullptr) {
      if (options_.allowUnknownFields) continue;
      return Fail(Error::Wrap(Format("unknown field %q", m.key), {ErrUnknownField()}));
    }
    if (auto st = b->decode(m.value, b->out, options_); !st) return Fail(AtKey(st.error(), m.key));
  }
  return Ok();
}

}  // namespace quillomar::json
