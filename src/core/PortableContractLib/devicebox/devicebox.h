// A device box: a secret sealed for one device. The sender, knowing the device's X25519 public key, makes a one-time
// X25519 key pair and seals the value so that only the holder of the device's private key can open it. This program
// only opens boxes.
//
// Box (JSON object, every member standard Base64 with padding):
//   ephemeralPublicKey   the sender's one-time X25519 public key, 32 bytes
//   nonce                the AES-GCM nonce, 12 bytes
//   ciphertext           the sealed value followed by the 16-byte authentication tag
//
// Key schedule:
//   shared = X25519(device private key, ephemeralPublicKey)      an all-zero result (a low-order point) fails
//   salt   = ephemeralPublicKey || device public key             64 bytes, the ephemeral key as it stands in the box
//   key    = HKDF-SHA256(shared, salt, info label, 32 bytes)     the label is 22 ASCII bytes shared with the sealer
//   value  = AES-256-GCM open(key, nonce, ciphertext, associated data given by the caller)
//
// No partial value is ever returned, and the secrets derived on the way are wiped. Safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::devicebox {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kInfoLabelBytes = 22;
// The info label of the key derivation. It is the sealing side's value, and a deployment whose sealer uses another
// label sets that one in Settings.
inline constexpr std::string_view kDefaultInfoLabel = "quillomar-devicebox-v1";
static_assert(kDefaultInfoLabel.size() == kInfoLabelBytes);

struct Settings {
  std::string infoLabel = std::string(kDefaultInfoLabel);  // exactly 22 bytes
};

using PrivateKey = std::array<uint8_t, kKeyBytes>;
using PublicKey = std::array<uint8_t, kKeyBytes>;

struct Box {
  std::vector<uint8_t> EphemeralPublicKey;
  std::vector<uint8_t> Nonce;
  std::vector<uint8_t> Ciphertext;
};
void ToJSON(json::Writer& w, const Box& box);
Status FromJSON(const json::Value& v, Box& box, const json::DecodeOptions& options);

// An AES-256-GCM key derived by the key schedule. The key bytes are wiped when the value goes.
class Aead {
 public:
  explicit Aead(const std::array<uint8_t, kKeyBytes>& key) : key_(key) {}
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&&) = delete;

  static constexpr size_t NonceSize() { return kNonceBytes; }
  // The plaintext, or "devicebox: box does not open with this key" (a failed tag, or a ciphertext shorter than it).
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                    std::span<const uint8_t> associatedData) const;

 private:
  std::array<uint8_t, kKeyBytes> key_;
};

// The cipher of the key schedule for a shared secret, the ephemeral public key bytes and the device's public key.
Result<Aead> aeadFor(std::span<const uint8_t> sharedSecret, std::span<const uint8_t> ephemeralPublicKey,
                     const PublicKey& devicePublicKey, const Settings& settings = {});

// Opens a box: "devicebox: no device key" (no private key), "devicebox: ephemeral key: %w" (not 32 bytes), the
// X25519 failure for an all-zero shared secret, "devicebox: bad nonce" (not 12 bytes), "devicebox: box does not open
// with this key".
Result<std::vector<uint8_t>> Open(const std::optional<PrivateKey>& deviceKey, std::span<const uint8_t> associatedData,
                                  std::span<const uint8_t> ephemeralPublicKey, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> ciphertext, const Settings& settings = {});
Result<std::vector<uint8_t>> Open(const std::optional<PrivateKey>& deviceKey, std::span<const uint8_t> associatedData,
                                  const Box& box, const Settings& settings = {});

// The X25519 public key of a private key.
Result<PublicKey> PublicKeyOf(const PrivateKey& privateKey);

namespace testing {
// A fresh device key pair, and the sealing side of the schedule, for tests of the opening side.
Result<std::pair<PrivateKey, PublicKey>> GenerateKeyPair();
Result<Box> Seal(const PublicKey& devicePublicKey, std::span<const uint8_t> associatedData,
                 std::span<const uint8_t> plaintext, const Settings& settings = {});
}  // namespace testing

}  // namespace quillomar::devicebox
