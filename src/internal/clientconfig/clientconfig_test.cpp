#include "internal/clientconfig/clientconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::clientconfig {
namespace {

constexpr const char* kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, const char* value) : name_(name) {
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
  }
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

TEST(ParseClientConfig, RulesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string edition;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"minimal", R"({"serverUrl":"https://s.example/","portalUrl":"https://p.example"})", "saas", ""},
      {"unknown key", R"({"serverUrl":"https://s","portalUrl":"https://p","extra":"x"})", "saas", "unknown"},
      {"unknown key in updates", R"({"serverUrl":"https://s","portalUrl":"https://p","updates":{"x":"y"}})", "saas",
       "unknown"},
      {"two values", R"({"serverUrl":"https://s","portalUrl":"https://p"} {})", "saas", "multiple JSON values"},
      {"stray text", R"({"serverUrl":"https://s","portalUrl":"https://p"} x)", "saas", "invalid trailing data: "},
      {"no server (saas)", R"({"portalUrl":"https://p"})", "saas", "serverUrl is required"},
      {"no server, no portal (saas)", R"({})", "saas", "serverUrl is required"},
      {"no server, no portal (enterprise)", R"({"serverUrl":"  "})", "enterprise", ""},
      {"only portal (enterprise)", R"({"portalUrl":"https://p"})", "enterprise", "serverUrl is required"},
      {"http elsewhere", R"({"serverUrl":"http://s.example","portalUrl":"https://p"})", "saas",
       "invalid serverUrl: Quillomar server URL must use HTTPS outside localhost"},
      {"http loopback", R"({"serverUrl":"http://127.0.0.1:8080","portalUrl":"http://localhost:5174"})", "saas", ""},
      {"query refused", R"({"serverUrl":"https://s?a=1","portalUrl":"https://p"})", "saas",
       "invalid serverUrl: invalid Quillomar server URL"},
      {"bad relay", R"({"serverUrl":"https://s","portalUrl":"https://p","relayGatewayUrl":"ftp://r"})", "saas",
       "invalid relayGatewayUrl: invalid Quillomar server URL"},
      {"bad ai gateway", R"({"serverUrl":"https://s","portalUrl":"https://p","aiGatewayUrl":"http://a.example"})", "saas",
       "invalid aiGatewayUrl: Quillomar server URL must use HTTPS outside localhost"},
      {"no portal", R"({"serverUrl":"https://s"})", "saas", "portalUrl is required"},
      {"bad feed", R"({"serverUrl":"https://s","portalUrl":"https://p","updates":{"feedBaseUrl":"u"}})", "saas",
       "invalid updates.feedBaseUrl: invalid Quillomar server URL"},
      {"short key", R"({"serverUrl":"https://s","portalUrl":"https://p","updates":{"publicEdKey":"AAAA"}})", "saas",
       "updates.publicEdKey must be a base64 ed25519 public key"},
      {"33-byte key",
       R"({"serverUrl":"https://s","portalUrl":"https://p","updates":{"publicEdKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
       "saas", "updates.publicEdKey must be a base64 ed25519 public key"},
      {"not JSON", "nope", "saas", "json"},
  };
  for (const Case& c : cases) {
    auto r = parseClientConfig(c.text, c.edition);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else if (c.wantErr == "unknown" || c.wantErr == "json") {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.wantErr)) << c.name << ": " << r.error().Message();
    }
  }
}

TEST(ParseClientConfig, NormalisesValues) {
  auto r = parseClientConfig(std::string(R"({"serverUrl":" https://s.example/api// ","portalUrl":"https://p/",)") +
                             R"("updates":{"feedBaseUrl":"https://u.example/app/","publicEdKey":"  )" + kKey + R"( "}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerURL, "https://s.example/api");
  EXPECT_EQ(r->PortalURL, "https://p");
  EXPECT_EQ(r->Updates.FeedBaseURL, "https://u.example/app");
  EXPECT_EQ(r->Updates.PublicEDKey, kKey);
}

TEST(LoadFirstClientConfig, OrderAndFailures) {
  testing::TempDir dir;
  const std::string good = R"({"serverUrl":"https://first","portalUrl":"https://p"})";
  const std::string dev = R"({"serverUrl":"https://dev","portalUrl":"https://p"})";
  dir.WriteText("a/quillomar.config.json", good);
  dir.WriteText("root/quillomar.config.dev.json", dev);
  auto r = loadFirstClientConfig({dir.Path("a/quillomar.config.json"), dir.Path("root/quillomar.config.dev.json")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerURL, "https://first");

  r = loadFirstClientConfig({dir.Path("missing/quillomar.config.json"), dir.Path("root/quillomar.config.dev.json")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerURL, "https://dev");

  dir.WriteText("bad/quillomar.config.json", "{} {}");
  r = loadFirstClientConfig({dir.Path("bad/quillomar.config.json"), dir.Path("root/quillomar.config.dev.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "parse Server client config " + dir.Path("bad/quillomar.config.json") + ": multiple JSON values");

  r = loadFirstClientConfig({"/nonexistent/x.json", "/nonexistent/y.json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Server client config not found; searched: /nonexistent/x.json, /nonexistent/y.json");
  r = loadFirstClientConfig({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Server client config not found; searched: ");
}

TEST(FindClientProjectRoot, WalksUpToBuildProductJSON) {
  testing::TempDir dir;
  dir.WriteText("tree/build/product.json", "{}");
  std::filesystem::create_directories(dir.Path("tree/src/deep"));
  EXPECT_EQ(findClientProjectRoot(dir.Path("tree/src/deep")), dir.Path("tree"));
  std::filesystem::create_directories(dir.Path("other/build/product.json"));
  std::filesystem::create_directories(dir.Path("other/x"));
  EXPECT_EQ(findClientProjectRoot(dir.Path("other/x")), "");
  EXPECT_EQ(uniqueClientConfigPaths({"/a//b/./c", "/a/b/c", "/a/d/../e"}), (std::vector<std::string>{"/a/b/c", "/a/e"}));
}

TEST(LoadClientConfig, UIEndToEndVariables) {
  {
    ScopedEnv server(kE2EServerEnv, " http://127.0.0.1:9000 ");
    ScopedEnv instance(kE2EInstanceEnv, nullptr);
    auto r = LoadClientConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "QUILLOMAR_UI_E2E_SERVER_URL requires QUILLOMAR_UI_E2E_INSTANCE_ID");
  }
  {
    ScopedEnv server(kE2EServerEnv, "http://127.0.0.1:9000/");
    ScopedEnv instance(kE2EInstanceEnv, "run-1");
    ScopedEnv relay(kE2ERelayEnv, "http://relay.test");
    auto r = LoadClientConfig();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ServerURL, "http://127.0.0.1:9000");
    EXPECT_EQ(r->PortalURL, "http://127.0.0.1:5174");
    EXPECT_EQ(r->RelayGatewayURL, "http://relay.test");
    EXPECT_TRUE(r->Updates.FeedBaseURL.empty());
  }
  {
    ScopedEnv server(kE2EServerEnv, "http://elsewhere.example");
    ScopedEnv instance(kE2EInstanceEnv, "run-1");
    auto r = LoadClientConfig();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("parse UI E2E Server client config: invalid serverUrl: "));
  }
}

}  // namespace
}  // namespace quillomar::clientconfig
