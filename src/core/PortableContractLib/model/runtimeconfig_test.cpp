#include "core/PortableContractLib/model/runtimeconfig.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"

#include "core/PortableContractLib/model/contract.h"

namespace quillomar::portable {
namespace runtimeconfig_test {

using testing::Outcome;

RuntimeValue Literal(std::string s) { return {std::move(s), "", false}; }
RuntimeValue Secret(std::string s) { return {std::nullopt, std::move(s), false}; }
RuntimeValue Omitted() { return {std::nullopt, "", true}; }

RuntimeConfiguration WithFiles(std::initializer_list<std::string> paths) {
  RuntimeConfiguration c;
  for (const auto& p : paths) c.Files[p] = {Literal("x"), false};
  return c;
}

}  // namespace runtimeconfig_test

using namespace runtimeconfig_test;

TEST(RuntimeConfiguration, Values) {
  const struct {
    RuntimeValue value;
    std::string want;
  } cases[] = {
      {Literal(""), "ok"},
      {Secret("_SERVICE_NAME2"), "ok"},
      {Omitted(), "ok"},
      {RuntimeValue{}, "environment E: runtime value must specify exactly one of literal, secret or omit"},
      {RuntimeValue{"a", "", true}, "environment E: runtime value must specify exactly one of literal, secret or omit"},
      {RuntimeValue{"a", "S", false}, "environment E: runtime value must specify exactly one of literal, secret or omit"},
      {Secret("my-secret"), "environment E: invalid local secret reference"},
      {Literal(std::string("a\0b", 3)), "environment E: runtime values cannot contain NUL"},
  };
  for (const auto& c : cases) {
    RuntimeConfigurationValues v;
    v.Environment["E"] = c.value;
    EXPECT_EQ(Outcome(ValidateRuntimeConfigurationValues(v)), c.want) << c.want;
  }
  RuntimeValue parsed;
  ASSERT_TRUE(DecodeStrict(R"({"literal":""})", parsed));
  EXPECT_TRUE(parsed.Literal.has_value());
  EXPECT_EQ(*EncodeCanonical(parsed), R"({"literal":""})");
}

TEST(RuntimeConfiguration, EnvironmentNames) {
  for (const std::string name : {"QUILLOMARMODE", "_A1", "path"}) {
    EXPECT_TRUE(ValidateRuntimeEnvironmentName(name)) << name;
  }
  for (const std::string name : {"quillomar_mode", "QUILLOMAR_MODE", "Quillomar_", "1ABC", "A-B", ""}) {
    EXPECT_EQ(Outcome(ValidateRuntimeEnvironmentName(name)), "invalid or reserved runtime environment name") << name;
    RuntimeConfiguration c;
    c.Environment[name] = {Literal("x"), false};
    EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(c)), "invalid or reserved environment name \"" + name + "\"");
  }
}

TEST(RuntimeConfiguration, Paths) {
  const std::string notAbsolute = "configuration destination must be an absolute sandbox file path";
  const std::string isProtected =
      "configuration destination overlaps a protected runtime, system, package or /workspace path";
  const std::string topLevel = "configuration destination must be inside a sandbox data directory";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/data/app.conf", "ok"},      {"/binx/x", "ok"},          {"/binx/app.conf", "ok"},
      {"/app.conf", topLevel},       {"/etc/x", isProtected},    {"/etc", isProtected},
      {"/workspace/x", isProtected}, {"/bin/sh", isProtected},   {"C:/data", notAbsolute},
      {"/data/./x", notAbsolute},    {"data/app.conf", notAbsolute}, {"/data/", notAbsolute},
      {"/data//x", notAbsolute},     {"/data/../x", notAbsolute}, {"/data\\x", notAbsolute},
      {"", notAbsolute},             {"/", topLevel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(ValidateRuntimeConfigurationPath(c.path)), c.want) << c.path;
    RuntimeConfiguration conf;
    conf.Files[c.path] = {Literal("x"), true};
    EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(conf)), c.want) << c.path;  // passed through unchanged
  }
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(WithFiles({"/data/conf", "/data/conf/extra.json"}))),
            "configuration file paths overlap");
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(WithFiles({"/data/conf", "/data/conf-x", "/data/conf/a"}))),
            "configuration file paths overlap");
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(WithFiles({"/data/conf", "/data/config"}))), "ok");
}

TEST(RuntimeConfiguration, CountAndBudget) {
  RuntimeConfiguration c;
  for (int i = 0; i < 64; ++i) c.Environment["E" + std::to_string(i)] = {Omitted(), false};
  for (int i = 0; i < 64; ++i) c.Files["/data/f" + std::to_string(i)] = {Omitted(), false};
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(c)), "ok");
  c.Files["/data/one-more"] = {Omitted(), false};
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(c)), "too many runtime settings");

  RuntimeConfiguration big;
  big.Environment["A"] = {Literal(""), false};
  const size_t overhead = EncodeCanonical(big)->size();
  big.Environment["A"].Value.Literal = std::string(kMaxRuntimeConfigurationBytes - overhead, 'x');
  ASSERT_EQ(EncodeCanonical(big)->size(), kMaxRuntimeConfigurationBytes);
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(big)), "ok");
  *big.Environment["A"].Value.Literal += "x";
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(big)), "runtime configuration exceeds its byte budget");
  // Escapes count as written: "<" takes six bytes.
  big.Environment["A"].Value.Literal = std::string((kMaxRuntimeConfigurationBytes - overhead) / 6 + 1, '<');
  EXPECT_EQ(Outcome(ValidateRuntimeConfiguration(big)), "runtime configuration exceeds its byte budget");
}

TEST(RuntimeConfiguration, Overrides) {
  RuntimeConfiguration declared;
  declared.Environment["OPEN"] = {Literal("a"), true};
  declared.Environment["FIXED"] = {Literal("a"), false};
  declared.Files["/data/open.conf"] = {Literal("a"), true};
  const auto overrides = [](std::string env, std::string file) {
    RuntimeConfigurationValues v;
    if (!env.empty()) v.Environment[env] = Literal("b");
    if (!file.empty()) v.Files[file] = Omitted();
    return v;
  };
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("OPEN", "/data/open.conf"))), "ok");
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("FIXED", ""))),
            "runtime setting \"FIXED\" is not overridable");
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("MISSING", ""))),
            "runtime setting \"MISSING\" is not overridable");
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("", "/data/OPEN"))),
            "runtime setting \"/data/OPEN\" is not overridable");
  // Environment overrides are looked at first.
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("FIXED", "/data/other"))),
            "runtime setting \"FIXED\" is not overridable");
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(std::nullopt, overrides("OPEN", ""))),
            "runtime setting \"OPEN\" is not overridable");
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(std::nullopt, {})), "ok");
  // Invalid overrides report their own failure first.
  EXPECT_EQ(Outcome(ValidateRuntimeConfigurationOverrides(declared, overrides("", "/etc/x"))),
            "configuration destination overlaps a protected runtime, system, package or /workspace path");
}

}  // namespace quillomar::portable
