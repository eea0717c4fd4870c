#include "internal/webviewhost/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>

#include "internal/webviewhost/bridge_testing.h"

namespace quillomar::webviewhost {
namespace {

using testing::FakeWindow;
using testing::PageOrigin;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = windowshell::SetShellLogHook([](int, std::string_view) {});
    windowshell::Service svc("Test");
    svc.Method("Nothing", [](const Context&) {})                                         // 0
        .Method("Value", [](const Context&, std::string s) { return "<" + s + ">"; })     // 1
        .Method("NaN", [](const Context&) { return std::nan(""); })                       // 2
        .Method("Plain", [](const Context&) -> Status { return Fail(Error("it failed")); })  // 3
        .Method("Throw", [](const Context&) -> Status { throw std::runtime_error("boom"); })  // 4
        .Method("Slow", [this](const Context&) {                                          // 5
          slowRelease_.get_future().wait();
          return std::string("slow");
        })
        .Method("Fast", [](const Context&) { return std::string("fast"); })               // 6
        .Raw("Who", [](const windowshell::CallInfo& c, const json::Value&) -> Result<windowshell::CallResult> {  // 7
          return windowshell::CallResult::Of(std::to_string(c.windowID) + "/" + c.windowName + "/" + c.clientID);
        });
    runtime_.Register(std::move(svc));
    ASSERT_TRUE(bridge_.Start(Context::Background(), &runtime_));
  }
  void TearDown() override { windowshell::SetShellLogHook(previous_); }

  windowshell::Runtime runtime_;
  hostTransport bridge_;
  std::promise<void> slowRelease_;
  windowshell::ShellLogHook previous_;
};

TEST_F(BridgeTest, Replies) {
  struct Case {
    std::string name;
    std::string message;
    windowshell::MessageOrigin origin;
    std::string want;  // empty: no reply
  };
  const windowshell::MessageOrigin page = PageOrigin();
  const Case cases[] = {
      {"no value", R"({"id":"a","object":0,"method":0})", page, R"(window._quillomarHostReply?.("a",true,{}))"},
      {"value with args", R"({"id":"b","object":0,"method":1,"args":["x&y"]})", page,
       R"(window._quillomarHostReply?.("b",true,"\u003cx\u0026y\u003e"))"},
      {"method missing", R"({"id":"c","object":0})", page,
       R"(window._quillomarHostReply?.("c",false,"runtime call without object or method"))"},
      {"object null", R"({"id":"c","object":null,"method":0})", page,
       R"(window._quillomarHostReply?.("c",false,"runtime call without object or method"))"},
      {"not JSON", "{\"id\":", page, ""},
      {"not an object", "[1]", page, ""},
      {"id of the wrong type", R"({"id":5,"object":0,"method":0})", page, ""},
      {"empty id", R"({"id":"","object":0,"method":0})", page, ""},
      {"no id", R"({"object":0,"method":0})", page, ""},
      {"frame", R"({"id":"f","object":0,"method":0})", {"app://quillomar", "app://quillomar", false}, ""},
      {"other origin", R"({"id":"f","object":0,"method":0})", {"https://x.example", "app://quillomar", true}, ""},
      {"id escaped", R"({"id":"<\u2028&","object":0,"method":0})", page,
       R"(window._quillomarHostReply?.("\u003c\u2028\u0026",true,{}))"},
      {"unencodable result", R"({"id":"n","object":0,"method":2})", page,
       R"(window._quillomarHostReply?.("n",false,"unable to encode the result: )"},
      {"plain failure", R"({"id":"p","object":0,"method":3})", page,
       R"(window._quillomarHostReply?.("p",false,"it failed"))"},
      {"call error without cause", R"({"id":"r","object":0,"method":99})", page,
       R"(window._quillomarHostReply?.("r",false,{"message":"unknown method 99 of Test","kind":"ReferenceError"}))"},
      {"call error with cause", R"({"id":"t","object":0,"method":1,"args":[1]})", page,
       R"(window._quillomarHostReply?.("t",false,{"message":"Test.Value: cannot decode argument 0","cause":)"},
      {"throwing method", R"({"id":"h","object":0,"method":4})", page,
       R"(window._quillomarHostReply?.("h",false,{"message":"Test.Throw failed unexpectedly","cause":"boom","kind":"RuntimeError"}))"},
      {"negative object", R"({"id":"g","object":-1,"method":0})", page,
       R"(window._quillomarHostReply?.("g",false,{"message":"unknown bound object -1 or method 0","kind":"ReferenceError"}))"},
      {"call details", R"({"id":"w","object":0,"method":7,"windowName":"main","clientId":"k","extra":1})", page,
       R"(window._quillomarHostReply?.("w",true,"7/main/k"))"},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    bridge_.handleMessage(&window, c.message, c.origin);
    auto got = window.Statements();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0]);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    const std::string& s = got[0];
    // A few wants are prefixes: the rest of the text comes from the JSON module's messages.
    if (c.want.back() == ')') {
      EXPECT_EQ(s, c.want) << c.name;
    } else {
      EXPECT_EQ(s.substr(0, c.want.size()), c.want) << c.name;
      EXPECT_EQ(s.back(), ')') << c.name;
    }
    EXPECT_EQ(s.find('\n'), std::string::npos) << c.name;
  }
}

TEST_F(BridgeTest, SlowFirstCallIsAnsweredAfterFastSecond) {
  auto window = std::make_shared<FakeWindow>();
  bridge_.HandleMessage(window, R"({"id":"slow","object":0,"method":5})", PageOrigin());
  bridge_.HandleMessage(window, R"({"id":"fast","object":0,"method":6})", PageOrigin());
  ASSERT_TRUE(window->WaitFor(1));
  slowRelease_.set_value();
  ASSERT_TRUE(window->WaitFor(2));
  auto got = window->Statements();
  EXPECT_EQ(got[0], R"(window._quillomarHostReply?.("fast",true,"fast"))");
  EXPECT_EQ(got[1], R"(window._quillomarHostReply?.("slow",true,"slow"))");
}

TEST_F(BridgeTest, StopWaitsForCallsAndRefusesNewOnes) {
  auto window = std::make_shared<FakeWindow>();
  for (int i = 0; i < 20; ++i) {
    bridge_.HandleMessage(window, R"({"id":"x","object":0,"method":0})", PageOrigin());
  }
  ASSERT_TRUE(bridge_.Stop());
  EXPECT_EQ(window->Statements().size(), 20u);
  bridge_.HandleMessage(window, R"({"id":"x","object":0,"method":0})", PageOrigin());
  ASSERT_TRUE(bridge_.Stop());
  EXPECT_EQ(window->Statements().size(), 20u);
}

TEST(BridgeNotStartedTest, AnswersAFailure) {
  hostTransport bridge;
  FakeWindow window;
  bridge.handleMessage(&window, R"({"id":"a","object":0,"method":0})", PageOrigin());
  ASSERT_EQ(window.Statements().size(), 1u);
  EXPECT_EQ(window.Statements()[0],
            R"(window._quillomarHostReply?.("a",false,"runtime call before the bridge started"))");
}

}  // namespace
}  // namespace quillomar::webviewhost
