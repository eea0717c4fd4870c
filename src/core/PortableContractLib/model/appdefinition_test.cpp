#include "core/PortableContractLib/model/appdefinition.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/definitions.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace appdefinition_test {

using testing::Outcome;

JSONObject Obj(std::string_view text) {
  JSONObject out;
  const json::Value v = *json::Parse(text);
  for (const json::Member& m : v.Members()) out[m.key] = m.value;
  return out;
}

AppDefinition ValidApp() {
  AppDefinition a;
  a.FormatVersion = 4;
  a.RuntimeVersion = 4;
  a.ID = "report";
  a.Title = "Report";
  a.StateSchema = Obj(R"({"type":"object"})");
  a.Presentation = AppPresentationDefinition{2, "count", std::nullopt, "chart", "blue"};
  a.Frontend = AppFrontendDefinition{4, "src/index.html", "<div>hi</div>", "", ""};
  return a;
}

AppDefinition CommandApp() {
  AppDefinition a = ValidApp();
  a.Kind = "command";
  a.Frontend = {};
  AppActionDefinition run;
  run.ID = "run";
  run.Name = "Run";
  run.Handler.Entry = "actions/run.py";
  run.Handler.PythonCode = "def run(input): pass";
  a.Actions = {run};
  return a;
}

std::string Payload(const AppDefinition& a) { return *EncodeCanonical(a); }

AppDefinition Edit(AppDefinition a, const std::function<void(AppDefinition&)>& change) {
  change(a);
  return a;
}

AppParameter Param(std::string type, int64_t order, std::string label = "L") {
  AppParameter p;
  p.Type = std::move(type);
  p.Order = order;
  p.Label = std::move(label);
  return p;
}

LLMExecutionPolicy Policy(int64_t outputTokens) {
  LLMExecutionPolicy p;
  p.MaxCallsPerExecution = 1;
  p.MaxBatchItems = 1;
  p.MaxInputBytes = 1024;
  p.MaxOutputTokens = outputTokens;
  p.ResponseSchema = *json::Parse(R"({"type":"object"})");
  return p;
}

}  // namespace appdefinition_test

using namespace appdefinition_test;

TEST(AppDefinition, AccessorsAndSourcePaths) {
  EXPECT_EQ((AppDirectHost{"::1", 8080, "r"}).Label(), "[::1]:8080");
  EXPECT_EQ((AppDirectHost{"::1", 443, "r"}).Label(), "::1");
  EXPECT_EQ((AppDirectHost{"api.example.com", 0, "r"}).TCPPort(), 443);
  EXPECT_TRUE((AppDirectHost{"10.0.0.1", 0, "r"}).IsAddress());
  EXPECT_TRUE((AppDirectHost{"2001:db8::1%eth0", 0, "r"}).IsAddress());
  EXPECT_FALSE((AppDirectHost{"api.example.com", 0, "r"}).IsAddress());
  AppRuntime runtime;
  EXPECT_EQ(runtime.NetworkTier(), "none");
  runtime.Network = {{"https://a.example.com", "p"}};
  EXPECT_EQ(runtime.NetworkTier(), "broker");
  runtime.DirectNetwork = {{"a.example.com", 0, "r"}};
  EXPECT_EQ(runtime.NetworkTier(), "direct");
  EXPECT_EQ(CanonicalAppNetworkOrigin(" HTTPS://API.Example.com:8443/path?q "), "https://api.example.com:8443");
  EXPECT_EQ(CanonicalAppNetworkOrigin("not a url"), "");

  EXPECT_TRUE(safeAppSourcePath("actions\\export.ts", "actions/", ".ts"));
  EXPECT_TRUE(safeAppSourcePath("functions/sub/settle.py", "functions/", ".py"));
  for (std::string bad : {"actions/../x.ts", "/actions/x.ts", "actions//x.ts", "actions/x.py", "x.ts", ""}) {
    EXPECT_FALSE(safeAppSourcePath(bad, "actions/", ".ts")) << bad;
  }
  EXPECT_FALSE((AppDependency{"p", "parser", "d", ""}).IsCapabilityDependency());
  EXPECT_TRUE((AppDependency{"p", "anything", "d", ""}).IsCapabilityDependency());
}

TEST(AppDefinition, RuntimeDecodingDropsEffects) {
  AppRuntime runtime;
  ASSERT_EQ(Outcome(DecodeStrict(R"({"modelAccess":{"llmCall":true,"agentCall":false,"network":false},"effects":[1]})",
                                 runtime)),
            "ok");
  EXPECT_TRUE(runtime.ModelAccess.LLMCall);
  EXPECT_EQ(*EncodeCanonical(runtime), R"({"modelAccess":{"llmCall":true,"agentCall":false,"network":false}})");
  EXPECT_NE(Outcome(DecodeStrict(R"({"colour":1})", runtime)), "ok");

  auto decoded = DecodeApp(Payload(ValidApp()) + " trailing is not looked at");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->ID, "report");
  EXPECT_FALSE(DecodeApp(R"({"id":"x","unknown":1})"));
}

