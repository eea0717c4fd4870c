// The one source that sees OpenSSL for device boxes.
#include "core/PortableContractLib/devicebox/devicebox.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace quillomar::devicebox {
namespace devicebox_impl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Holds a secret and wipes it on every way out.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const Error& ErrDoesNotOpen() {
  static const Error err("devicebox: box does not open with this key");
  return err;
}

// X25519 of a private key and a peer's public key. OpenSSL itself refuses an all-zero result (the peer key was a
// low-order point, so the "secret" is known to everyone); the zero test below keeps that true whatever the library
// version does.
Status X25519(const PrivateKey& privateKey, std::span<const uint8_t> peer, std::array<uint8_t, kKeyBytes>& out) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!priv || !pub) return Fail(Error("x25519: cannot load key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  size_t length = out.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == out.size();
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (!derived || any == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error("x25519: shared secret is all zero (low-order point)"));
  }
  return Ok();
}

Result<PublicKey> RawPublicKey(EVP_PKEY* key) {
  PublicKey pub{};
  size_t length = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &length) != 1 || length != pub.size()) {
    return Fail(Error("x25519: cannot read public key"));
  }
  return pub;
}

// HKDF-SHA256 over the shared secret, salted with the ephemeral key as it stands followed by the device's key.
Status DeriveKey(std::span<const uint8_t> sharedSecret, std::span<const uint8_t> ephemeralPublicKey,
                 const PublicKey& devicePublicKey, const Settings& settings, std::array<uint8_t, kKeyBytes>& out) {
  if (settings.infoLabel.size() != kInfoLabelBytes) {
    return Fail(Errorf("devicebox: info label must be %d bytes", kInfoLabelBytes));
  }
  std::vector<uint8_t> salt(ephemeralPublicKey.begin(), ephemeralPublicKey.end());
  salt.insert(salt.end(), devicePublicKey.begin(), devicePublicKey.end());
  size_t length = out.size();
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), sharedSecret.data(), static_cast<int>(sharedSecret.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(settings.infoLabel.data()),
                                  static_cast<int>(settings.infoLabel.size())) == 1 &&
      EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == out.size();
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error("hkdf: key derivation failed"));
  }
  return Ok();
}

}  // namespace devicebox_impl

void ToJSON(json::Writer& w, const Box& box) {
  w.BeginObject();
  w.Field("ephemeralPublicKey", box.EphemeralPublicKey);
  w.Field("nonce", box.Nonce);
  w.Field("ciphertext", box.Ciphertext);
  w.EndObject();
}

Status FromJSON(const json::Value& v, Box& box, const json::DecodeOptions& options) {
  return json::ObjectReader(v, options)
      .Field("ephemeralPublicKey", &box.EphemeralPublicKey)
      .Field("nonce", &box.Nonce)
      .Field("ciphertext", &box.Ciphertext)
      .Finish();
}

Aead::~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

Aead::Aead(Aead&& other) noexcept : key_(other.key_) { OPENSSL_cleanse(other.key_.data(), other.key_.size()); }

Result<std::vector<uint8_t>> Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                        std::span<const uint8_t> associatedData) const {
  using namespace devicebox_impl;
  if (nonce.size() != kNonceBytes || ciphertext.size() < kTagBytes) return Fail(ErrDoesNotOpen());
  const size_t bodySize = ciphertext.size() - kTagBytes;
  std::vector<uint8_t> out(bodySize + 1);  // never empty, so data() is a real buffer for OpenSSL
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) == 1;
  if (ok && !associatedData.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &length, associatedData.data(),
                           static_cast<int>(associatedData.size())) == 1;
  }
  int written = 0;
  if (ok && bodySize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(), static_cast<int>(bodySize)) == 1;
    written = length;
  }
  std::array<uint8_t, kTagBytes> tag{};
  std::copy(ciphertext.end() - kTagBytes, ciphertext.end(), tag.begin());
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrDoesNotOpen());
  }
  out.resize(bodySize);
  return out;
}

