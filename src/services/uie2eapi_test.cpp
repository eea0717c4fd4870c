#include "services/uie2eapi.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/config/baseconfig.h"
#include "usecase/config/settings_testing.h"

namespace quillomar::services {
namespace {

class FakeApps : public UIE2EAppService {
 public:
  Result<json::Value> DecodeApp(std::string_view text) override {
    decoded = text.size();
    auto v = json::Value::Object();
    v.Set("id", json::Value::String("app-1"));
    return v;
  }
  Result<json::Value> Get(const Context&, const std::string&, const std::string&) override {
    return Fail(Error("not found"));
  }
  Result<json::Value> ListRuns(const Context&, const std::string&, const std::string&) override {
    return json::Value::Array();
  }
  Result<json::Value> Save(const Context&, const std::string&, const std::string& expected,
                           const json::Value& def) override {
    lastExpected = expected;
    return def;
  }
  size_t decoded = 0;
  std::string lastExpected = "unset";
};

class UIE2EAPITest : public configservice::testing::SettingsFixture {
 protected:
  void TearDown() override {
    unsetenv("QUILLOMAR_UI_E2E_INSTANCE_ID");
    unsetenv("QUILLOMAR_TEST_CLOUD_SYNC_ROOTS");
    unsetenv("QUILLOMAR_CLAUDE_CLI");
    SettingsFixture::TearDown();
  }
};

TEST_F(UIE2EAPITest, EveryMethodIsUnavailableOutsideTheMode) {
  unsetenv("QUILLOMAR_UI_E2E_INSTANCE_ID");
  auto apps = std::make_shared<FakeApps>();
  EXPECT_EQ(configuredUIE2EAPI(apps), nullptr);
  EXPECT_EQ(requireUIE2E(nullptr).error().Message(), "UI E2E fixture API is unavailable");
  UIE2EAPI api(apps);
  api.SetConfigDB(cfg_.DB());
  const std::vector<std::function<Status()>> calls = {
      [&] { return api.SetNextSaveDestination("/x", false); },
      [&] { return api.SetNextOpenFile("/x"); },
      [&] { return api.AddCloudSyncRoot("Drive", "/x"); },
      [&] { return api.UseClaudeCLIStandIn("/x"); },
      [&]() -> Status { auto r = api.SaveRetiredChatGPTConnection(ctx_); return r ? Ok() : Fail(r.error()); },
      [&]() -> Status { auto r = api.InstallApp(ctx_, "d", json::Value::Object()); return r ? Ok() : Fail(r.error()); },
      [&] { return api.InstallAppFixture(ctx_, "d", "{}"); },
      [&]() -> Status { auto r = api.GetApp(ctx_, "d", "a"); return r ? Ok() : Fail(r.error()); },
      [&]() -> Status { auto r = api.ListAppRuns(ctx_, "d", "a"); return r ? Ok() : Fail(r.error()); },
      [&] { return api.RewindExternalAssistantConsentReset(ctx_); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    auto st = calls[i]();
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().Message(), "UI E2E fixture API is unavailable") << i;
  }
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  EXPECT_EQ(configuredUIE2EAPI(nullptr), nullptr);
  UIE2EAPI noApps(nullptr);
  EXPECT_FALSE(noApps.SetNextOpenFile("/x"));
}

TEST_F(UIE2EAPITest, FixturesAndStandIns) {
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  auto apps = std::make_shared<FakeApps>();
  auto api = configuredUIE2EAPI(apps);
  ASSERT_NE(api, nullptr);
  api->SetConfigDB(cfg_.DB());
  EXPECT_TRUE(api->InstallAppFixture(ctx_, "d", std::string(kMaxAppFixtureBytes, ' ')));
  EXPECT_EQ(apps->decoded, kMaxAppFixtureBytes);
  EXPECT_EQ(apps->lastExpected, "");
  auto big = api->InstallAppFixture(ctx_, "d", std::string(kMaxAppFixtureBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "App fixture is too large");

  ASSERT_TRUE(api->AddCloudSyncRoot("Drive", "/a//b/"));
  ASSERT_TRUE(api->AddCloudSyncRoot(" Box", "/c"));
  EXPECT_STREQ(std::getenv("QUILLOMAR_TEST_CLOUD_SYNC_ROOTS"), "Drive|/a/b; Box|/c");
  EXPECT_EQ(api->AddCloudSyncRoot(" ", "/c").error().Message(), "a provider and an absolute path are required");
  EXPECT_EQ(api->AddCloudSyncRoot("P", "rel").error().Message(), "a provider and an absolute path are required");
  ASSERT_TRUE(api->UseClaudeCLIStandIn(" /bin/fake "));
  EXPECT_STREQ(std::getenv("QUILLOMAR_CLAUDE_CLI"), " /bin/fake ");
  ASSERT_TRUE(api->UseClaudeCLIStandIn("  "));
  EXPECT_EQ(std::getenv("QUILLOMAR_CLAUDE_CLI"), nullptr);

  auto id = api->SaveRetiredChatGPTConnection(ctx_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "e2e-retired-chatgpt");
}

TEST_F(UIE2EAPITest, RewoundConsentResetRunsAgainAtTheNextStart) {
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  auto api = configuredUIE2EAPI(std::make_shared<FakeApps>());
  api->SetConfigDB(cfg_.DB());
  ASSERT_TRUE(api->RewindExternalAssistantConsentReset(ctx_));
  auto count = [&](const std::string& q) {
    int64_t n = -1;
    EXPECT_TRUE(cfg_.DB().QueryRowContext(ctx_, q).Scan(n));
    return n;
  };
  const std::string migrations =
      "SELECT COUNT(*) FROM schema_migrations WHERE version IN ('010_external_assistant_consent_reset', "
      "'011_external_assistant_request_directory')";
  const std::string column =
      "SELECT COUNT(*) FROM pragma_table_info('external_assistant_connections') WHERE name = 'requested_cwd'";
  EXPECT_EQ(count(migrations), 0);
  EXPECT_EQ(count(column), 0);
  ASSERT_TRUE(cfg_.Close());
  auto again = config::NewBaseConfigWithDir(ctx_, dir_.Path("home"));
  ASSERT_TRUE(again) << again.error().Message();
  cfg_ = std::move(*again);
  EXPECT_EQ(count(migrations), 2);
  EXPECT_EQ(count(column), 1);
}

}  // namespace
}  // namespace quillomar::services
