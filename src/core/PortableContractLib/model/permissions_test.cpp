#include "core/PortableContractLib/model/permissions.h"

#include <gtest/gtest.h>

#include "core/PortableContractLib/model/model_testing.h"

#include <functional>
#include <limits>

#include "core/PortableContractLib/model/contract.h"

namespace quillomar::portable {
namespace permissions_test {

const std::string kDigest(64, 'a');

using testing::Outcome;

CapabilityPermissions Database(std::vector<CapabilityTablePermission> tables) {
  CapabilityPermissions p;
  p.Kind = "database";
  p.Database.emplace();
  p.Database->Tables = std::move(tables);
  return p;
}

CapabilityTablePermission Table(std::string schema, std::string table, std::vector<CapabilityColumnPermission> cols) {
  return {std::move(schema), std::move(table), std::move(cols)};
}

CapabilityColumnPermission Column(std::string name, std::string digest = kDigest) {
  return {std::nullopt, std::move(name), std::move(digest)};
}

CapabilityToolPermission Tool(std::string name, std::vector<CapabilityArgumentConstraint> args = {}) {
  return {std::nullopt, std::move(name), kDigest, std::move(args)};
}

CapabilityPermissions Tools(std::vector<CapabilityToolPermission> tools,
                            std::optional<CapabilitySandboxPermissions> sandbox = std::nullopt) {
  CapabilityPermissions p;
  p.Kind = "tools";
  p.Tools.emplace();
  p.Tools->Tools = std::move(tools);
  p.Tools->Sandbox = std::move(sandbox);
  return p;
}

CapabilityArgumentConstraint Number(std::optional<double> min, std::optional<double> max) {
  CapabilityArgumentConstraint c;
  c.Argument = "n";
  c.Type = "number";
  c.Minimum = min;
  c.Maximum = max;
  return c;
}

CapabilityArgumentConstraint Strings(std::vector<std::string> values) {
  CapabilityArgumentConstraint c;
  c.Argument = "s";
  c.Type = "string";
  c.Strings = std::move(values);
  return c;
}

CapabilityArgumentConstraint Boolean(bool allowTrue, bool allowFalse) {
  CapabilityArgumentConstraint c;
  c.Argument = "b";
  c.Type = "boolean";
  c.AllowTrue = allowTrue;
  c.AllowFalse = allowFalse;
  return c;
}

CapabilitySandboxPermissions Sandbox(std::string network, std::vector<ScopeRef> read = {},
                                     std::vector<ScopeRef> write = {}, std::vector<std::string> secrets = {}) {
  return {std::move(read), std::move(write), std::move(network), std::move(secrets)};
}

CapabilityPermissions Skill(CapabilitySandboxPermissions s) {
  CapabilityPermissions p;
  p.Kind = "skill";
  p.Skill = CapabilitySkillPermissions{s.ReadFiles, s.WriteFiles, s.Network, s.SecretNames};
  return p;
}

std::string IDFor(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '-';
  }
  return "id-" + path;
}
ScopeRef Folder(std::string path) { return {IDFor(path), "folder", path, "label", ""}; }
ScopeRef File(std::string path) { return {IDFor(path), "file", path, "label", ""}; }

}  // namespace permissions_test

using namespace permissions_test;

