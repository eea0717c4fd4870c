#include "platform/keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "testing/tempdir.h"

namespace quillomar::platform::keystore {
namespace {

const Context bg = Context::Background();

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FileKeyStoreTest, RoundTripMissingEntryAndPermissions) {
  testing::TempDir tmp;
  FileKeyStore store(tmp.Path("share/quillomar-zel-v2-keys"));
  auto missing = store.Get(bg, "svc", "acct");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(Is(missing.error(), ErrEntryNotFound()));

  ASSERT_TRUE(store.Set(bg, "svc", "acct", "secret-text"));
  auto got = store.Get(bg, "svc", "acct");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "secret-text");
  EXPECT_EQ(ModeOf(store.Dir()), 0700u);
  EXPECT_FALSE(store.Get(bg, "svc", "other"));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store.Dir())) names.push_back(e.path().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ModeOf(names[0]), 0600u);
  EXPECT_EQ(names[0].find("acct"), std::string::npos) << "outside text reached a file name";

  // A link put in place of the entry is not followed.
  testing::TempDir other;
  other.WriteText("planted", "not-ours");
  ASSERT_EQ(::unlink(names[0].c_str()), 0);
  ASSERT_EQ(::symlink(other.Path("planted").c_str(), names[0].c_str()), 0);
  auto linked = store.Get(bg, "svc", "acct");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(IsNotFound(linked.error()));
}

TEST(FileKeyStoreTest, WideFolderIsNarrowedAndLinkedFolderRefused) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Path("keys").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.Path("keys").c_str(), 0777), 0);
  FileKeyStore store(tmp.Path("keys"));
  ASSERT_TRUE(store.Set(bg, "s", "a", "v"));
  EXPECT_EQ(ModeOf(tmp.Path("keys")), 0700u);

  ASSERT_EQ(::symlink(tmp.Path("keys").c_str(), tmp.Path("link").c_str()), 0);
  FileKeyStore linked(tmp.Path("link"));
  EXPECT_FALSE(linked.Set(bg, "s", "a", "v"));
  EXPECT_FALSE(linked.Get(bg, "s", "a"));
}

TEST(OSKeyStoreTest, WithoutSessionBusTheFileStoreIsUsedAndAnnouncedOnce) {
  testing::TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.Path("runtime").c_str());
  ScopedEnv data("XDG_DATA_HOME", tmp.Path("data").c_str());
  ASSERT_FALSE(SessionBusPresent());
  static std::vector<std::string> lines;
  lines.clear();
  TestHooks().announce = [](std::string_view line) { lines.emplace_back(line); };
  ResetAnnouncementForTesting();

  OSKeyStore store;
  auto missing = store.Get(bg, "quillomar-zel-v2", "install-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ASSERT_TRUE(store.Set(bg, "quillomar-zel-v2", "install-1", "key-text"));
  auto got = store.Get(bg, "quillomar-zel-v2", "install-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "key-text");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Path("data/quillomar-zel-v2-keys")));

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Warning: ", 0), 0u);
  EXPECT_NE(lines[0].find(tmp.Path("data/quillomar-zel-v2-keys")), std::string::npos);
  EXPECT_EQ(lines[0].find("key-text"), std::string::npos);
  TestHooks().announce = nullptr;
}

// Runs only where a Secret Service answers (scripts/secret-service-tests.sh starts one with a throwaway keyring).
TEST(SecretServiceStoreTest, RoundTripAndMissingEntry) {
  // These cases write items and lock collections: only against the throwaway keyring the script starts.
  if (std::getenv("QUILLOMAR_TEST_SECRET_SERVICE") == nullptr || !SecretServicePresent(bg)) {
    GTEST_SKIP() << "no throwaway Secret Service";
  }
  SecretServiceStore store;
  const std::string account = NewV4()->String();
  auto missing = store.Get(bg, "quillomar-zel-v2-test", account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  ASSERT_TRUE(store.Set(bg, "quillomar-zel-v2-test", account, "key-text"));
  auto got = store.Get(bg, "quillomar-zel-v2-test", account);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "key-text");

  // A key the file store took while there was no bus is still found once a Secret Service is there.
  testing::TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.Path("data").c_str());
  auto dir = DefaultFileStoreDir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(FileKeyStore(*dir).Set(bg, "quillomar-zel-v2-test", account + "-file", "file-key"));
  auto fromFile = OSKeyStore().Get(bg, "quillomar-zel-v2-test", account + "-file");
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ(*fromFile, "file-key");

  // A locked collection must not read as a missing entry.
  ASSERT_TRUE(LockSecretServiceForTesting(bg));
  auto locked = store.Get(bg, "quillomar-zel-v2-test", account);
  ASSERT_FALSE(locked);
  EXPECT_FALSE(IsNotFound(locked.error())) << locked.error().Message();
}

}  // namespace
}  // namespace quillomar::platform::keystore
