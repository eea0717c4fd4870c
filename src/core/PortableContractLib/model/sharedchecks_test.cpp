#include "core/PortableContractLib/model/sharedchecks.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/model/url.h"

namespace quillomar::portable {
namespace sharedchecks_test {

using testing::Outcome;

json::Value NestedArrays(int depth) {
  json::Value v = json::Value::Array();
  for (int i = 1; i < depth; ++i) v = json::Value::Array({v});
  return v;
}

ScopeRef Ref(std::string kind, std::string ref, std::string id = "id") { return {id, kind, ref, "", ""}; }

}  // namespace sharedchecks_test

using namespace sharedchecks_test;

TEST(URL, Parsing) {
  auto u = ParseURL("HTTPS://user:pw@Host.example:8443/a/b%20c?q=1&r#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->UserInfo, "user:pw");
  EXPECT_EQ(u->Host, "Host.example");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Path, "/a/b%20c");
  EXPECT_EQ(u->Query, "q=1&r");
  EXPECT_EQ(u->Fragment, "frag");
  auto v6 = ParseURL("https://[::1]:443/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "[::1]");
  EXPECT_EQ(v6->HostWithPort(), "[::1]:443");
  for (std::string_view bad : {"", "no-scheme", "1http://h", "https://h/a b", "https://h/%zz", "https://h:x/",
                               "https://[::1/", "https://h\x01/", "https://h/\xC3\xA9"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, ValidHTTPSURL) {
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {" https://h/x?q ", true}, {"https://h", true},       {"HTTPS://h/x", true}, {"https://:443/x", true},
      {"http://h", false},       {"https://u@h", false},    {"https://@h", false}, {"https://h#f", false},
      {"https://h#", false},     {"https:///x", false},     {"https:h", false},    {"ftp://h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHTTPSURL(c.url), c.want) << c.url;
}

TEST(SharedChecks, JSONValueBounds) {
  EXPECT_EQ(Outcome(ValidateJSONValue(NestedArrays(64), 1)), "ok");
  EXPECT_EQ(Outcome(ValidateJSONValue(NestedArrays(65), 1)), "JSON nesting exceeds portable limit");
  EXPECT_EQ(Outcome(ValidateJSONValue(json::Value(), 65)), "JSON nesting exceeds portable limit");

  json::Value object = json::Value::Object();
  for (int i = 0; i < 10000; ++i) object.Add("k" + std::to_string(i), json::Value());
  EXPECT_EQ(Outcome(ValidateJSONValue(object, 0)), "ok");
  object.Add("one-more", json::Value());
  EXPECT_EQ(Outcome(ValidateJSONValue(object, 0)), "JSON object exceeds portable limit");

  json::Value array = json::Value::Array(std::vector<json::Value>(10001));
  EXPECT_EQ(Outcome(ValidateJSONValue(array, 0)), "JSON array exceeds portable limit");
  EXPECT_EQ(Outcome(ValidateJSONValue(json::Value::String(std::string(1048576, 's')), 0)), "ok");
  EXPECT_EQ(Outcome(ValidateJSONValue(json::Value::String(std::string(1048577, 's')), 0)),
            "JSON string exceeds portable limit");
  json::Value longKey = json::Value::Object();
  longKey.Add(std::string(1025, 'k'), json::Value());
  EXPECT_EQ(Outcome(ValidateJSONValue(longKey, 0)), "JSON key exceeds portable limit");
}

TEST(SharedChecks, DigestsAndAppState) {
  auto hash = HashJSON(*json::Parse(R"({"b":1,"a":2})"));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772");
  EXPECT_EQ(*hash, *HashJSON(*json::Parse(R"({"a":2,"b":1})")));
  EXPECT_FALSE(HashJSON(json::Value::Double(std::numeric_limits<double>::infinity())));
  EXPECT_NE(Outcome(HashJSON(json::Value::Double(std::numeric_limits<double>::quiet_NaN()))), "ok");

  // {"v":"<text>"} is 8 bytes around the text.
  std::map<std::string, json::Value> state;
  state["v"] = json::Value::String(std::string(kMaxAppStateBytes - 8, 'x'));
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "JSON string exceeds portable limit");
  state["v"] = json::Value::String(std::string(kMaxAppStateBytes - 7, 'x'));
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "App state value uses 4194305 bytes; limit is 4194304 bytes");
  // "<" is written as \u003c: six bytes each.
  state["v"] = json::Value::String(std::string(700000, '<'));
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "App state value uses 4200008 bytes; limit is 4194304 bytes");
  state["v"] = NestedArrays(64);
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "JSON nesting exceeds portable limit");
  state["v"] = NestedArrays(63);
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "ok");
  EXPECT_EQ(Outcome(ValidateAppStateValue({})), "ok");
  state["v"] = *json::Parse("[1e-400, 1.50]");
  EXPECT_EQ(Outcome(ValidateAppStateValue(state)), "ok");
  state["v"] = *json::Parse("[1e400]");
  EXPECT_NE(Outcome(ValidateAppStateValue(state)), "ok");
}

