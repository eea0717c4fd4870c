#include "usecase/localsecret/vault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/base/base64.h"
#include "core/config/baseconfig.h"
#include "testing/tempdir.h"

namespace quillomar::localsecret {
namespace {

using platform::keystore::ErrEntryNotFound;
using platform::keystore::FileKeyStore;
const Context bg = Context::Background();

// A key store in memory whose reads and writes can be made to fail or wait.
class MemoryKeyStore : public KeyStore {
 public:
  Result<std::string> Get(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu);
    ++gets;
    if (failGet) return Fail(Error("keyring is broken"));
    auto it = entries.find(Key(service, account));
    if (it == entries.end()) return Fail(ErrEntryNotFound());
    return it->second;
  }
  Status Set(const Context&, std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard<std::mutex> lock(mu);
    ++sets;
    if (failSet) return Fail(Error("keyring is read-only"));
    entries[Key(service, account)] = std::string(secret);
    return Ok();
  }
  static std::string Key(std::string_view service, std::string_view account) {
    return std::string(service) + "|" + std::string(account);
  }
  std::optional<std::string> Entry(std::string_view account) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = entries.find(Key(kKeyringService, account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, std::string> entries;
  bool failGet = false;
  bool failSet = false;
  int gets = 0;
  int sets = 0;
};

// Adds a delay to every read of another store: widens the window in which two makers race.
class SlowKeyStore : public KeyStore {
 public:
  explicit SlowKeyStore(std::shared_ptr<KeyStore> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(const Context& ctx, std::string_view s, std::string_view a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return inner_->Get(ctx, s, a);
  }
  Status Set(const Context& ctx, std::string_view s, std::string_view a, std::string_view v) override {
    auto st = inner_->Set(ctx, s, a, v);
    if (st && killAfterSet) ::kill(::getpid(), SIGKILL);
    return st;
  }
  bool killAfterSet = false;

 private:
  std::shared_ptr<KeyStore> inner_;
};

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::NewBaseConfigWithDir(bg, tmp_.Path("home"));
    ASSERT_TRUE(c) << c.error().Message();
    cfg_ = std::move(*c);
  }
  void TearDown() override { (void)cfg_.Close(); }
  std::unique_ptr<Vault> NewVault(std::string_view id = "install-1") {
    return std::make_unique<Vault>(&cfg_.DB(), id, keys_);
  }

  testing::TempDir tmp_;
  config::BaseConfig cfg_;
  std::shared_ptr<MemoryKeyStore> keys_ = std::make_shared<MemoryKeyStore>();
};

TEST_F(VaultTest, FreshInstallMakesTheKeyAndASecondVaultOpensWhatTheFirstSealed) {
  auto first = NewVault();
  auto sealed = first->Seal(bg, "purpose:owner", "s3cret");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->nonce.size(), 12u);
  EXPECT_EQ(sealed->ciphertext.size(), 6u + 16u);
  auto entry = keys_->Entry("install-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size(), 43u);
  EXPECT_EQ(entry->find('='), std::string::npos);

  auto second = NewVault("  install-1\n");
  auto opened = second->Open(bg, "purpose:owner", sealed->ciphertext, sealed->nonce);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "s3cret");
  EXPECT_EQ(keys_->sets, 1);

  // Two seals of the same plaintext differ in nonce and ciphertext.
  auto again = first->Seal(bg, "purpose:owner", "s3cret");
  ASSERT_TRUE(again);
  EXPECT_NE(again->nonce, sealed->nonce);
  EXPECT_NE(again->ciphertext, sealed->ciphertext);

  // The key is read once per vault.
  const int gets = keys_->gets;
  ASSERT_TRUE(second->Status(bg));
  ASSERT_TRUE(second->Seal(bg, "", ""));
  EXPECT_EQ(keys_->gets, gets);
}

TEST_F(VaultTest, MissingKeyWithSealedDataIsLockedAndWritesNothing) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"marker", "INSERT INTO encrypted_state_markers (kind, marked_at) VALUES ('x', '2026-01-01T00:00:00Z')"},
      {"sealed row",
       "INSERT INTO remote_mcp_credential_profiles (id, scope_key, label, auth_kind, ciphertext, nonce, algorithm,"
       " created_at, updated_at) VALUES ('p', 's', 'l', 'bearer', x'00', x'00', 'AES-256-GCM', 't', 't')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cfg_.DB().ExecContext(bg, "DELETE FROM encrypted_state_markers; DELETE FROM remote_mcp_credential_profiles"));
    auto ins = cfg_.DB().ExecContext(bg, c.sql);
    ASSERT_TRUE(ins) << ins.error().Message();
    auto vault = NewVault();
    const std::string want = "local secret store locked: master key is missing";
    auto sealed = vault->Seal(bg, "a", "p");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().Message(), want);
    EXPECT_TRUE(Is(sealed.error(), ErrStoreLocked()));
    EXPECT_FALSE(Is(sealed.error(), ErrStoreUnavailable()));
    auto opened = vault->Open(bg, "a", std::string(20, 'x'), std::string(12, 'n'));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), want);
    auto status = vault->Status(bg);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), want);
    EXPECT_EQ(keys_->sets, 0);
    EXPECT_FALSE(keys_->Entry("install-1"));
  }
}