Result<Aead> aeadFor(std::span<const uint8_t> sharedSecret, std::span<const uint8_t> ephemeralPublicKey,
                     const PublicKey& devicePublicKey, const Settings& settings) {
  devicebox_impl::Secret<kKeyBytes> key;
  QUILLOMAR_TRY(devicebox_impl::DeriveKey(sharedSecret, ephemeralPublicKey, devicePublicKey, settings, key.bytes));
  return Aead(key.bytes);
}

Result<PublicKey> PublicKeyOf(const PrivateKey& privateKey) {
  devicebox_impl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return Fail(Error("x25519: cannot load key"));
  return devicebox_impl::RawPublicKey(key.get());
}

Result<std::vector<uint8_t>> Open(const std::optional<PrivateKey>& deviceKey, std::span<const uint8_t> associatedData,
                                  std::span<const uint8_t> ephemeralPublicKey, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> ciphertext, const Settings& settings) {
  using namespace devicebox_impl;
  if (!deviceKey) return Fail(Error("devicebox: no device key"));
  if (ephemeralPublicKey.size() != kKeyBytes) {
    return Fail(Errorf("devicebox: ephemeral key: %w",
                       Errorf("x25519: public key must be %d bytes, got %d", kKeyBytes, ephemeralPublicKey.size())));
  }
  Secret<kKeyBytes> shared;
  QUILLOMAR_TRY(X25519(*deviceKey, ephemeralPublicKey, shared.bytes));
  auto devicePublicKey = PublicKeyOf(*deviceKey);
  if (!devicePublicKey) return Fail(devicePublicKey.error());
  auto aead = aeadFor(shared.bytes, ephemeralPublicKey, *devicePublicKey, settings);
  if (!aead) return Fail(aead.error());
  if (nonce.size() != Aead::NonceSize()) return Fail(Error("devicebox: bad nonce"));
  return aead->Open(nonce, ciphertext, associatedData);
}

Result<std::vector<uint8_t>> Open(const std::optional<PrivateKey>& deviceKey, std::span<const uint8_t> associatedData,
                                  const Box& box, const Settings& settings) {
  return Open(deviceKey, associatedData, box.EphemeralPublicKey, box.Nonce, box.Ciphertext, settings);
}

namespace testing {

Result<std::pair<PrivateKey, PublicKey>> GenerateKeyPair() {
  using namespace devicebox_impl;
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(Error("x25519: key generation failed"));
  }
  Pkey key(raw);
  PrivateKey priv{};
  size_t length = priv.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &length) != 1) return Fail(Error("x25519: no private key"));
  auto pub = RawPublicKey(key.get());
  if (!pub) return Fail(pub.error());
  return std::make_pair(priv, *pub);
}

Result<Box> Seal(const PublicKey& devicePublicKey, std::span<const uint8_t> associatedData,
                 std::span<const uint8_t> plaintext, const Settings& settings) {
  using namespace devicebox_impl;
  auto ephemeral = GenerateKeyPair();
  if (!ephemeral) return Fail(ephemeral.error());
  Secret<kKeyBytes> shared;
  QUILLOMAR_TRY(X25519(ephemeral->first, devicePublicKey, shared.bytes));
  Secret<kKeyBytes> key;
  QUILLOMAR_TRY(DeriveKey(shared.bytes, ephemeral->second, devicePublicKey, settings, key.bytes));
  Box box;
  box.EphemeralPublicKey.assign(ephemeral->second.begin(), ephemeral->second.end());
  box.Nonce.resize(kNonceBytes);
  if (RAND_bytes(box.Nonce.data(), static_cast<int>(box.Nonce.size())) != 1) return Fail(Error("random failed"));
  box.Ciphertext.resize(plaintext.size() + kTagBytes + 1);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0, written = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), box.Nonce.data()) == 1;
  if (ok && !associatedData.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &length, associatedData.data(),
                           static_cast<int>(associatedData.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), box.Ciphertext.data(), &length, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    written = length;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), box.Ciphertext.data() + written, &length) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           box.Ciphertext.data() + plaintext.size()) == 1;
  if (!ok) return Fail(Error("aes-gcm: sealing failed"));
  box.Ciphertext.resize(plaintext.size() + kTagBytes);
  return box;
}

}  // namespace testing

}  // namespace quillomar::devicebox
