#include "services/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "testing/tempdir.h"

namespace quillomar::services {
namespace {

// Runs the test inside a temporary working directory with QUILLOMAR_ZEL_HOME set to a relative home.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof(buf)), nullptr);
    oldWd_ = buf;
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    ::setenv("QUILLOMAR_ZEL_HOME", "rel/home", 1);
    ::unsetenv("QUILLOMAR_ZEL_INSTALLATION_ID");
    SetRegistryWarningSink([this](std::string_view l) { warnings_.emplace_back(l); });
  }
  void TearDown() override {
    SetRegistryWarningSink(nullptr);
    RegistryTestHooks() = {};
    ::unsetenv("QUILLOMAR_ZEL_HOME");
    ::unsetenv("QUILLOMAR_ZEL_INSTALLATION_ID");
    ASSERT_EQ(::chdir(oldWd_.c_str()), 0);
  }
  testing::TempDir tmp_;
  std::string oldWd_;
  std::vector<std::string> warnings_;
};

TEST_F(RegistryTest, ExportsTheAbsoluteHomeAndTheInstallation) {
  auto previews = std::make_shared<PreviewFileServer>();
  // The proxy resolver goes in first, before the home exists.
  bool homeExistedAtProxyStep = true;
  RegistryTestHooks().installProxy = [&] { homeExistedAtProxyStep = ::access("rel/home", F_OK) == 0; };
  auto r = NewRegistry(false, "", false, previews);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(homeExistedAtProxyStep);
  EXPECT_EQ(std::string(::getenv("QUILLOMAR_ZEL_HOME")), tmp_.Path("rel/home"));
  ASSERT_NE(::getenv("QUILLOMAR_ZEL_INSTALLATION_ID"), nullptr);
  EXPECT_EQ(std::string(::getenv("QUILLOMAR_ZEL_INSTALLATION_ID")), (*r)->BaseConfig().InstallationID());
  EXPECT_FALSE((*r)->BaseConfig().InstallationID().empty());
  EXPECT_EQ(&(*r)->Previews(), previews.get());
  auto bound = (*r)->BoundServices();
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0].Name(), "ConfigAPI");
  EXPECT_EQ(bound[1].Name(), "TelemetryAPI");
  EXPECT_EQ(bound[2].Name(), "UpdateAPI");
  // Telemetry opened the home's log set.
  EXPECT_EQ(::access("rel/home/logs/debug.log", F_OK), 0);
  EXPECT_EQ((*r)->ConfigAPI->GetStoragePath(), (*r)->BaseConfig().ConfigDir());
}

TEST_F(RegistryTest, AFailedExportClosesTheDatabaseAndFails) {
  RegistryTestHooks().setenv = [](const char* name, const char* value) {
    if (std::string_view(name) == "QUILLOMAR_ZEL_INSTALLATION_ID") return -1;
    return ::setenv(name, value, 1);
  };
  auto r = NewRegistry(false, "", false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("set QUILLOMAR_ZEL_INSTALLATION_ID: ")) << r.error().Message();
  // The database was closed: a new registry opens it again at once.
  RegistryTestHooks() = {};
  ASSERT_TRUE(NewRegistry(false, "", false, nullptr));
}

TEST_F(RegistryTest, ShutdownCleansPreviewsAndClosesOnce) {
  auto r = NewRegistry(false, "", false, nullptr);
  ASSERT_TRUE(r);
  tmp_.WriteText("p.txt", "x");
  int cleaned = 0;
  ASSERT_TRUE((*r)->Previews().RegisterPreviewFile(tmp_.Path("p.txt"), "", "", [&] { ++cleaned; }));
  (*r)->BindContext(Context::Background());
  (*r)->Initialize(Context::Background());
  (*r)->Shutdown(Context::Background());
  (*r)->Shutdown(Context::Background());
  EXPECT_EQ(cleaned, 1);
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace quillomar::services
