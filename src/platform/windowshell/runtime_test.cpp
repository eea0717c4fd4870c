#include "platform/windowshell/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/windowshell/transport.h"

namespace quillomar::windowshell {
namespace {

struct Pair {
  std::string name;
  int64_t count = 0;
};
void ToJSON(json::Writer& w, const Pair& p) {
  w.BeginObject();
  w.Field("name", p.name);
  w.Field("count", p.count);
  w.EndObject();
}
Status FromJSON(const json::Value& v, Pair& p, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("name", &p.name).Field("count", &p.count).Finish();
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetShellLogHook([this](int level, std::string_view text) {
      logs_.emplace_back(level, std::string(text));
    });
    Service first("First");
    first.Method("Nothing", [](const Context&) {});
    rt_.Register(std::move(first));
    Service svc("Calc");
    svc.Method("Add", [](const Context&, int64_t a, int64_t b) -> Result<int64_t> { return a + b; })
        .Method("Echo", [](const Context&, Pair p) { return p; })
        .Method("Fail", [](const Context&) -> Status { return Fail(Error("plain failure")); })
        .Method("Throw", [](const Context&) -> Status { throw std::runtime_error("boom"); })
        .Method("NaN", [](const Context&) { return std::nan(""); })
        .Method("Window", [](const Context&) -> Result<CallResult> { return CallResult(); })
        .Raw("Info", [](const CallInfo& call, const json::Value& args) -> Result<CallResult> {
          return CallResult::Of(call.windowName + "/" + call.clientID + "/" + std::to_string(args.size()));
        });
    rt_.Register(std::move(svc));
  }
  void TearDown() override { SetShellLogHook(previous_); }

  Result<std::string> Call(std::string_view method, std::optional<std::string> args) {
    auto ids = rt_.Find("Calc", method);
    EXPECT_TRUE(ids.has_value()) << method;
    RuntimeRequest req;
    req.object = ids->first;
    req.method = ids->second;
    req.args = std::move(args);
    req.windowName = "main";
    req.clientID = "c";
    auto r = rt_.Dispatch(Context::Background(), req);
    if (!r) return Fail(r.error());
    return r->Encode();
  }

  Runtime rt_;
  ShellLogHook previous_;
  std::vector<std::pair<int, std::string>> logs_;
};

TEST_F(RuntimeTest, NumbersFollowRegistrationAndDeclarationOrder) {
  EXPECT_EQ(rt_.Find("First", "Nothing"), std::make_pair(0u, 0u));
  EXPECT_EQ(rt_.Find("Calc", "Add"), std::make_pair(1u, 0u));
  EXPECT_EQ(rt_.Find("Calc", "Info"), std::make_pair(1u, 6u));
  EXPECT_FALSE(rt_.Find("Calc", "Missing").has_value());
  auto table = json::Write(rt_.Table(), json::kCompact);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table,
            R"({"services":[{"name":"First","object":0,"methods":{"Nothing":0}},{"name":"Calc","object":1,"methods":)"
            R"({"Add":0,"Echo":1,"Fail":2,"Throw":3,"NaN":4,"Window":5,"Info":6}}]})");
}

TEST_F(RuntimeTest, Calls) {
  struct Case {
    std::string method;
    std::optional<std::string> args;
    std::string want;      // encoded result, when the call succeeds
    std::string wantErr;   // error message otherwise
    std::string wantKind;  // call-error kind, empty for a plain error
  };
  const Case cases[] = {
      {"Add", "[2,3]", "5", "", ""},
      {"Add", "[2]", "", "Calc.Add expects 2 arguments, received 1", "TypeError"},
      {"Add", "[2,\"x\"]", "", "Calc.Add: cannot decode argument 1", "TypeError"},
      {"Add", "{\"a\":1}", "", "Calc.Add: arguments must be a JSON array", "TypeError"},
      {"Add", "[1,", "", "Calc.Add: arguments are not valid JSON", "TypeError"},
      {"Echo", R"([{"name":"n","count":4}])", R"({"name":"n","count":4})", "", ""},
      {"Window", std::nullopt, "null", "", ""},
      {"Window", "null", "null", "", ""},
      {"Fail", "[]", "", "plain failure", ""},
      {"Info", std::nullopt, "\"main/c/0\"", "", ""},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.args);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.method << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.method;
      continue;
    }
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().Message(), c.wantErr);
    const CallError* ce = FindCallError(r.error());
    if (c.wantKind.empty()) {
      EXPECT_EQ(ce, nullptr);
    } else {
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->kind, c.wantKind);
    }
  }
}