TEST_F(VaultTest, FailuresCarryTheirClassAndDetail) {
  struct Case {
    const char* name;
    std::function<void(MemoryKeyStore&)> setup;
    const char* id;
    const char* want;
    const Error* cls;
  };
  const std::string key16 = Base64Encode(std::string(16, 'k'), {Base64Alphabet::kStd, false});
  const std::string padded = Base64Encode(std::string(32, 'k'), {Base64Alphabet::kStd, true});
  const Case cases[] = {
      {"padded key", [&](MemoryKeyStore& k) { k.entries[MemoryKeyStore::Key(kKeyringService, "install-1")] = padded; },
       "install-1", "local secret store locked: master key is invalid", &ErrStoreLocked()},
      {"16-byte key", [&](MemoryKeyStore& k) { k.entries[MemoryKeyStore::Key(kKeyringService, "install-1")] = key16; },
       "install-1", "local secret store locked: master key is invalid", &ErrStoreLocked()},
      {"blank identity", [](MemoryKeyStore&) {}, " \t ", "local secret store unavailable: keyring is not configured",
       &ErrStoreUnavailable()},
      {"read failure", [](MemoryKeyStore& k) { k.failGet = true; }, "install-1",
       "local secret store unavailable: keyring read failed", &ErrStoreUnavailable()},
      {"write failure", [](MemoryKeyStore& k) { k.failSet = true; }, "install-1",
       "local secret store unavailable: keyring write failed", &ErrStoreUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_ = std::make_shared<MemoryKeyStore>();
    c.setup(*keys_);
    auto vault = NewVault(c.id);
    auto status = vault->Status(bg);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want);
    EXPECT_TRUE(Is(status.error(), *c.cls));
    auto sealed = vault->Seal(bg, "", "x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().Message(), c.want);
  }
  // A failed write leaves no transaction behind: the database takes a write at once.
  EXPECT_TRUE(cfg_.DB().ExecContext(bg, "INSERT INTO encrypted_state_markers (kind, marked_at) VALUES ('k', 't')"));

  Vault unconfigured(nullptr, "install-1", keys_);
  auto status = unconfigured.Status(bg);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "local secret store unavailable: keyring is not configured");
}

TEST_F(VaultTest, OpenRefusesBadNonceOtherAssociatedDataAndAlteredBytes) {
  auto vault = NewVault();
  auto sealed = vault->Seal(bg, "ad-1", "payload");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    std::string ad, ciphertext, nonce;
    const char* want;
  };
  std::string altered = sealed->ciphertext;
  altered[0] ^= 1;
  const Case cases[] = {
      {"11-byte nonce", "ad-1", sealed->ciphertext, sealed->nonce.substr(0, 11),
       "local secret store locked: invalid encryption metadata"},
      {"other associated data", "ad-2", sealed->ciphertext, sealed->nonce,
       "local secret store locked: ciphertext cannot be decrypted on this installation"},
      {"altered ciphertext", "ad-1", altered, sealed->nonce,
       "local secret store locked: ciphertext cannot be decrypted on this installation"},
      {"shorter than a tag", "ad-1", "short", sealed->nonce,
       "local secret store locked: ciphertext cannot be decrypted on this installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = vault->Open(bg, c.ad, c.ciphertext, c.nonce);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.want);
    EXPECT_TRUE(Is(opened.error(), ErrStoreLocked()));
  }
  // Another installation's key does not open it either.
  auto otherKeys = std::make_shared<MemoryKeyStore>();
  Vault other(&cfg_.DB(), "install-1", otherKeys);
  auto foreign = other.Open(bg, "ad-1", sealed->ciphertext, sealed->nonce);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "local secret store locked: ciphertext cannot be decrypted on this installation");
}

TEST_F(VaultTest, ProbeFailuresAreUnavailable) {
  auto vault = NewVault();
  vault->SetProbeForTesting(nullptr);
  EXPECT_EQ(vault->Status(bg).error().Message(),
            "local secret store unavailable: encrypted state probe is not configured");
  vault->SetProbeForTesting([](const Context&, sqlitepool::Querier&) -> Result<bool> { return Fail(Error("boom")); });
  EXPECT_EQ(vault->Status(bg).error().Message(),
            "local secret store unavailable: encrypted state could not be verified");
  EXPECT_EQ(keys_->sets, 0);
}

