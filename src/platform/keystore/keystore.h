// The credential store that keeps device secrets (the vault's master key) outside every file of the program.
//
// On Linux the store is the Secret Service on the session bus (our own schema with the attributes "service" and
// "account"). A machine without a session bus, or with no Secret Service on it, falls back to a file key store: one
// 0600 file per entry in "$XDG_DATA_HOME/quillomar-zel-v2-keys/" (0700), outside the program's home so that a copied
// home never carries its key. The fallback is announced once per process on standard error, naming the folder.
//
// Get reads the file store first, then the Secret Service; Set writes to the Secret Service when there is one, else
// to the file store. A key that only the Secret Service keeps is out of reach while it is absent: Get answers not
// found, and the vault, finding sealed data, reads as locked instead of making a second key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::platform::keystore {

// A missing entry (test with IsNotFound or Is).
const Error& ErrEntryNotFound();

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The secret of the entry; a missing entry fails with ErrEntryNotFound. Every other failure is a read failure.
  virtual Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) = 0;
  virtual Status Set(const Context& ctx, std::string_view service, std::string_view account,
                     std::string_view secret) = 0;
};

// One 0600 file per entry in `dir`, named by the SHA-256 of the service and account (no outside text reaches a
// path). The folder is created 0700 and checked with lstat: a real directory owned by this user.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) override;
  Status Set(const Context& ctx, std::string_view service, std::string_view account,
             std::string_view secret) override;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// The Secret Service. Every call is bounded by the context and by ten seconds, so an unlock prompt cannot hold the
// caller. An item that matches but is locked fails as a read failure, never as missing: a locked collection answers
// a plain lookup with nothing.
class SecretServiceStore : public KeyStore {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) override;
  Status Set(const Context& ctx, std::string_view service, std::string_view account,
             std::string_view secret) override;
};

// Whether a session bus can be reached: DBUS_SESSION_BUS_ADDRESS is set, or "$XDG_RUNTIME_DIR/bus" is a socket.
bool SessionBusPresent();
// Whether a Secret Service answers on the session bus (false at once without a bus).
bool SecretServicePresent(const Context& ctx);
// "$XDG_DATA_HOME/quillomar-zel-v2-keys" ("$HOME/.local/share" when XDG_DATA_HOME is unset or relative).
Result<std::string> DefaultFileStoreDir();

// The operating system's credential store as described at the top. It keeps no state between calls, so a Secret
// Service that appears later is used from then on.
class OSKeyStore : public KeyStore {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) override;
  Status Set(const Context& ctx, std::string_view service, std::string_view account,
             std::string_view secret) override;
};

// Test seams, off unless a test sets them.
struct Hooks {
  // Replaces the file store folder.
  std::string fileStoreDir;
  // Receives the one-time announcement instead of standard error.
  void (*announce)(std::string_view line) = nullptr;
};
Hooks& TestHooks();
// Locks every collection of the Secret Service (as a fresh login without unlock leaves them).
Status LockSecretServiceForTesting(const Context& ctx);
// Lets the next fallback announce again.
void ResetAnnouncementForTesting();

}  // namespace quillomar::platform::keystore