TEST_F(RuntimeTest, UnknownObjectOrMethodIsReferenceError) {
  for (auto [object, method] : {std::pair{7u, 0u}, std::pair{1u, 99u}}) {
    RuntimeRequest req;
    req.object = object;
    req.method = method;
    auto r = rt_.Dispatch(Context::Background(), req);
    ASSERT_FALSE(r);
    ASSERT_NE(FindCallError(r.error()), nullptr);
    EXPECT_EQ(FindCallError(r.error())->kind, "ReferenceError");
  }
}

TEST_F(RuntimeTest, ThrowingMethodFailsTheCallAndLogsOnce) {
  auto r = Call("Throw", std::nullopt);
  ASSERT_FALSE(r);
  const CallError* ce = FindCallError(r.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->kind, "RuntimeError");
  EXPECT_EQ(ce->cause, "boom");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_GT(logs_[0].first, 7);
  const std::string& text = logs_[0].second;
  EXPECT_EQ(text.substr(0, text.find('\n')), "panic in bound method Calc.Throw: boom");
  EXPECT_NE(text.find('\n'), std::string::npos) << "the stack follows on further lines";
  // The dispatcher keeps working afterwards.
  EXPECT_EQ(Call("Add", "[1,1]").value(), "2");
}

TEST_F(RuntimeTest, UnencodableResultFailsAtEncoding) {
  auto ids = rt_.Find("Calc", "NaN");
  RuntimeRequest req;
  req.object = ids->first;
  req.method = ids->second;
  auto r = rt_.Dispatch(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Encode());
}

TEST(CallErrorTest, JSONLeavesOutEmptyCause) {
  CallError e;
  e.message = "m";
  e.kind = "k";
  EXPECT_EQ(json::Marshal(e).value(), R"({"message":"m","kind":"k"})");
  e.cause = "c";
  EXPECT_EQ(json::Marshal(e).value(), R"({"message":"m","cause":"c","kind":"k"})");
  Error wrapped = Errorf("outer: %w", NewCallError("m", "c", "k"));
  ASSERT_NE(FindCallError(wrapped), nullptr);
  EXPECT_EQ(FindCallError(wrapped)->cause, "c");
}

TEST(ServicesTest, StartAndStopInRegistrationOrder) {
  Runtime rt;
  std::vector<std::string> order;
  for (std::string name : {"a", "b", "c"}) {
    Service s(name);
    s.OnStartup([&order, name](const Context&) -> Status {
       order.push_back("start " + name);
       if (name == "c") return Fail(Error("no"));
       return Ok();
     }).OnShutdown([&order, name] { order.push_back("stop " + name); });
    rt.Register(std::move(s));
  }
  EXPECT_FALSE(rt.StartServices(Context::Background()));
  rt.StopServices();
  EXPECT_EQ(order, (std::vector<std::string>{"start a", "start b", "start c", "stop a", "stop b"}));
}

TEST(OriginTest, OnlyOwnTopLevelPage) {
  const std::string page = "app://quillomar";
  EXPECT_TRUE(FromOwnTopLevelPage({"app://quillomar", page, true}));
  EXPECT_TRUE(FromOwnTopLevelPage({"APP://Quillomar", page, true}));
  EXPECT_FALSE(FromOwnTopLevelPage({"app://quillomar", page, false}));
  EXPECT_FALSE(FromOwnTopLevelPage({"https://evil.example", page, true}));
  EXPECT_FALSE(FromOwnTopLevelPage({"", page, true}));
  EXPECT_FALSE(FromOwnTopLevelPage({"null", page, true}));
  EXPECT_FALSE(FromOwnTopLevelPage({"", "", true}));
}

}  // namespace
}  // namespace quillomar::windowshell