// Runs `body` in a forked child; returns its id. Forks happen on the test's main thread only: a fork while another
// thread is inside the allocator leaves the child a lock nobody will release.
pid_t StartChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The child's exit status, or the signal that ended it, negated.
int WaitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

int InChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

TEST_F(VaultTest, TwoProcessesRacingEndWithOneKey) {
  const std::string keyDir = tmp_.Path("keys");
  const std::string home = tmp_.Path("home");
  auto child = [&](const std::string& out) {
    return [=]() {
      auto cfg = config::NewBaseConfigWithDir(bg, home);
      if (!cfg) return 2;
      auto store = std::make_shared<SlowKeyStore>(std::make_shared<FileKeyStore>(keyDir));
      Vault vault(&cfg->DB(), "install-1", store);
      auto sealed = vault.Seal(bg, "ad", "race");
      if (!sealed) return 3;
      std::ofstream(out, std::ios::binary) << Base64Encode(sealed->ciphertext) << "\n" << Base64Encode(sealed->nonce);
      return 0;
    };
  };
  // Both children run at once; the slow key store keeps both past their first lookup before either makes a key.
  const pid_t a = StartChild(child(tmp_.Path("a.out")));
  const pid_t b = StartChild(child(tmp_.Path("b.out")));
  ASSERT_EQ(WaitChild(a), 0);
  ASSERT_EQ(WaitChild(b), 0);
  Vault vault(&cfg_.DB(), "install-1", std::make_shared<FileKeyStore>(keyDir));
  for (const char* name : {"a.out", "b.out"}) {
    std::ifstream in(tmp_.Path(name));
    std::string ct, nonce;
    in >> ct >> nonce;
    auto opened = vault.Open(bg, "ad", *Base64Decode(ct), *Base64Decode(nonce));
    ASSERT_TRUE(opened) << name << ": " << opened.error().Message();
    EXPECT_EQ(*opened, "race");
  }
}

TEST_F(VaultTest, ChildKilledBetweenSetAndCommitLeavesAKeyTheNextStartUses) {
  const std::string keyDir = tmp_.Path("keys");
  const std::string home = tmp_.Path("home");
  const int status = InChild([=]() {
    auto cfg = config::NewBaseConfigWithDir(bg, home);
    if (!cfg) return 2;
    auto store = std::make_shared<SlowKeyStore>(std::make_shared<FileKeyStore>(keyDir));
    store->killAfterSet = true;
    Vault vault(&cfg->DB(), "install-1", store);
    (void)vault.Status(bg);
    return 4;
  });
  ASSERT_EQ(status, -SIGKILL);
  FileKeyStore files(keyDir);
  auto left = files.Get(bg, kKeyringService, "install-1");
  ASSERT_TRUE(left);
  // Sealed data now exists, so a vault that made a second key would fail or replace the entry.
  ASSERT_TRUE(config::MarkEncryptedState(bg, cfg_.DB(), "test"));
  Vault vault(&cfg_.DB(), "install-1", std::make_shared<FileKeyStore>(keyDir));
  auto sealed = vault.Seal(bg, "", "after crash");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(*files.Get(bg, kKeyringService, "install-1"), *left);
}

}  // namespace
}  // namespace quillomar::localsecret

namespace quillomar::localsecret {
namespace {

// Runs only where a Secret Service answers (scripts/secret-service-tests.sh starts one with a throwaway keyring).
TEST(VaultSecretServiceTest, FreshInstallSecondVaultAndLockedKeyring) {
  // These cases write items and lock collections: only against the throwaway keyring the script starts.
  if (std::getenv("QUILLOMAR_TEST_SECRET_SERVICE") == nullptr || !platform::keystore::SecretServicePresent(bg)) {
    GTEST_SKIP() << "no throwaway Secret Service";
  }
  testing::TempDir tmp;
  auto cfg = config::NewBaseConfigWithDir(bg, tmp.Path("home"));
  ASSERT_TRUE(cfg);
  const std::string id = cfg->InstallationID();
  platform::keystore::SecretServiceStore secrets;
  ASSERT_TRUE(IsNotFound(secrets.Get(bg, kKeyringService, id).error()));

  Vault first(&cfg->DB(), id);
  auto sealed = first.Seal(bg, "ad", "secret");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_TRUE(secrets.Get(bg, kKeyringService, id)) << "the key did not go to the Secret Service";
  Vault second(&cfg->DB(), id);
  auto opened = second.Open(bg, "ad", sealed->ciphertext, sealed->nonce);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "secret");

  ASSERT_TRUE(platform::keystore::LockSecretServiceForTesting(bg));
  Vault third(&cfg->DB(), id);
  auto status = third.Status(bg);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "local secret store unavailable: keyring read failed");
  (void)cfg->Close();
}

}  // namespace
}  // namespace quillomar::localsecret
