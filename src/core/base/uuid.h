// UUIDs in the layouts of RFC 9562: random (version 4), name-based with SHA-1 (version 5) and time-ordered
// (version 7). The text form is 36 characters: 32 lower-case hexadecimal digits in groups of 8-4-4-4-12.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The version number (bits 48-51), e.g. 4, 5 or 7.
  int Version() const { return bytes[6] >> 4; }
  // True when the variant bits are those of RFC 9562 (binary 10).
  bool IsRfcVariant() const { return (bytes[8] & 0xc0) == 0x80; }
  bool IsNil() const;
  // The 36-character lower-case text form.
  std::string String() const;

  auto operator<=>(const Uuid&) const = default;
};

// Well-known namespaces of name-based UUIDs.
Uuid NamespaceDNS();  // 6ba7b810-9dad-11d1-80b4-00c04fd430c8
Uuid NamespaceURL();  // 6ba7b811-9dad-11d1-80b4-00c04fd430c8
Uuid NamespaceOID();  // 6ba7b812-9dad-11d1-80b4-00c04fd430c8
Uuid NamespaceX500(); // 6ba7b814-9dad-11d1-80b4-00c04fd430c8

// A random version-4 UUID. Fails only when the system has no random source.
Result<Uuid> NewV4();

// The name-based version-5 UUID of name (any bytes) in the namespace ns: SHA-1 over the namespace's 16 bytes and the
// name, truncated to 16 bytes, version and variant set. Deterministic.
Uuid NewV5(const Uuid& ns, std::string_view name);

// A time-ordered version-7 UUID: 48 bits of Unix milliseconds, 12 bits of sub-millisecond time, 62 random bits.
// Within this process, every UUID made by NewV7 sorts (as bytes and as text) after the one made before it, even when
// the clock stands still or steps back.
Result<Uuid> NewV7();

// Parses the 36-character text form (hexadecimal digits of either case, hyphens at positions 8, 13, 18 and 23).
// Anything else (braces, "urn:uuid:", 32 digits without hyphens) is refused with "invalid UUID: %q".
Result<Uuid> ParseUuid(std::string_view text);

}  // namespace quillomar
