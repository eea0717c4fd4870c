#include "core/base/uuid.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "core/base/hex.h"
#include "core/base/random.h"

namespace quillomar {

namespace uuid_detail {

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Fetched once: OpenSSL 3 otherwise looks the algorithm up on every digest.
const EVP_MD* Sha1() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha1();
  }();
  return md;
}

Uuid FromLiteral(std::string_view text) {
  // Only used with the fixed namespace literals below, which are well-formed.
  return *ParseUuid(text);
}

void SetVersionAndVariant(Uuid& u, int version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

// The last (milliseconds, sub-millisecond fraction) handed out by NewV7, so that later UUIDs sort after earlier ones.
struct V7Clock {
  std::mutex mu;
  int64_t lastMillis = 0;
  int lastFraction = -1;
};

V7Clock& TheV7Clock() {
  static V7Clock clock;
  return clock;
}

}  // namespace uuid_detail

bool Uuid::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kLowerHexDigits[bytes[i] >> 4]);
    out.push_back(kLowerHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

Uuid NamespaceDNS() { return uuid_detail::FromLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }
Uuid NamespaceURL() { return uuid_detail::FromLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"); }
Uuid NamespaceOID() { return uuid_detail::FromLiteral("6ba7b812-9dad-11d1-80b4-00c04fd430c8"); }
Uuid NamespaceX500() { return uuid_detail::FromLiteral("6ba7b814-9dad-11d1-80b4-00c04fd430c8"); }

Result<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return Fail(Errorf("invalid UUID: %q", text));
  Uuid u;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (uuid_detail::IsHyphenPosition(i)) {
      if (text[i] != '-') return Fail(Errorf("invalid UUID: %q", text));
      ++i;
      continue;
    }
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid UUID: %q", text));
    u.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Result<Uuid> NewV4() {
  Uuid u;
  QUILLOMAR_TRY(FillRandom(u.bytes));
  uuid_detail::SetVersionAndVariant(u, 4);
  return u;
}

Uuid NewV5(const Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  const bool ok = EVP_DigestInit_ex(ctx, uuid_detail::Sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-1 is a default-provider algorithm that needs no configuration; a failure here is an allocation failure.
  if (!ok || len < 16) throw std::bad_alloc();
  Uuid u;
  std::memcpy(u.bytes.data(), digest, 16);
  uuid_detail::SetVersionAndVariant(u, 5);
  return u;
}

Result<Uuid> NewV7() {
  Uuid u;
  QUILLOMAR_TRY(FillRandom(u.bytes));
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t millis = nanos / 1'000'000;
  // Sub-millisecond precision in the 12 bits after the timestamp (the "increased clock precision" method of
  // RFC 9562): 4096 steps per millisecond.
  int fraction = static_cast<int>((nanos % 1'000'000) * 4096 / 1'000'000);
  {
    auto& clock = uuid_detail::TheV7Clock();
    std::lock_guard<std::mutex> lock(clock.mu);
    if (millis < clock.lastMillis || (millis == clock.lastMillis && fraction <= clock.lastFraction)) {
      millis = clock.lastMillis;
      fraction = clock.lastFraction + 1;
      if (fraction >= 4096) {
        ++millis;
        fraction = 0;
      }
    }
    clock.lastMillis = millis;
    clock.lastFraction = fraction;
  }
  const uint64_t ms = static_cast<uint64_t>(millis) & 0xffff'ffff'ffffULL;
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  u.bytes[6] = static_cast<uint8_t>(0x70 | (fraction >> 8));
  u.bytes[7] = static_cast<uint8_t>(fraction & 0xff);
  uuid_detail::SetVersionAndVariant(u, 7);
  return u;
}

}  // namespace quillomar
