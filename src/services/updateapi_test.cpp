#include "services/updateapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/format.h"
#include "internal/updater/updater_testing.h"
#include "platform/updatelib/updatelib.h"
#include "usecase/config/settings_testing.h"

namespace quillomar::services {
namespace {

using updater::testing::Feed;
using updater::testing::FeedItem;
using updater::testing::FeedServer;
using updater::testing::Signer;

template <class F>
bool WaitFor(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class UpdateAPITest : public configservice::testing::SettingsFixture {
 protected:
  void TearDown() override {
    unsetenv("QUILLOMAR_UPDATE_FEED_URL");
    SettingsFixture::TearDown();
  }
};

TEST_F(UpdateAPITest, WithoutAFeedNothingIsSupported) {
  std::vector<UpdateStatus> events;
  auto api = startUpdates(service_, [&](std::string_view name, const UpdateStatus& s) {
    EXPECT_EQ(name, "updater:status");
    events.push_back(s);
  }, [] {});
  UpdateStatus s = api->Status();
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.State, "idle");
  EXPECT_TRUE(s.Automatic);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Format("{\"supported\":false,\"channel\":%q,\"state\":\"idle\",\"version\":\"\",\"automatic\":true}",
                          s.Channel));
  auto r = api->Restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no update is ready to install");
  api->Check();
  // The switch is stored and shown even without updates; the same value again sends nothing.
  ASSERT_TRUE(api->SetAutomatic(ctx_, false));
  ASSERT_TRUE(api->SetAutomatic(ctx_, false));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Automatic);
  EXPECT_FALSE(service_->AutomaticUpdates(ctx_).first);
  api->stop();
  api->stop();
}

TEST_F(UpdateAPITest, NoSettingsAndRepeatedReports) {
  int calls = 0;
  auto api = startUpdates(nullptr, [&](std::string_view, const UpdateStatus&) { ++calls; }, [] {});
  auto r = api->SetAutomatic(ctx_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update settings are not available");
  reportCurrent("available", "1.2");
  reportCurrent("available", "1.2");
  EXPECT_EQ(calls, 1);
  reportCurrent("idle", "ignored");
  EXPECT_EQ(api->Status().Version, "");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(versionOfRelease("quillomar@2.0.0-beta.1"), "2.0.0-beta.1");
  EXPECT_EQ(versionOfRelease("other"), "other");
}

TEST_F(UpdateAPITest, AQuitBeforeTheContextRunsOnceBound) {
  std::atomic<int> quits{0};
  auto api = startUpdates(service_, nullptr, [&] { ++quits; });
  api->quit();
  EXPECT_EQ(quits.load(), 0);
  api->setContext(ctx_);
  EXPECT_TRUE(WaitFor([&] { return quits.load() == 1; }));
  api->quit();
  EXPECT_EQ(quits.load(), 2);
}

class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLOMAR_UPDATE_FEED_URL", srv_.URL("/feed.xml").c_str(), 1);
    updatelib::SetCacheDir(dir_.Path("lib"));
  }
  void TearDown() override {
    unsetenv("QUILLOMAR_UPDATE_FEED_URL");
    updatelib::SetAskInstall(nullptr);
  }
  void Offer(int64_t build, const std::string& content) {
    const std::string name = Format("q-%d.run", build);
    srv_.SetFile(name, content);
    srv_.SetFeed(Feed(FeedItem(build, Format("9.%d", build), "/i/" + name, int64_t(content.size()),
                               signer_.Sign(content))));
  }
  quillomar::testing::TempDir dir_;
  FeedServer srv_;
  Signer signer_;
};

TEST_F(NativeTest, AutomaticModeGetsReadyAndSwitchingOffRemovesTheCache) {
  Offer(900, "#!/bin/sh\nexit 0\n");
  std::mutex mu;
  std::vector<std::string> states;
  UpdateSettings us;
  us.publicKey = signer_.PublicText();
  us.version = "1.0.0";
  us.automatic = true;
  us.quit = [] {};
  auto u = StartUpdater(us, [&](const UpdateStatus& s) {
    std::lock_guard<std::mutex> g(mu);
    states.push_back(s.State + ":" + s.Version);
  });
  EXPECT_TRUE(u->GetStatus().Supported);
  ASSERT_TRUE(WaitFor([&] { return u->GetStatus().State == "ready"; }));
  EXPECT_EQ(u->GetStatus().Version, "9.900");
  ASSERT_EQ(::access(updateCacheDir().c_str(), F_OK), 0);
  u->SetAutomatic(false);
  EXPECT_NE(::access(updateCacheDir().c_str(), F_OK), 0);
  EXPECT_EQ(u->GetStatus().State, "idle");
  auto r = u->Restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no update is ready to install");
  u->Stop();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(states.front(), "available:9.900");
}

TEST_F(NativeTest, TheLibrarysManualCheckInstallsAndRequestsShutdown) {
  const std::string record = dir_.Path("args.txt");
  Offer(901, "#!/bin/sh\necho \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n");
  std::atomic<int> quits{0};
  std::atomic<int> asked{0};
  updatelib::SetAskInstall([&](const std::string& version) {
    EXPECT_EQ(version, "9.901");
    ++asked;
    return true;
  });
  UpdateSettings us;
  us.publicKey = signer_.PublicText();
  us.version = "1.0.0";
  us.automatic = false;
  us.quit = [&] { ++quits; };
  std::mutex mu;
  std::vector<std::string> states;
  auto u = StartUpdater(us, [&](const UpdateStatus& s) {
    std::lock_guard<std::mutex> g(mu);
    states.push_back(s.State);
  });
  ASSERT_TRUE(u->GetStatus().Supported);
  u->Check();
  updatelib::WaitIdle();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return ::access(record.c_str(), F_OK) == 0; }));
  EXPECT_EQ(dir_.ReadText("args.txt"), "/S /relaunch\n");
  EXPECT_TRUE(WaitFor([&] { return quits.load() == 1; }));
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "available");
  }
  u->Stop();
}

}  // namespace
}  // namespace quillomar::services