TEST(AppDefinition, DependenciesAndAccess) {
  const AppDependency db{"sales-db", "database", "Reads sales", ""};
  const AppDependency parser{"invoices", "parser", "Reads invoices", ""};
  CapabilityPermissions perms;
  perms.Kind = "database";
  perms.Database = CapabilityDatabasePermissions{std::vector<CapabilityTablePermission>{}};
  const AppDefinition unbound = Edit(ValidApp(), [&](AppDefinition& a) {
    a.Dependencies = {db, parser};
    a.CapabilityAccess = {{"sales-db", perms}};
  });
  ASSERT_EQ(Outcome(ValidateAppCapabilityAccess(unbound)), "ok");

  struct Case {
    AppDefinition app;
    std::string want;
  };
  const Case cases[] = {
      {Edit(unbound, [](auto& a) { a.Dependencies[0].Name = "Sales"; }),
       "App dependency name \"Sales\" must be lowercase letters, digits, - or _ and start with a letter"},
      {Edit(unbound, [](auto& a) { a.Dependencies[0].Name = std::string(41, 'a'); }),
       "App dependency name \"" + std::string(41, 'a') + "\" must be lowercase letters, digits, - or _ and start with a letter"},
      {Edit(unbound, [](auto& a) { a.Dependencies[1].Name = "sales-db"; }),
       "App dependency \"sales-db\" is declared more than once"},
      {Edit(unbound, [](auto& a) { a.Dependencies[1].Kind = "csv"; }),
       "App dependency \"invoices\" has an unknown kind \"csv\"; use database, data_service, mcp, skill or parser"},
      {Edit(unbound, [](auto& a) { a.Dependencies[1].ConnectedID = "item"; }),
       "App dependency \"invoices\" is not connected to a Doveza item"},
      {Edit(unbound, [](auto& a) { a.RequiredCapabilityIDs = {"x"}; }),
       "app.json declares Data & skills under dependencies, not requiredCapabilityIds"},
      {Edit(unbound, [&](auto& a) { a.CapabilityAccess["other"] = perms; }),
       "capabilityAccess must have exactly one entry for each Data & skills dependency"},
      {Edit(ValidApp(), [&](auto& a) { a.CapabilityAccess["x"] = perms; }),
       "capabilityAccess must have exactly one entry for each Data & skills dependency"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateAppCapabilityAccess(c.app)), c.want) << c.want;

  auto bound = BindAppDependencies({{"sales-db", "item-1"}, {"invoices", "parser-1"}}, unbound);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->RequiredCapabilityIDs, (std::vector<std::string>{"item-1"}));
  EXPECT_TRUE(bound->CapabilityAccess.contains("item-1"));
  EXPECT_EQ(Outcome(ValidateAppCapabilityAccess(*bound)), "ok");
  EXPECT_EQ(UnbindAppDependencies(*bound), unbound);
  EXPECT_EQ(Outcome(BindAppDependencies({{"sales-db", "item-1"}}, unbound)),
            "App dependency \"invoices\" is not connected to anything in this Doveza");
  auto rebound = BindAppDependencies({{"sales-db", "item-2"}, {"invoices", "parser-1"}}, *bound);
  EXPECT_EQ(rebound->RequiredCapabilityIDs, (std::vector<std::string>{"item-2"}));
  const AppDefinition twoItems = Edit(unbound, [&](auto& a) {
    a.Dependencies.push_back(AppDependency{"crm", "database", "CRM", ""});
    a.CapabilityAccess["crm"] = perms;
  });
  auto boundTwo = BindAppDependencies({{"sales-db", "i1"}, {"invoices", "p1"}, {"crm", "i2"}}, twoItems);
  EXPECT_EQ(Outcome(ValidateAppCapabilityAccess(Edit(*boundTwo, [](auto& a) { a.RequiredCapabilityIDs = {"i2", "i1"}; }))),
            "App required Data & skills must be its connected dependencies");

  EXPECT_EQ(Outcome(ValidateAppModelAccess(Edit(ValidApp(), [](auto& a) { a.Runtime.LLMPolicy = Policy(10); }))),
            "model inference (llm_call) is not allowed for this App");
  EXPECT_EQ(Outcome(ValidateAppModelAccess(Edit(CommandApp(), [](auto& a) {
              a.Actions[0].Handler.AgentPolicy = AppAgentPolicy{Obj(R"({"type":"object"})")};
            }))),
            "Agent execution (agent_call) is not allowed for this App");
  EXPECT_EQ(Outcome(ValidateAppModelAccess(Edit(ValidApp(), [](auto& a) { a.Runtime.ModelAccess.Network = true; }))), "ok");
  EXPECT_EQ(Outcome(ValidateAppModelAccess(Edit(ValidApp(), [](auto& a) { a.Runtime.Network = {{"https://x.org", "p"}}; }))),
            "the internet is not allowed for this App: remove its runtime.network and runtime.directNetwork sites");
}

