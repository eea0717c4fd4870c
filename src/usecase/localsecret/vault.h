// The local secret vault: seals this device's secrets with AES-256-GCM under one random 32-byte master key per
// installation. The key lives only in the credential store, under the service "quillomar-zel-v2" and the
// installation identity, as unpadded standard Base64 (43 characters). Stores that own sealed values keep only the
// ciphertext (with its 16-byte tag at the end), the 12-byte nonce, the algorithm and the key version.
//
// The vault never replaces a lost key: when the entry is missing and sealed data exists, every operation fails as
// locked. A key is made only under the configuration database's write lock ("BEGIN IMMEDIATE"), so two vaults or
// two processes cannot both make one.
//
// Every failure is one of two classes, tested with Is: ErrStoreLocked (the key exists in principle but cannot be
// used) and ErrStoreUnavailable (the store or the database could not be reached or written). Messages read the
// class text, ": " and the detail.
//
// Thread-safety: all operations may run concurrently; key loading and creation are serialised by the vault's lock,
// after which Seal and Open each work on their own copy of the key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/keystore/keystore.h"

namespace quillomar::localsecret {

using platform::keystore::KeyStore;

inline constexpr std::string_view kKeyringService = "quillomar-zel-v2";

const Error& ErrStoreLocked();       // "local secret store locked"
const Error& ErrStoreUnavailable();  // "local secret store unavailable"

// Tells whether sealed data already exists; run on the connection that holds the write lock.
using EncryptedDataProbe = std::function<Result<bool>(const Context& ctx, sqlitepool::Querier& q)>;

struct Sealed {
  std::string ciphertext;  // with the GCM tag at the end
  std::string nonce;       // 12 bytes
};

// Overwrites the bytes with zeros in a way the compiler keeps.
void Zero(std::span<uint8_t> bytes);
void Zero(std::string& bytes);

class Vault {
 public:
  // `db` is the configuration database (not owned; nullptr gives a vault that reports "keyring is not configured").
  // A null key store means the operating system's; the probe is HasEncryptedState of the configuration database.
  Vault(sqlitepool::DB* db, std::string_view installationID, std::shared_ptr<KeyStore> keys = nullptr);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  Result<Sealed> Seal(const Context& ctx, std::string_view associatedData, std::string_view plaintext);
  Result<std::string> Open(const Context& ctx, std::string_view associatedData, std::string_view ciphertext,
                           std::string_view nonce);
  // Nothing when the master key is available (loaded or made now), else the failure of getting it.
  quillomar::Status Status(const Context& ctx);

  // For tests: replaces the probe (an empty function means none is configured).
  void SetProbeForTesting(EncryptedDataProbe probe) { hasEncrypted_ = std::move(probe); }

 private:
  Result<std::string> MasterKey(const Context& ctx);
  Result<std::string> CreateKey(const Context& ctx);

  sqlitepool::DB* db_;
  std::string installationID_;
  std::shared_ptr<KeyStore> keys_;
  EncryptedDataProbe hasEncrypted_;
  std::mutex mu_;
  std::string masterKey_;  // 32 bytes once loaded or made
};

}  // namespace quillomar::localsecret
