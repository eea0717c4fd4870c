// Object ids as values: the 32 bytes of an object's SHA-256 identity. Text enters once, through ParseObjectId, where
// an id arrives as text (files, JSON, SQL rows, arguments); hex is written only where text leaves (ObjectId::Hex,
// always 64 lower-case digits, the form every stored id has). Comparing, ordering and hashing work on the bytes, so
// two spellings of one id can never be two keys.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/sha256.h"

namespace quillomar::objects {

class ObjectId {
 public:
  // The all-zero id, which no object has in practice; a placeholder until a real id is assigned.
  ObjectId() = default;
  explicit ObjectId(const Sha256Digest& digest) : bytes_(digest) {}

  const Sha256Digest& Bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string Hex() const { return HexEncode(bytes_); }

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend std::strong_ordering operator<=>(const ObjectId&, const ObjectId&) = default;

 private:
  Sha256Digest bytes_{};
};

// The id spelled by exactly 64 hexadecimal digits of either case (an upper-case spelling names the same object), or
// nothing for any other text. Callers that must refuse upper case check the text first.
std::optional<ObjectId> ParseObjectId(std::string_view text);

// The id that a read asks for by text: "invalid object hash" unless the text is 64 hexadecimal digits. Every stored
// id is lower case (loose files are named by it, pack entries and envelopes hash to it), so a read asked with
// upper-case digits names no stored spelling and fails as "object hash mismatch: %s" with the text as given.
Result<ObjectId> ParseObjectIdToRead(std::string_view text);

// The id of text that its caller has already checked to be 64 hexadecimal digits (either case); the all-zero id for
// any other text. For code that still carries checked ids as text up to a call that takes an ObjectId.
ObjectId ObjectIdOfCheckedText(std::string_view text);

// The hex of each id, in order: for handing a listing on to code that keeps ids as text.
std::vector<std::string> ObjectIdsHex(std::span<const ObjectId> ids);

// Prints the hex (GoogleTest finds it for failure messages).
void PrintTo(const ObjectId& id, std::ostream* os);

struct ObjectIdHash {
  size_t operator()(const ObjectId& id) const {
    // The bytes of a digest are already uniform: the first word is as good a hash as any.
    size_t h = 0;
    std::memcpy(&h, id.Bytes().data(), sizeof h);
    return h;
  }
};

}  // namespace quillomar::objects