TEST(AppActions, HandlersAndIdentities) {
  const AppDefinition cmd = CommandApp();
  AppActionDefinition ts;
  ts.ID = "export";
  ts.Name = "Export";
  ts.Handler.Entry = "actions/export.ts";
  struct Case {
    AppDefinition app;
    std::string want;
  };
  const Case cases[] = {
      {cmd, "ok"},
      {Edit(ValidApp(), [&](auto& a) { a.Actions = {ts}; }), "ok"},
      {Edit(ValidApp(), [&](auto& a) { a.Actions = {ts, ts}; }), "invalid App Action identity or description"},
      {Edit(ValidApp(), [&](auto& a) {
         a.Actions = {ts};
         a.Actions[0].Handler.Entry = "actions/export.py";
       }),
       "Action \"export\": invalid App Action handler: an interactive App's Action is TypeScript at actions/<name>.ts"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.PythonCode = ""; }),
       "Action \"run\": invalid App Action handler: a command App's Action is Python at actions/<name>.py"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.TimeoutSeconds = 7200; }), "ok"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.TimeoutSeconds = 7201; }), "Action \"run\": invalid App Action handler"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.TimeoutSeconds = -1; }), "Action \"run\": invalid App Action handler"},
      {Edit(cmd, [](auto& a) {
         a.Actions.push_back(a.Actions[0]);
         a.Actions[1].ID = "again";
       }),
       "ok"},
      {Edit(cmd, [](auto& a) {
         a.Actions.push_back(a.Actions[0]);
         a.Actions[1].ID = "again";
         a.Actions[1].Handler.PythonCode = "other";
       }),
       "Actions declare different code for the same source entry"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.LLMPolicy = Policy(16384); }), "ok"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.LLMPolicy = Policy(16385); }),
       "Action \"run\": invalid App model policy: llmPolicy.maxOutputTokens must be between 1 and 16384"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.AgentPolicy = AppAgentPolicy{Obj(R"({"type":["object"]})")}; }),
       "Action \"run\": invalid App agent response schema"},
      {Edit(cmd, [](auto& a) { a.Actions[0].Handler.AgentPolicy = AppAgentPolicy{Obj(R"({})")}; }),
       "Action \"run\": invalid App agent response schema"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateAppActions(c.app)), c.want) << c.want;
  EXPECT_EQ(Outcome(AppActionByID("RUN", cmd)), "App Action \"RUN\" is unavailable");
  EXPECT_EQ(AppActionByID("run", cmd)->Name, "Run");
  EXPECT_EQ(Outcome(ValidateAppAgentPolicy(std::nullopt)), "App agent policy is required");
}

