#include "usecase/runtimeconfiguration/runtimeconfiguration.h"

#include <gtest/gtest.h>

namespace quillomar::runtimeconfiguration {
namespace {

using portable::RuntimeConfiguration;
using portable::RuntimeSetting;
using portable::RuntimeValue;

RuntimeValue Lit(std::string s) { return RuntimeValue{std::move(s), "", false}; }
RuntimeValue Secret(std::string s) { return RuntimeValue{std::nullopt, std::move(s), false}; }
RuntimeValue Omit() { return RuntimeValue{std::nullopt, "", true}; }

TEST(ComposeTest, AbsentDeclarationOverridesAndOverlay) {
  auto none = Compose(std::nullopt, {}, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->environment);
  EXPECT_FALSE(none->files);

  RuntimeConfiguration decl;
  decl.Environment["FIXED"] = RuntimeSetting{Lit("1"), false};
  decl.Environment["TOKEN"] = RuntimeSetting{Lit("default"), true};
  decl.Files["/home/app/config.json"] = RuntimeSetting{Lit("{}"), true};

  auto refused = Compose(decl, {{"FIXED", Lit("2")}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "runtime setting \"FIXED\" is not overridable");

  auto composed = Compose(decl, {{"TOKEN", Omit()}}, {{"/home/app/config.json", Omit()}});
  ASSERT_TRUE(composed) << composed.error().Message();
  ASSERT_TRUE(composed->environment);
  EXPECT_EQ(composed->environment->at("FIXED").Literal, "1");
  EXPECT_TRUE(composed->environment->at("TOKEN").Omit);

  auto resolved = Resolve(*composed->environment, *composed->files, {}, {});
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->omittedEnvironment, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(resolved->environment.count("TOKEN"), 0u);
  EXPECT_TRUE(resolved->files.empty());

  std::map<std::string, std::string> env{{"TOKEN", "inherited"}, {"FIXED", "old"}, {"PATH", "/bin"}};
  resolved->ApplyEnvironment(env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"FIXED", "1"}, {"PATH", "/bin"}}));
}

TEST(ResolveTest, SecretsTable) {
  struct Case {
    const char* name;
    RuntimeValue value;
    std::map<std::string, std::string> available;
    const char* want;  // expected value, or the error when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"literal", Lit("x"), {}, "x", false},
      {"empty literal", Lit(""), {}, "", false},
      {"approved and stored", Secret("api"), {{"api", "s3"}}, "s3", false},
      {"not approved", Secret("other"), {{"other", "s3"}}, "runtime configuration requires an approved local secret",
       true},
      {"not stored", Secret("api"), {}, "runtime configuration secret is unavailable on this device", true},
      {"holds NUL", Secret("api"), {{"api", std::string("a\0b", 3)}}, "runtime configuration secret contains NUL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve({{"VAR", c.value}}, {}, {"api"}, c.available);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->environment.at("VAR"), c.want);
    }
  }
}

TEST(EncodeTest, EnvelopeFormAndBudget) {
  auto text = Encode({{"B", "<&>"}, {"A", "\xe2\x80\xa8"}}, {}, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"environment":{"A":"\u2028","B":"\u003c\u0026\u003e"},"files":{},"omittedEnvironment":null})");
  text = Encode({}, {{"/x/y", "1"}}, {"Z", "A"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"environment":{},"files":{"/x/y":"1"},"omittedEnvironment":["Z","A"]})");

  const size_t base = Encode({{"A", ""}}, {}, {})->size();
  auto exact = Encode({{"A", std::string(kMaxEnvelopeBytes - base, 'x')}}, {}, {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxEnvelopeBytes);
  auto over = Encode({{"A", std::string(kMaxEnvelopeBytes - base + 1, 'x')}}, {}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "resolved runtime configuration exceeds its byte budget");
  // Resolve checks the same budget.
  auto resolved = Resolve({{"A", Lit(std::string(kMaxEnvelopeBytes - base + 1, 'x'))}}, {}, {}, {});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "resolved runtime configuration exceeds its byte budget");
}

TEST(SecretNamesTest, Table) {
  auto ok = NormalizeSecretEnvironmentNames({" API_KEY ", "API_KEY", "B2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"API_KEY", "B2"}));
  const std::vector<std::string> invalid = {"2B", "api_key", "QUILLOMAR_X", std::string(129, 'A'), "", "  ", "A-B", "\xc3\x84"};
  for (const std::string& bad : invalid) {
    auto r = NormalizeSecretEnvironmentNames({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "secret environment name is invalid") << bad;
  }
  EXPECT_TRUE(NormalizeSecretEnvironmentNames({std::string(128, 'A')}));
  std::vector<std::string> many(65, "A");
  EXPECT_EQ(NormalizeSecretEnvironmentNames(many).error().Message(), "too many secret environment names");
  many.pop_back();
  EXPECT_TRUE(NormalizeSecretEnvironmentNames(many));
}

}  // namespace
}  // namespace quillomar::runtimeconfiguration
