#include "usecase/localsecret/vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "core/base/base64.h"
#include "core/base/random.h"
#include "core/config/baseconfig.h"

namespace quillomar::localsecret {
namespace vault_impl {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxSealBytes = 1u << 30;
constexpr auto kCreateDeadline = std::chrono::seconds(10);
constexpr Base64Options kUnpadded{Base64Alphabet::kStd, false};

Error Locked(std::string_view detail) { return Errorf("%w: %s", ErrStoreLocked(), detail); }
Error Unavailable(std::string_view detail) { return Errorf("%w: %s", ErrStoreUnavailable(), detail); }

// Decodes the stored value; anything but unpadded standard Base64 of exactly 32 bytes is an invalid key.
Result<std::string> DecodeKey(std::string& stored) {
  auto key = Base64Decode(stored, kUnpadded);
  Zero(stored);
  if (!key) return Fail(Locked("master key is invalid"));
  if (key->size() != kKeySize) {
    Zero(*key);
    return Fail(Locked("master key is invalid"));
  }
  return key;
}

// Wipes a key copy on every way out of a scope.
struct KeyWipe {
  std::string& key;
  ~KeyWipe() { Zero(key); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The cipher fetched once: OpenSSL 3 otherwise looks the implementation up again on every initialisation, which
// costs more than sealing a small secret.
const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace vault_impl

const Error& ErrStoreLocked() {
  static const Error err = NewSentinel("local secret store locked");
  return err;
}

const Error& ErrStoreUnavailable() {
  static const Error err = NewSentinel("local secret store unavailable");
  return err;
}

void Zero(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Zero(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

Vault::Vault(sqlitepool::DB* db, std::string_view installationID, std::shared_ptr<KeyStore> keys)
    : db_(db), keys_(std::move(keys)) {
  const size_t begin = installationID.find_first_not_of(" \t\r\n\v\f");
  if (begin != std::string_view::npos) {
    const size_t end = installationID.find_last_not_of(" \t\r\n\v\f");
    installationID_ = std::string(installationID.substr(begin, end - begin + 1));
  }
  if (!keys_) keys_ = std::make_shared<platform::keystore::OSKeyStore>();
  hasEncrypted_ = [](const Context& ctx, sqlitepool::Querier& q) { return config::HasEncryptedState(ctx, q); };
}

Vault::~Vault() { Zero(masterKey_); }

Result<std::string> Vault::MasterKey(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (masterKey_.size() == vault_impl::kKeySize) return masterKey_;
  if (db_ == nullptr || !keys_ || installationID_.empty()) return Fail(vault_impl::Unavailable("keyring is not configured"));
  auto stored = keys_->Get(ctx, kKeyringService, installationID_);
  if (!stored) {
    if (IsNotFound(stored.error())) return CreateKey(ctx);
    return Fail(vault_impl::Unavailable("keyring read failed"));
  }
  auto key = vault_impl::DecodeKey(*stored);
  if (!key) return key;
  masterKey_ = *key;
  return key;
}

// Reached with the vault's lock held and the entry missing.
Result<std::string> Vault::CreateKey(const Context& parent) {
  using namespace vault_impl;
  auto pair = WithTimeout(parent, kCreateDeadline);
  const Context& ctx = pair.first;
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{pair.second};

  auto conn = db_->Conn(ctx);
  if (!conn) return Fail(Unavailable("config database unavailable"));
  if (!conn->ExecContext(ctx, "BEGIN IMMEDIATE")) {
    conn->Close();
    return Fail(Unavailable("config database lock failed"));
  }
  // Every way out without a commit rolls back; the connection always goes back. The rollback runs without the
  // deadline: it must happen even when the deadline is what ended the creation.
  bool committed = false;
  struct Finish {
    sqlitepool::Conn& conn;
    bool& committed;
    ~Finish() {
      if (!committed) (void)conn.ExecContext(Context::Background(), "ROLLBACK");
      (void)conn.Close();
    }
  } finish{*conn, committed};

  auto again = keys_->Get(ctx, kKeyringService, installationID_);
  if (again) {
    auto key = DecodeKey(*again);
    if (!key) return key;
    if (!conn->ExecContext(ctx, "COMMIT")) {
      Zero(*key);
      return Fail(Unavailable("config database unlock failed"));
    }
    committed = true;
    masterKey_ = *key;
    return key;
  }
  if (!IsNotFound(again.error())) return Fail(Unavailable("keyring read failed"));

  if (!hasEncrypted_) return Fail(Unavailable("encrypted state probe is not configured"));
  auto sealedExists = hasEncrypted_(ctx, *conn);
  if (!sealedExists) return Fail(Unavailable("encrypted state could not be verified"));
  if (*sealedExists) return Fail(Locked("master key is missing"));

  std::string key(kKeySize, '\0');
  if (!FillRandom(std::span<uint8_t>(Bytes(key), key.size()))) {
    Zero(key);
    return Fail(Unavailable("key generation failed"));
  }
  std::string encoded = Base64Encode(std::string_view(key), kUnpadded);
  auto stored = keys_->Set(ctx, kKeyringService, installationID_, encoded);
  Zero(encoded);
  if (!stored) {
    Zero(key);
    return Fail(Unavailable("keyring write failed"));
  }
  if (!conn->ExecContext(ctx, "COMMIT")) {
    // The entry stays in the credential store; the next attempt finds and uses it.
    Zero(key);
    return Fail(Unavailable("config database unlock failed"));
  }
  committed = true;
  masterKey_ = key;
  return key;
}

Result<Sealed> Vault::Seal(const Context& ctx, std::string_view associatedData, std::string_view plaintext) {
  using namespace vault_impl;
  auto key = MasterKey(ctx);
  if (!key) return Fail(key.error());
  KeyWipe wipe{*key};
  CipherCtx c;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, AES256GCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return Fail(Locked("initialize encryption"));
  }
  // OpenSSL counts lengths in int; no secret comes near that, and a larger one must not be cut short silently.
  if (plaintext.size() > kMaxSealBytes || associatedData.size() > kMaxSealBytes) {
    return Fail(Locked("initialize encryption"));
  }
  Sealed out;
  out.nonce.assign(kNonceSize, '\0');
  // OpenSSL's generator (seeded from the kernel) spares each seal a system call.
  if (RAND_bytes(Bytes(out.nonce), static_cast<int>(kNonceSize)) != 1) return Fail(Unavailable("generate nonce"));
  int len = 0;
  out.ciphertext.assign(plaintext.size() + kTagSize, '\0');
  bool ok = EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, Bytes(*key), Bytes(out.nonce)) == 1 &&
            (associatedData.empty() ||
             EVP_EncryptUpdate(c.ctx, nullptr, &len, Bytes(associatedData), static_cast<int>(associatedData.size())) ==
                 1);
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(c.ctx, Bytes(out.ciphertext), &len, Bytes(plaintext), static_cast<int>(plaintext.size())) == 1;
    written = len;
  }
  ok = ok && EVP_EncryptFinal_ex(c.ctx, Bytes(out.ciphertext) + written, &len) == 1;
  written += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 Bytes(out.ciphertext) + written) == 1;
  if (!ok) return Fail(Locked("initialize encryption"));
  return out;
}

Result<std::string> Vault::Open(const Context& ctx, std::string_view associatedData, std::string_view ciphertext,
                                std::string_view nonce) {
  using namespace vault_impl;
  auto key = MasterKey(ctx);
  if (!key) return Fail(key.error());
  KeyWipe wipe{*key};
  CipherCtx c;
  if (c.ctx == nullptr || nonce.size() != kNonceSize ||
      EVP_DecryptInit_ex(c.ctx, AES256GCM(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, Bytes(*key), Bytes(nonce)) != 1) {
    return Fail(Locked("invalid encryption metadata"));
  }
  auto undecryptable = [] { return Fail(Locked("ciphertext cannot be decrypted on this installation")); };
  if (ciphertext.size() < kTagSize || ciphertext.size() > kMaxSealBytes + kTagSize ||
      associatedData.size() > kMaxSealBytes) {
    return undecryptable();
  }
  const size_t bodySize = ciphertext.size() - kTagSize;
  std::string plain(bodySize, '\0');
  int len = 0;
  bool ok = associatedData.empty() || EVP_DecryptUpdate(c.ctx, nullptr, &len, Bytes(associatedData),
                                                        static_cast<int>(associatedData.size())) == 1;
  int written = 0;
  if (ok && bodySize > 0) {
    ok = EVP_DecryptUpdate(c.ctx, Bytes(plain), &len, Bytes(ciphertext), static_cast<int>(bodySize)) == 1;
    written = len;
  }
  std::string tag(ciphertext.substr(bodySize));
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(c.ctx, Bytes(plain) + written, &len) == 1;
  if (!ok) {
    Zero(plain);
    return undecryptable();
  }
  return plain;
}

quillomar::Status Vault::Status(const Context& ctx) {
  auto key = MasterKey(ctx);
  if (!key) return Fail(key.error());
  Zero(*key);
  return Ok();
}

}  // namespace quillomar::localsecret