TEST(AppActions, EffectiveParameters) {
  const AppParameterContract app{"v1", {{"region", Param("string", 5)}, {"year", Param("number", 0)}}, {"region"}};
  AppActionDefinition a;
  a.ID = "run";
  a.CommonParameters = {"region"};
  a.Parameters = AppParameterContract{"own", {{"limit", Param("number", 1)}}, {"limit"}};

  auto contract = AppActionParameters(app, a);
  ASSERT_TRUE(contract && *contract) << Outcome(contract);
  EXPECT_EQ((*contract)->Properties.at("region").Order, 1);
  EXPECT_EQ((*contract)->Properties.at("limit").Order, 2);
  EXPECT_EQ((*contract)->Required, (std::vector<std::string>{"limit", "region"}));
  EXPECT_EQ((*contract)->Version.size(), 64u);

  AppParameterContract relabelled = app;
  relabelled.Properties["region"].Label = "Region";
  EXPECT_NE((*AppActionParameters(relabelled, a))->Version, (*contract)->Version);
  AppActionDefinition twoRequired = a;
  twoRequired.Parameters->Properties["cap"] = Param("number", 2);
  twoRequired.Parameters->Required = {"limit", "cap"};
  AppActionDefinition reordered = twoRequired;
  reordered.Parameters->Required = {"cap", "limit"};
  EXPECT_EQ((*AppActionParameters(app, twoRequired))->Version, (*AppActionParameters(app, reordered))->Version);

  struct Case {
    std::optional<AppParameterContract> app;
    std::vector<std::string> common;
    std::map<std::string, AppParameter> own;
    std::string want;
  };
  const Case cases[] = {
      {app, {"region", "region"}, {}, "invalid common parameter reference \"region\""},
      {std::nullopt, {"region"}, {}, "invalid common parameter reference \"region\""},
      {app, {"city"}, {}, "unknown common parameter \"city\""},
      {app, {}, {{"year", Param("number", 0)}}, "Action parameter \"year\" shadows an App parameter"},
  };
  for (const Case& c : cases) {
    AppActionDefinition action;
    action.CommonParameters = c.common;
    if (!c.own.empty()) action.Parameters = AppParameterContract{"own", c.own, {}};
    EXPECT_EQ(Outcome(AppActionParameters(c.app, action)), c.want);
  }
  auto none = AppActionParameters(app, AppActionDefinition{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AppOverview, KindsAndDecisions) {
  struct Case {
    std::string templateName;
    std::string overview;
    std::string want;
  };
  const Case cases[] = {
      {"count", R"({"version":1,"kind":"count","scope":"Inbox","value":3,"unit":"files"})", "ok"},
      {"amount", R"({"version":1,"kind":"count","scope":"Inbox","value":3,"unit":"files"})",
       "App overview kind \"count\" does not match declared presentation.template \"amount\""},
      {"count", R"({"version":1,"kind":"count","scope":"Inbox","value":3,"unit":"files","color":"red"})",
       "App overview (count): value does not match JSON schema"},
      {"comparison",
       R"({"version":1,"kind":"comparison","scope":"s","items":[{"name":"a","value":"1"},{"name":"b","value":"2"},{"name":"c","value":"3"}]})",
       "App overview (comparison): "},
      {"amount", R"({"version":1,"kind":"amount","scope":"s","value":2.5,"currency":"eur","label":"Total"})",
       "App overview (amount): "},
      {"finding", R"({"version":1,"kind":"finding","scope":"s","text":"t","tags":["a","b","c","d"]})",
       "App overview (finding): "},
      {"checklist", R"({"version":1,"kind":"checklist","scope":"s","checked":4,"total":3,"items":[]})",
       "App overview checked count exceeds total"},
      {"document",
       R"({"version":1,"kind":"document","scope":"s","title":"t","files":[{"name":"a"},{"name":"b","type":7}],"fileCount":1})",
       "App overview file preview exceeds file count"},
      {"document",
       R"({"version":1,"kind":"document","scope":"s","title":"t","files":[{"name":"a"},{"name":"b"}],"fileCount":5})",
       "ok"},
  };
  for (const Case& c : cases) {
    const std::string got = Outcome(ValidateAppOverview(c.templateName, Obj(c.overview)));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(Outcome(ValidateAppOverview("finding", Obj(R"({"version":1,"kind":"finding","scope":"s","text":")" +
                                                       std::string(8150, 'x') + "\"}"))),
            "App overview exceeds its data limit");

  EXPECT_EQ(Outcome(ValidateAppInitialOverview("amount", Obj(R"({"kind":"none","reason":"No data yet"})"))), "ok");
  EXPECT_EQ(Outcome(ValidateAppInitialOverview("amount", Obj(R"({"kind":"none","reason":"x","extra":1})"))),
            "presentation.initialData none requires only kind and a nonempty reason");
  EXPECT_EQ(Outcome(ValidateAppInitialOverview("amount", Obj(R"({"kind":"none","reason":"   "})"))),
            "presentation.initialData none requires a nonempty reason");
  EXPECT_EQ(Outcome(ValidateAppInitialOverview("amount", std::nullopt)).substr(0, 35),
            "presentation.initialData is require");
  const JSONObject schema = AppInitialOverviewSchema();
  EXPECT_EQ(schema.at("oneOf").Items().size(), 7u);
}

TEST(AppStandalone, DeclarationsAndDigest) {
  AppDefinition a = Edit(ValidApp(), [](auto& x) {
    x.Dependencies = {AppDependency{"sales", "database", "d", ""}, AppDependency{"inv", "parser", "d", ""}};
    x.Runtime.DirectNetwork = {AppDirectHost{"api.example.com", 0, "r"}};
    AppActionDefinition act;
    act.ID = "send";
    act.External = AppExternalEffect{"capability:sales"};
    x.Actions = {act};
  });
  EXPECT_EQ(Outcome(validateAppStandalone(a)), "ok");
  EXPECT_TRUE(appExternalDeclared("api.example.com", a));
  EXPECT_FALSE(appExternalDeclared("api.example.com:443", a));
  EXPECT_FALSE(appExternalDeclared("capability:inv", a));
  a.Actions[0].External->Origin = "capability:inv";
  EXPECT_EQ(Outcome(validateAppStandalone(a)).substr(0, 58),
            "Action \"send\" declares external.origin \"capability:inv\", w");

  const AppDefinition one = Edit(ValidApp(), [](auto& x) { x.Runtime.Tools = {"jq", "curl"}; });
  const AppDefinition two = Edit(ValidApp(), [](auto& x) { x.Runtime.Tools = {"curl", "jq", "jq"}; });
  EXPECT_EQ(AppStandaloneDeclarationHash(one), AppStandaloneDeclarationHash(two));
  EXPECT_EQ(AppStandaloneDeclarationHash(one), AppStandaloneDeclarationHash(Edit(one, [](auto& x) { x.Title = "New"; })));
  EXPECT_NE(AppStandaloneDeclarationHash(one),
            AppStandaloneDeclarationHash(Edit(one, [](auto& x) { x.Runtime.Compute = "heavy"; })));
  EXPECT_NE(AppStandaloneDeclarationHash(one),
            AppStandaloneDeclarationHash(Edit(one, [](auto& x) { x.Runtime.Tools.push_back("git"); })));
  EXPECT_EQ(AppStandaloneDeclarationHash(one).size(), 64u);
}

TEST(AppTools, ToolsAndLocks) {
  AppRuntime r;
  r.Tools = {"jq", "g++"};
  EXPECT_EQ(Outcome(validateAppTools(r)), "ok");
  r.Tools = {"Jq"};
  EXPECT_EQ(Outcome(validateAppTools(r)), "App tool is invalid: each needs a distinct Debian package name");
  r.Tools = std::vector<std::string>(17, "jq");
  EXPECT_EQ(Outcome(validateAppTools(r)), "App declares too many tools");
  r.Tools = {"jq"};
  r.Compute = "light";
  EXPECT_EQ(Outcome(validateAppTools(r)), "App compute is invalid: use \"heavy\" or leave it out");

  AppRuntime runtime;
  runtime.Tools = {"jq", "curl"};
  AppToolLock lock = NewAppToolLock("bookworm", "20240101T000000Z", runtime.Tools);
  EXPECT_EQ(lock.Roots, (std::vector<std::string>{"curl", "jq"}));
  EXPECT_EQ(Outcome(ValidateAppToolLock(lock, runtime)), "ok");
  AppToolLock approved = lock;
  approved.Approval = AppToolApproval{{"jq"}, "Ann", "2024-01-01T00:00:00Z"};
  EXPECT_EQ(AppToolLockID(approved), lock.ID);
  EXPECT_EQ(Outcome(ValidateAppToolLock(approved, runtime)), "ok");
  approved.Approval->Packages = {"git"};
  EXPECT_EQ(Outcome(ValidateAppToolLock(approved, runtime)), "App tool approval names an undeclared tool");
  AppToolLock reordered = lock;
  reordered.Roots = {"jq", "curl"};
  EXPECT_EQ(Outcome(ValidateAppToolLock(reordered, runtime)), "App tool lock does not match the declared tools");
  EXPECT_EQ(Outcome(ValidateAppToolLock(lock, AppRuntime{})), "App tool lock has no declared tools");
  AppToolLock badStamp = NewAppToolLock("bookworm", "2024-01-01", runtime.Tools);
  EXPECT_EQ(Outcome(ValidateAppToolLock(badStamp, runtime)), "App tool lock is invalid");
  AppToolLock badID = lock;
  badID.ID = std::string(64, '0');
  EXPECT_EQ(Outcome(ValidateAppToolLock(badID, runtime)), "App tool lock id is invalid");
}

TEST(AppTags, SetsAndMerges) {
  auto set = [](std::vector<std::string> tags) { return AppTagSet{1, "app", std::move(tags)}; };
  EXPECT_EQ(Outcome(ValidateAppTagSet(2, "app", {"a"})), "invalid App tags identity or empty tags");
  EXPECT_EQ(Outcome(ValidateAppTagSet(1, "app", {})), "invalid App tags identity or empty tags");

  auto added = MergeAppTagSets(set({"a"}), set({"a", "b"}), set({"a"}), "");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->Complete);
  EXPECT_EQ(added->Value->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(added->FieldValue.Status, "local");

  auto conflict = MergeAppTagSets(set({"a"}), set({"b"}), set({"c"}), "");
  EXPECT_FALSE(conflict->Complete);
  EXPECT_FALSE(conflict->Value);
  EXPECT_EQ(conflict->FieldValue.Status, "conflict");
  auto resolved = MergeAppTagSets(set({"a"}), set({"b"}), set({"c"}), "use_origin");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Value->Tags, (std::vector<std::string>{"c"}));
  EXPECT_EQ(Outcome(MergeAppTagSets(set({"a"}), set({"a", "b"}), set({"a"}), "use_origin")),
            "App tags choice is stale");
  EXPECT_EQ(Outcome(MergeAppTagSets(set({"a"}), set({"b"}), set({"c"}), R"(custom:{"x":1})")),
            "App tags must be a list of labels");

  auto removed = MergeAppTagSets(set({"a"}), std::nullopt, set({"a"}), "");
  EXPECT_TRUE(removed->Complete);
  EXPECT_FALSE(removed->Value);
  EXPECT_EQ(Outcome(MergeAppTagSets(set({"a"}), AppTagSet{1, "other", {"a"}}, std::nullopt, "")),
            "App tags merge identity changed");

  EXPECT_EQ(Outcome(ValidateMergedAppTagSet(set({"a"}), set({"a", "b"}), set({"a"}), set({"a", "b"}))), "ok");
  EXPECT_EQ(Outcome(ValidateMergedAppTagSet(set({"a"}), set({"a", "b"}), set({"a"}), set({"a"}))),
            "merge changed App tags: [\"a\"]");
  EXPECT_EQ(Outcome(ValidateMergedAppTagSet(set({"a"}), set({"b"}), set({"c"}), set({"z"}))), "ok");
}

TEST(AppValidation, DirectHostsAndOrigins) {
  for (std::string ok : {"10.0.0.1", "api.example.com", "2001:db8::1", "8.8.8.8", "2001:db8::1%eth0"}) {
    EXPECT_TRUE(validAppDirectHost(ok)) << ok;
  }
  for (std::string bad : {"127.0.0.1", "169.254.169.254", "100.100.100.200", "::ffff:10.0.0.1", "010.0.0.1", "::1",
                          "API.example.com", "[2001:db8::1]", "0.1.2.3", "224.0.0.1", "fe80::1", "ff02::1",
                          "fd00:ec2::254", "2001:DB8::1", "2001:db8:0:0:0:0:0:1", "localhost", "fe80::1%eth0", "2001:db8::1%"}) {
    EXPECT_FALSE(validAppDirectHost(bad)) << bad;
  }
  EXPECT_FALSE(validAppDirectHost(std::string(250, 'a') + ".com"));

  auto runtimeWith = [](std::vector<AppNetworkSite> sites, std::vector<AppDirectHost> hosts) {
    AppRuntime r;
    r.Network = std::move(sites);
    r.DirectNetwork = std::move(hosts);
    return r;
  };
  const std::string siteMessage = "App network site is invalid: each needs a distinct https origin and a purpose";
  const std::string hostMessage =
      "App direct network host is invalid: each needs a distinct lower-case hostname or IP address (not loopback, "
      "link-local, metadata or multicast), an optional port and a reason";
  struct Case {
    AppRuntime r;
    std::string want;
  };
  const Case cases[] = {
      {runtimeWith({{"https://api.example.com:8443", "p"}}, {}), "ok"},
      {runtimeWith({{"https://API.example.com", "p"}}, {}), siteMessage},
      {runtimeWith({{"https://api.example.com/", "p"}}, {}), siteMessage},
      {runtimeWith({{"http://api.example.com", "p"}}, {}), siteMessage},
      {runtimeWith({{"https://a.example.com", "p"}, {"https://a.example.com", "q"}}, {}), siteMessage},
      {runtimeWith({}, {{"a.example.com", 0, "r"}, {"a.example.com", 443, "r"}}), hostMessage},
      {runtimeWith({}, {{"a.example.com", 65536, "r"}}), hostMessage},
      {runtimeWith({}, {{"a.example.com", 22, "r"}, {"a.example.com", 0, "r"}}), "ok"},
      {runtimeWith(std::vector<AppNetworkSite>(17, {"https://a.example.com", "p"}), {}),
       "App declares too many network sites"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateAppRuntime(c.r)), c.want) << c.want;
  EXPECT_TRUE(validAppNetworkOrigin("https://api.example.com/"));
}

TEST(AppValidation, FrontendsSecretsAndRevisions) {
  struct Case {
    std::string html, css, js;
    std::string want;
  };
  const std::string html = "App HTML contains a forbidden element or URL";
  const std::string css = "App CSS contains an external resource";
  const Case cases[] = {
      {"<div class=\"x\">hi</div><img src=\"img/a.png\">", "p { color: red }", "let a = 1;", "ok"},
      {"<button onclick=\"go()\">", "", "", html},
      {"<img src=\"//cdn.example.com/a.png\">", "", "", html},
      {"<meta http-equiv=\"refresh\" content=\"0\">", "", "", html},
      {"<SCRIPT>x()</SCRIPT>", "", "", html},
      {"", "@import 'a.css';", "", css},
      {"", "body { background: url(https://x.org/a.png) }", "", css},
      {"", "</STYLE>", "", css},
      {"<style>@import 'x'</style>", "", "", css},
      {"", "", "document.write('</SCRIPT>')", "App JavaScript contains a forbidden closing tag"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ValidateAppFrontend(4, "src/index.html", c.html, c.css, c.js)), c.want) << c.html << c.css;
  }
  EXPECT_EQ(Outcome(ValidateAppFrontend(3, "src/index.html", "", "", "")), "App frontend protocol is unsupported");
  EXPECT_EQ(Outcome(ValidateAppFrontend(4, "index.html", "", "", "")), "App frontend entry must be src/index.html");
  EXPECT_EQ(Outcome(ValidateAppFrontend(4, "src/index.html", std::string(1048577, 'x'), "", "")),
            "App frontend exceeds size limit");

  AppRuntime runtime;
  runtime.Network = {{"https://api.example.com", "p"}};
  auto secret = [](std::string name, std::vector<std::string> origins = {}, bool tools = false) {
    return AppSecretDeclaration{std::move(name), "Key", "", false, std::move(origins), tools};
  };
  EXPECT_EQ(Outcome(validateAppSecrets({secret("API_KEY", {"https://api.example.com"})}, runtime)), "ok");
  EXPECT_EQ(Outcome(validateAppSecrets({secret("API_KEY", {"https://other.example.com"})}, runtime)),
            "App secret API_KEY may only name distinct declared network sites");
  EXPECT_EQ(Outcome(validateAppSecrets({secret("api_key")}, runtime)),
            "App secret declarations need distinct upper-case names and a label");
  EXPECT_EQ(Outcome(validateAppSecrets(std::vector<AppSecretDeclaration>(9, secret("K")), runtime)),
            "too many App secrets");
  EXPECT_EQ(Outcome(validateAppSecrets({secret("K", {}, true)}, runtime)),
            "App secret K is given to tools but the App declares no direct network");

  EXPECT_EQ(Outcome(validateAppRevisionInfo(AppRevisionInfo{"restore", "", "", std::nullopt})),
            "App revision info is invalid");
  EXPECT_EQ(Outcome(validateAppRevisionInfo(AppRevisionInfo{"chat", "rev1", "", std::nullopt})),
            "App revision info is invalid");
  EXPECT_EQ(Outcome(validateAppRevisionInfo(AppRevisionInfo{"restore", "rev1", "note", std::nullopt})), "ok");
  EXPECT_EQ(Outcome(validateAppRevisionInfo(AppRevisionInfo{"hand", "", std::string(1025, 'n'), std::nullopt})),
            "App revision note is invalid");
  EXPECT_EQ(Outcome(validateAppRevisionInfo(AppRevisionInfo{"chat", "", "", DeliverySource{}})),
            "a saved-from delivery needs its identity");
}