TEST(SharedChecks, NormalizedNames) {
  EXPECT_EQ(NormalizedName("Reports/Q1 "), "reports/q1");
  EXPECT_EQ(NormalizedName("reports\\q1"), "reports/q1");
  EXPECT_EQ(NormalizedName("REPORTS//./q1/"), "reports/q1");
  EXPECT_EQ(NormalizedName("a/../b"), "b");
  EXPECT_EQ(NormalizedName("../b"), "../b");
  EXPECT_EQ(NormalizedName("/../b"), "/b");
  EXPECT_EQ(NormalizedName(""), ".");
  EXPECT_EQ(NormalizedName("  "), ".");
  EXPECT_EQ(NormalizedName("Stra\u00dfe"), NormalizedName("STRASSE"));
  EXPECT_EQ(NormalizedName("Cafe\u0301"), NormalizedName("caf\u00e9"));
}

TEST(SharedChecks, Times) {
  EXPECT_TRUE(ValidTime("", false));
  EXPECT_TRUE(ValidTime("  ", false));
  EXPECT_FALSE(ValidTime("", true));
  EXPECT_FALSE(ValidTime(" 2024-01-02T03:04:05Z", false));
  EXPECT_TRUE(ValidTime("2024-01-02T03:04:05Z", true));
  EXPECT_TRUE(ValidTime("2024-01-02T03:04:05.123456789+02:00", true));
  EXPECT_TRUE(ValidTime("2024-01-02T03:04:05.5Z", true));
  EXPECT_FALSE(ValidTime("2024-01-02 03:04:05Z", true));
  EXPECT_FALSE(ValidTime("2024-01-02", true));
}

TEST(SharedChecks, Paths) {
  for (std::string_view good : {".", "docs/a.md", "a"}) EXPECT_TRUE(validRelativePath(good)) << good;
  for (std::string_view bad : {".git/config", ".GIT/x", "/abs", "a\\b", "docs/../a.md", "", "a/"}) {
    EXPECT_FALSE(validRelativePath(bad)) << bad;
  }
  EXPECT_TRUE(ValidDeliveryFilePath("folder/file.md"));
  for (std::string_view bad : {".", " a.md", "a\\b", "C:/a", ".quillomar/x", ".Quillomar/x", ".git/x", ".Git"}) {
    EXPECT_FALSE(ValidDeliveryFilePath(bad)) << bad;
  }
}

TEST(SharedChecks, ScopeIsSubset) {
  EXPECT_TRUE(ScopeIsSubset({}, {}));
  EXPECT_TRUE(ScopeIsSubset({Ref("file", "docs/a.md")}, {Ref("folder", "docs")}));
  EXPECT_TRUE(ScopeIsSubset({Ref("folder", "docs")}, {Ref("folder", "docs")}));
  EXPECT_TRUE(ScopeIsSubset({Ref("folder", "a/b")}, {Ref("folder", ".")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("file", "docs2/a.md")}, {Ref("folder", "docs")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("file", "docs/a.md")}, {Ref("folder", "Docs")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("folder", "docs")}, {Ref("file", "docs")}));
  EXPECT_TRUE(ScopeIsSubset({Ref("mcp", "server")}, {Ref("mcp", "server")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("mcp", "server")}, {Ref("folder", ".")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("mcp", "server")}, {Ref("skill", "server")}));
  EXPECT_FALSE(ScopeIsSubset({Ref("file", "a.md", "a/b")}, {Ref("folder", ".")}));  // invalid identity
}