TEST(CapabilityPermissions, Validation) {
  const struct {
    std::string name;
    std::function<CapabilityPermissions()> make;
    std::string want;
  } cases[] = {
      {"database", [] { return Database({Table("s", "t", {Column("c")})}); }, "ok"},
      {"two scopes",
       [] {
         auto p = Database({});
         p.Tools.emplace();
         return p;
       },
       "Data & skills permissions require exactly one typed scope"},
      {"tools kind with database scope",
       [] {
         auto p = Database({});
         p.Kind = "tools";
         return p;
       },
       "tool scope is missing"},
      {"skill kind without skill", [] { auto p = Database({}); p.Kind = "skill"; return p; }, "Skill scope is missing"},
      {"database kind without database", [] { auto p = Tools({}); p.Kind = "database"; return p; },
       "database scope is missing"},
      {"other kind", [] { auto p = Tools({}); p.Kind = "files"; return p; }, "unsupported Data & skills permission type"},
      {"same table in two schemas", [] { return Database({Table("a", "t", {}), Table("b", "t", {})}); }, "ok"},
      {"same table twice", [] { return Database({Table("a", "t", {}), Table("a", "t", {})}); },
       "invalid or duplicate permission table"},
      {"blank schema", [] { return Database({Table(" ", "t", {})}); }, "invalid or duplicate permission table"},
      {"upper-case digest", [] { return Database({Table("s", "t", {Column("c", std::string(64, 'A'))})}); },
       "invalid or duplicate permission column"},
      {"short digest", [] { return Database({Table("s", "t", {Column("c", std::string(63, 'a'))})}); },
       "invalid or duplicate permission column"},
      {"column twice", [] { return Database({Table("s", "t", {Column("c"), Column("c")})}); },
       "invalid or duplicate permission column"},
      {"tool twice", [] { return Tools({Tool("t"), Tool("t")}); }, "invalid or duplicate permitted tool"},
      {"argument twice", [] { return Tools({Tool("t", {Boolean(true, false), Boolean(false, true)})}); },
       "invalid or duplicate argument constraint"},
      {"number with strings", [] { auto c = Number(1, 2); c.Strings = {"x"}; return Tools({Tool("t", {c})}); },
       "invalid numeric permission constraint"},
      {"NaN bound", [] { return Tools({Tool("t", {Number(std::numeric_limits<double>::quiet_NaN(), {})})}); },
       "invalid numeric permission bound"},
      {"infinite bound", [] { return Tools({Tool("t", {Number({}, std::numeric_limits<double>::infinity())})}); },
       "invalid numeric permission bound"},
      {"equal bounds", [] { return Tools({Tool("t", {Number(3, 3)})}); }, "ok"},
      {"reversed bounds", [] { return Tools({Tool("t", {Number(4, 3)})}); }, "invalid numeric permission interval"},
      {"string with bound", [] { auto c = Strings({}); c.Minimum = 1; return Tools({Tool("t", {c})}); },
       "invalid string permission constraint"},
      {"string repeated", [] { return Tools({Tool("t", {Strings({"a", "a"})})}); }, "invalid string permission value"},
      {"string with CR", [] { return Tools({Tool("t", {Strings({"a\r"})})}); }, "invalid string permission value"},
      {"empty allowed string", [] { return Tools({Tool("t", {Strings({""})})}); }, "ok"},
      {"boolean with strings", [] { auto c = Boolean(true, true); c.Strings = {"x"}; return Tools({Tool("t", {c})}); },
       "invalid boolean permission constraint"},
      {"boolean without flags", [] { return Tools({Tool("t", {Boolean(false, false)})}); }, "ok"},
      {"other constraint type", [] { auto c = Boolean(false, false); c.Type = "date"; return Tools({Tool("t", {c})}); },
       "unsupported argument permission constraint"},
      {"sandbox network", [] { return Tools({}, Sandbox("lan")); }, "unsupported sandbox network restriction"},
      {"sandbox kind", [] { return Tools({}, Sandbox("off", {ScopeRef{"i", "mcp", "x", "", ""}})); },
       "invalid sandbox file permission"},
      {"sandbox git path", [] { return Tools({}, Sandbox("off", {Folder(".git/x")})); },
       "invalid sandbox file permission"},
      {"sandbox same ref twice", [] { return Skill(Sandbox("off", {Folder("a"), Folder("a")})); },
       "invalid sandbox file permission"},
      {"secret twice", [] { return Skill(Sandbox("off", {}, {}, {"K", "K"})); }, "invalid sandbox secret permission"},
      {"secret with slash", [] { return Skill(Sandbox("off", {}, {}, {"a/b"})); }, "invalid sandbox secret permission"},
      {"skill", [] { return Skill(Sandbox("internet", {Folder(".")}, {File("a.md")}, {"KEY"})); }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ValidateCapabilityPermissions(c.make())), c.want) << c.name;
}