TEST(AppValidation, WholeDefinitions) {
  auto summary = validateApp(Payload(ValidApp()), "report");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->Domain, "apps");
  EXPECT_TRUE(summary->Enabled);

  AppFunctionDefinition settle{"settle", "functions/settle.py", Obj(R"({"type":"object"})"),
                               Obj(R"({"type":"object"})"), 10, "def run(input): pass"};
  const std::string archivedAt = "2024-01-01T00:00:00Z";
  struct Case {
    AppDefinition app;
    std::string want;
  };
  const Case cases[] = {
      {Edit(ValidApp(), [](auto& a) { a.FormatVersion = 3; }), "App identity is invalid"},
      {Edit(ValidApp(), [](auto& a) { a.ID = "Report"; }), "App identity is invalid"},
      {Edit(ValidApp(), [&](auto& a) { a.ArchivedAt = archivedAt; }), "invalid App archive operation identity"},
      {Edit(ValidApp(), [](auto& a) {
         a.ArchivedAt = "yesterday";
         a.ArchiveOperationID = "op";
       }),
       "invalid App archive timestamp"},
      {Edit(ValidApp(), [](auto& a) { a.SourceBundleHash = std::string(64, 'A'); }), "ok"},
      {Edit(ValidApp(), [](auto& a) { a.SourceBundleHash = std::string(63, 'a'); }),
       "App source bundle identity is invalid"},
      {Edit(ValidApp(), [](auto& a) { a.Title = " "; }), "App presentation is invalid"},
      {Edit(ValidApp(), [](auto& a) { a.RequiredCapabilityIDs = {"a", "a"}; }), "duplicate App Data & skills dependency"},
      {Edit(ValidApp(), [](auto& a) { a.StateSchema.reset(); }),
       "App stateSchema is required in app.json; keep it when rewriting the manifest (an App without state uses "
       "{\"type\":\"object\",\"additionalProperties\":true})"},
      {Edit(ValidApp(), [](auto& a) {
         a.StateSchema = Obj(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
         a.InitialState = Obj(R"({"n":"x"})");
       }),
       "App initial state: value does not match JSON schema"},
      {Edit(ValidApp(), [](auto& a) { a.FileScope = std::vector<ScopeRef>{{"in", "file", "a.txt", "", ""}}; }),
       "App fileScope \"in\" needs a label; its optional reason must be short text"},
      {Edit(ValidApp(), [](auto& a) {
         a.FileScope = std::vector<ScopeRef>{{"src", "folder", "docs", "Docs", ""}};
         a.Parameters = AppParameterContract{"v1", {{"src", Param("folder", 0)}}, {}};
       }),
       "input folder \"src\" has the same name as a fileScope id; rename one"},
      {Edit(ValidApp(), [](auto& a) { a.Presentation.Icon = "unicorn"; }), "App business presentation is invalid"},
      {Edit(ValidApp(), [](auto& a) { a.Runtime.Network = {{"https://x.org", "p"}}; }),
       "the internet is not allowed for this App: remove its runtime.network and runtime.directNetwork sites"},
      {Edit(ValidApp(), [&](auto& a) { a.Functions = {settle}; }), "ok"},
      {Edit(ValidApp(), [&](auto& a) {
         a.Functions = {settle};
         a.Functions[0].TimeoutSeconds = 3601;
       }),
       "App function contract is invalid"},
      {Edit(ValidApp(), [&](auto& a) {
         a.Functions = {settle};
         a.Functions[0].Entry = "functions/../x.py";
       }),
       "App function contract is invalid"},
      {Edit(ValidApp(), [](auto& a) { a.Runtime.AppData = AppDataDeclaration{"posts", "ask", "name", "settle", {}}; }),
       "runtime.appData.settle names function \"settle\", but functions does not declare it; add {\"id\": \"settle\", "
       "\"entry\": \"functions/settle.py\", \"inputSchema\": {\"type\": \"object\"}, \"resultSchema\": {\"type\": "
       "\"object\"}, \"timeoutSeconds\": 10} and that file with def run(input)"},
      {CommandApp(), "ok"},
      {Edit(CommandApp(), [](auto& a) { a.Actions.clear(); }), "Command App must declare an Action"},
      {Edit(CommandApp(), [](auto& a) { a.Frontend.ProtocolVersion = 4; }), "command App cannot declare a frontend"},
      {Edit(CommandApp(), [&](auto& a) {
         a.Functions = {settle};
         a.Runtime.AppData = AppDataDeclaration{"posts", "ask", "name", "settle", {}};
       }),
       "ok"},
      {Edit(CommandApp(), [&](auto& a) {
         a.Functions = {settle, settle};
         a.Functions[1].ID = "other";
         a.Runtime.AppData = AppDataDeclaration{"posts", "ask", "name", "settle", {}};
       }),
       "command App declares function other, but only runtime.appData.settle may name a function in a command App"},
      {Edit(ValidApp(), [](auto& a) { a.Kind = "daemon"; }), "unsupported App kind"},
      {Edit(ValidApp(), [](auto& a) { a.Frontend.HTML = "<script>"; }), "App HTML contains a forbidden element or URL"},
  };
  for (const Case& c : cases) {
    const std::string got = Outcome(validateApp(Payload(c.app), "report"));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }

  auto archived = validateApp(Payload(Edit(ValidApp(), [&](auto& a) {
                                a.ArchivedAt = archivedAt;
                                a.ArchiveOperationID = "op";
                              })),
                              "report");
  ASSERT_TRUE(archived);
  EXPECT_FALSE(archived->Enabled);
}