TEST(SharedChecks, ExactNumberRanges) {
  EXPECT_TRUE(scalarNumberInRange("0.1", 0.1, std::nullopt));
  EXPECT_TRUE(scalarNumberInRange("1e2", 100, 100));
  EXPECT_TRUE(scalarNumberInRange("-0", 0, 0));
  EXPECT_FALSE(scalarNumberInRange("100.000000000000000001", std::nullopt, 100));
  EXPECT_TRUE(scalarNumberInRange("-5", -5, -1));
  EXPECT_FALSE(scalarNumberInRange("-5.0001", -5, -1));
  EXPECT_FALSE(scalarNumberInRange("1e400", std::nullopt, std::nullopt));
  EXPECT_FALSE(scalarNumberInRange("1e-400", std::nullopt, std::nullopt));
  EXPECT_TRUE(scalarNumberInRange("1e-300", 0, 1));
  EXPECT_FALSE(scalarNumberInRange("\"5\"", std::nullopt, std::nullopt));
  EXPECT_FALSE(scalarNumberInRange("1" + std::string(512, '0'), std::nullopt, std::nullopt));
}

TEST(SharedChecks, NamesAndMCPContracts) {
  EXPECT_TRUE(validSQLIdentifier(" sales_2 "));
  EXPECT_FALSE(validSQLIdentifier("Select"));
  EXPECT_FALSE(validSQLIdentifier("2sales"));

  EXPECT_TRUE(validateMCPAuthentication("header", "X-API-Key", ""));
  EXPECT_FALSE(validateMCPAuthentication("header", "x-api-key", ""));
  EXPECT_FALSE(validateMCPAuthentication("oauth", "", "   "));
  EXPECT_FALSE(validateMCPAuthentication("bearer", "Api-Key", ""));
  EXPECT_TRUE(validateMCPAuthentication("oauth", "", "client"));

  const std::string hash(64, 'a');
  auto sorted = validateMCPSnapshot({{"b", hash}, {"a", hash}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)[0].Name, "a");
  EXPECT_EQ(Outcome(validateMCPSnapshot({})), "portable MCP tool snapshot count is invalid");
  EXPECT_EQ(Outcome(validateMCPSnapshot({{"read file", hash}})), "portable MCP tool snapshot is invalid");
  EXPECT_EQ(Outcome(validateMCPSnapshot(std::vector<MCPToolIdentity>(257, {"a", hash}))),
            "portable MCP tool snapshot count is invalid");
}

TEST(SharedChecks, SkillRuntimeBaseline) {
  const auto pkg = [](std::string eco, std::string kind, std::string name, std::string path = "") {
    SkillRuntimePackage p;
    p.Ecosystem = std::move(eco);
    p.Kind = std::move(kind);
    p.Name = std::move(name);
    p.Path = std::move(path);
    return p;
  };
  const auto check = [](std::vector<SkillRuntimePackage> packages, std::vector<std::string> system = {}) {
    return Outcome(ValidateSkillRuntimeBaseline({"planner-1", std::move(packages), std::move(system)}));
  };
  EXPECT_EQ(check({pkg("npm", "package", "@scope/pkg"), pkg("pypi", "package", "a")}), "ok");
  EXPECT_EQ(check({pkg("npm", "package", "@scope/")}), "portable Skill runtime package identity is invalid");
  EXPECT_EQ(check({pkg("pypi", "package", "a-")}), "portable Skill runtime package identity is invalid");
  auto npmRequirement = pkg("npm", "package", "x");
  npmRequirement.Requirement = ">=2";
  EXPECT_EQ(check({npmRequirement}), "portable Skill runtime package identity is invalid");
  EXPECT_EQ(check({pkg("npm", "project", "", "./tools")}), "portable Skill runtime project path is invalid");
  EXPECT_EQ(check({pkg("npm", "project", "", "tools/app")}), "ok");
  auto extra = pkg("pypi", "package", "x");
  extra.Extras = {"a,b"};
  EXPECT_EQ(check({extra}), "portable Skill runtime package extra is invalid");
  EXPECT_EQ(check({pkg("npm", "package", "x"), pkg("npm", "package", "x")}),
            "portable Skill runtime package is duplicated");
  EXPECT_EQ(check({pkg("npm", "package", "x"), pkg("pypi", "package", "x")}), "ok");
  EXPECT_EQ(check({}, {"a/b"}), "portable Skill runtime system package is invalid");
  EXPECT_EQ(check({}, std::vector<std::string>(65, "x")), "invalid Skill runtime baseline");
  EXPECT_EQ(Outcome(ValidateSkillRuntimeBaseline({"  ", {}, {}})), "invalid Skill runtime baseline");
}

}  // namespace quillomar::portable