TEST(CapabilityPermissions, ColumnEvidence) {
  CapabilityColumnContract contract{"c", "integer", true};
  auto digest = ColumnContractDigest("s", "t", contract);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest,
            Sha256Hex(R"({"Schema":"s","Table":"t","Column":{"name":"c","type":"integer","nullable":true}})"));
  auto column = Column("c", *digest);
  column.Contract = contract;
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(Database({Table("s", "t", {column})}))), "ok");
  column.Contract->Nullable = false;
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(Database({Table("s", "t", {column})}))),
            "column contract evidence differs from its digest");
  // An empty type fails even when the digest matches it.
  CapabilityColumnContract untyped{"c", "", false};
  column = Column("c", *ColumnContractDigest("s", "t", untyped));
  column.Contract = untyped;
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(Database({Table("s", "t", {column})}))),
            "column contract evidence differs from its digest");

  // A tool's schema evidence must hash to its digest; member order does not matter.
  auto tool = Tool("t");
  tool.InputSchema.emplace();
  (*tool.InputSchema)["type"] = json::Value::String("object");
  (*tool.InputSchema)["properties"] = *json::Parse(R"({"b":{},"a":{}})");
  tool.ContractDigest = Sha256Hex(R"({"properties":{"a":{},"b":{}},"type":"object"})");
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(Tools({tool}))), "ok");
  tool.InputSchema->clear();  // an empty schema is still evidence
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(Tools({tool}))), "tool contract evidence differs from its digest");
}

TEST(CapabilityPermissions, BudgetComesFirst) {
  std::vector<CapabilityTablePermission> tables;
  // 1 + 9999 columns = 10000 atoms.
  std::vector<CapabilityColumnPermission> columns;
  for (int i = 0; i < 9999; ++i) columns.push_back(Column("c" + std::to_string(i)));
  tables.push_back(Table("s", "t", columns));
  auto p = Database(tables);
  EXPECT_EQ(capabilityPermissionAtoms(p), 10000u);
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(p)), "ok");
  (*p.Database->Tables)[0].Columns->push_back(Column("c0"));  // also a duplicate column, reported after the budget
  p.Tools.emplace();                                            // and two typed scopes
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(p)), "Data & skills permissions exceed their record budget");

  auto tools = Tools({Tool("t", {Strings({"a", "b"})})}, Sandbox("off", {Folder("a")}, {File("b")}, {"S"}));
  EXPECT_EQ(capabilityPermissionAtoms(tools), 1u + 1u + 2u + 3u);
}

TEST(CapabilityPermissions, Narrowing) {
  auto approvedDb = Database({Table("s", "t", {Column("a"), Column("b")})});
  const struct {
    std::string name;
    CapabilityPermissions approved;
    CapabilityPermissions requested;
    std::string want;
  } cases[] = {
      {"database subset", approvedDb, Database({Table("s", "t", {Column("b")})}), "ok"},
      {"other table", approvedDb, Database({Table("s", "u", {})}), "table s.u is outside Doveza approval"},
      {"changed column", approvedDb, Database({Table("s", "t", {Column("a", std::string(64, 'b'))})}),
       "column s.t.a is unavailable or changed"},
      {"kind changed", Skill(Sandbox("off")), Tools({}), "permission kind changed"},
      {"invalid request before kind", Skill(Sandbox("off")), Tools({Tool("t"), Tool("t")}),
       "invalid or duplicate permitted tool"},
      {"invalid approval first", Skill(Sandbox("lan")), Tools({Tool("t"), Tool("t")}),
       "unsupported sandbox network restriction"},
      {"unknown tool", Tools({Tool("t")}), Tools({Tool("u")}), "tool \"u\" is unavailable or changed"},
      {"free argument left free", Tools({Tool("t", {Number(1, 5)})}), Tools({Tool("t")}),
       "tool \"t\" argument \"n\" exceeds approval"},
      {"narrower number", Tools({Tool("t", {Number(1, 5)})}), Tools({Tool("t", {Number(2, 5)})}), "ok"},
      {"only a maximum approved, only a minimum asked", Tools({Tool("t", {Number({}, 5)})}),
       Tools({Tool("t", {Number(1, {})})}), "tool \"t\" argument \"n\" exceeds approval"},
      {"wider string", Tools({Tool("t", {Strings({"a"})})}), Tools({Tool("t", {Strings({"a", "b"})})}),
       "tool \"t\" argument \"s\" exceeds approval"},
      {"empty string list", Tools({Tool("t", {Strings({"a"})})}), Tools({Tool("t", {Strings({})})}), "ok"},
      {"boolean widened", Tools({Tool("t", {Boolean(true, false)})}), Tools({Tool("t", {Boolean(true, true)})}),
       "tool \"t\" argument \"b\" exceeds approval"},
      {"extra constraint on a free argument", Tools({Tool("t")}), Tools({Tool("t", {Boolean(true, false)})}), "ok"},
      {"no approved sandbox, off requested", Tools({Tool("t")}), Tools({Tool("t")}, Sandbox("off")), "ok"},
      {"no approved sandbox, internet requested", Tools({Tool("t")}), Tools({Tool("t")}, Sandbox("internet")),
       "sandbox permissions exceed approval"},
      {"sandbox file inside folder", Tools({}, Sandbox("off", {Folder("docs")})),
       Tools({}, Sandbox("off", {File("docs/a.md")})), "ok"},
      {"skill wider", Skill(Sandbox("off", {Folder("docs")})), Skill(Sandbox("off", {File("docs2/a.md")})),
       "Skill sandbox permissions exceed Doveza approval"},
      {"skill secret", Skill(Sandbox("internet", {}, {}, {"A"})), Skill(Sandbox("internet", {}, {}, {"B"})),
       "Skill sandbox permissions exceed Doveza approval"},
      {"skill subset", Skill(Sandbox("internet", {Folder(".")}, {}, {"A"})),
       Skill(Sandbox("off", {File("x/y.md")}, {}, {"A"})), "ok"},
  };
  for (const auto& c : cases) {
    auto got = NarrowCapabilityPermissions(c.approved, c.requested);
    EXPECT_EQ(got ? "ok" : got.error().Message(), c.want) << c.name;
    if (got) {
      EXPECT_TRUE(*got == c.requested) << c.name;
    }
  }
}