TEST(PortableDefinitions, DecodeAndValidate) {
  const std::string payload = Payload(ValidApp());
  EXPECT_EQ(DecodeAndValidate("apps", payload, "report")->Identity, "report");
  EXPECT_EQ(Outcome(DecodeAndValidate("widgets", payload, "report")),
            "unsupported portable definition domain \"widgets\"");
  EXPECT_EQ(Outcome(DecodeAndValidate("widgets", "", "report")), "portable widgets payload exceeds its size boundary");
  const std::string repeated = "{\"id\":\"report\"," + payload.substr(1);
  EXPECT_EQ(Outcome(DecodeAndValidate("apps", repeated, "report")),
            "portable apps payload: invalid JSON: JSON object key \"id\" is duplicated");
  EXPECT_EQ(Outcome(DecodeAndValidate("apps", payload, "REPORT")), "App identity is invalid");

  // Every domain reaches its own validator: a Doveza settings payload is accepted under its domain, and refused by
  // the others because it is not their record.
  const std::string settings = R"({"formatVersion":1,"id":"settings"})";
  auto summary = DecodeAndValidate("folder-settings", settings, "settings");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->Domain, "folder-settings");
  for (const char* other : {"semantic-models", "document-parsers", "document-data-scopes", "apps"}) {
    const std::string got = Outcome(DecodeAndValidate(other, settings, "settings"));
    EXPECT_NE(got, "ok") << other;
    EXPECT_EQ(got.find("unsupported portable definition domain"), std::string::npos) << other << ": " << got;
  }
}

}  // namespace quillomar::portable
