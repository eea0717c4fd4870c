#include "usecase/config/configapi.h"

#include <gtest/gtest.h>

#include "internal/webviewhost/bridge.h"
#include "internal/webviewhost/bridge_testing.h"
#include "usecase/config/settings_testing.h"

namespace quillomar::configservice {
namespace {

using MainRoadTest = testing::SettingsFixture;

// A page call through the bridge and the dispatcher reaches the settings over a real configuration database.
TEST_F(MainRoadTest, PageCallReachesGetConfig) {
  auto api = std::make_shared<ConfigAPI>(service_, cfg_.ConfigDir());
  api->Initialize(ctx_);
  windowshell::Runtime runtime;
  runtime.Register(windowshell::Service("AppAPI"));  // another service first, as the program registers them
  const uint32_t object = runtime.Register(api->Bind(api));
  auto ids = runtime.Find("ConfigAPI", "GetConfig");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, object);

  webviewhost::hostTransport bridge;
  ASSERT_TRUE(bridge.Start(ctx_, &runtime));
  auto window = std::make_shared<webviewhost::testing::FakeWindow>();
  const std::string call = R"({"id":"c1","object":)" + std::to_string(ids->first) + R"(,"method":)" +
                           std::to_string(ids->second) + "}";
  bridge.HandleMessage(window, call, webviewhost::testing::PageOrigin());
  ASSERT_TRUE(window->WaitFor(1));
  ASSERT_TRUE(bridge.Stop());

  const std::string statement = window->Statements()[0];
  const std::string head = R"(window._quillomarHostReply?.("c1",true,)";
  ASSERT_EQ(statement.substr(0, head.size()), head) << statement;
  ASSERT_EQ(statement.back(), ')');
  auto payload = json::Parse(statement.substr(head.size(), statement.size() - head.size() - 1));
  ASSERT_TRUE(payload) << statement;
  EXPECT_EQ(payload->Find("app")->Find("name")->Text(), "Quillomar Zel V2");
  EXPECT_EQ(payload->Find("storagePath")->Text(), cfg_.ConfigDir());
  EXPECT_EQ(payload->Find("storage")->Find("settings")->Find("agentChat")->Find("runningMessageMode")->Text(),
            "queue");
}

TEST_F(MainRoadTest, PageWritesAndReadsAWidth) {
  auto api = std::make_shared<ConfigAPI>(service_, cfg_.ConfigDir());
  windowshell::Runtime runtime;
  runtime.Register(api->Bind(api));
  webviewhost::hostTransport bridge;
  ASSERT_TRUE(bridge.Start(ctx_, &runtime));
  webviewhost::testing::FakeWindow window;
  auto set = runtime.Find("ConfigAPI", "SetFolderWorkspacePanelWidth");
  auto get = runtime.Find("ConfigAPI", "GetFolderWorkspacePanelWidth");
  auto path = runtime.Find("ConfigAPI", "GetStoragePath");
  ASSERT_TRUE(set && get && path);
  auto send = [&](const std::string& id, std::pair<uint32_t, uint32_t> m, const std::string& args) {
    bridge.handleMessage(&window,
                         R"({"id":")" + id + R"(","object":)" + std::to_string(m.first) + R"(,"method":)" +
                             std::to_string(m.second) + (args.empty() ? "" : R"(,"args":)" + args) + "}",
                         webviewhost::testing::PageOrigin());
  };
  send("a", *set, "[600.5]");
  send("b", *get, "");
  send("c", *set, "[100]");
  send("d", *path, "[]");
  auto s = window.Statements();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], R"(window._quillomarHostReply?.("a",true,{}))");
  EXPECT_EQ(s[1], R"(window._quillomarHostReply?.("b",true,601))");
  EXPECT_EQ(s[2], R"(window._quillomarHostReply?.("c",false,"Doveza panel width must be between 240 and 960"))");
  EXPECT_EQ(s[3], R"(window._quillomarHostReply?.("d",true,)" + json::Marshal(cfg_.ConfigDir()).value() + ")");
}

}  // namespace
}  // namespace quillomar::configservice