TEST(CapabilityPermissions, AllowsValue) {
  const auto v = [](std::string_view text) { return *json::Parse(text); };
  EXPECT_TRUE(Number(0.1, 5).AllowsValue(v("0.1")));
  EXPECT_TRUE(Number(0.1, 5).AllowsValue(v("5.000")));
  EXPECT_FALSE(Number(0.1, 5).AllowsValue(v("5.0000000000000000001")));
  EXPECT_FALSE(Number(0.1, 5).AllowsValue(v("0.09999999999999999999")));
  EXPECT_TRUE(Number({}, {}).AllowsValue(v("-1e300")));
  EXPECT_FALSE(Number({}, {}).AllowsValue(v("1e400")));
  EXPECT_FALSE(Number({}, {}).AllowsValue(v("\"5\"")));
  EXPECT_FALSE(Number({}, {}).AllowsValue(v("null")));

  EXPECT_TRUE(Strings({"a", ""}).AllowsValue(v("\"\"")));
  EXPECT_FALSE(Strings({"a"}).AllowsValue(v("\"A\"")));
  EXPECT_FALSE(Strings({}).AllowsValue(v("1")));
  EXPECT_FALSE(Strings({}).AllowsValue(v("\"a\"")));

  EXPECT_FALSE(Boolean(false, false).AllowsValue(v("true")));
  EXPECT_FALSE(Boolean(false, false).AllowsValue(v("false")));
  EXPECT_TRUE(Boolean(false, true).AllowsValue(v("false")));
  EXPECT_FALSE(Boolean(true, true).AllowsValue(v("null")));
  EXPECT_FALSE(Boolean(true, true).AllowsValue(v("\"true\"")));
}

TEST(CapabilityPermissions, StrictRoundTrip) {
  const std::string payload =
      R"({"kind":"tools","tools":{"sandbox":{"readFiles":[],"writeFiles":null,"network":"off","secretNames":["A"]},)"
      R"("tools":[{"inputSchema":{},"name":"t","contractDigest":")" +
      *HashJSON(json::Value::Object()) +
      R"(","arguments":[{"argument":"n","type":"number","minimum":1.5}]}]}})";
  CapabilityPermissions p;
  ASSERT_TRUE(DecodeStrict(payload, p));
  EXPECT_EQ(Outcome(ValidateCapabilityPermissions(p)), "ok");
  EXPECT_EQ(*EncodeCanonical(p), payload);
  CapabilityPermissions bad;
  EXPECT_FALSE(DecodeStrict(R"({"kind":"tools","tools":{"tools":[],"extra":1}})", bad));
}

}  // namespace quillomar::portable
