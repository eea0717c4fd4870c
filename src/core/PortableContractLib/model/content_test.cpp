#include "core/PortableContractLib/model/content.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/objects/store_testing.h"

namespace quillomar::portable {
namespace content_test {

using testing::Outcome;

const std::string kBundle(64, 'b');
const std::string kLock(64, 'e');

json::Value Schema(std::string_view text) { return testing::ContentSchema(text); }
std::map<std::string, json::Value> SchemaMap(std::string_view text) { return testing::ContentSchemaMap(text); }
CapabilityOperationContract Operation(std::string name, std::string_view schema = R"({"type":"object"})") {
  return testing::ContentOperation(std::move(name), schema);
}
CapabilityContent Database() { return testing::DatabaseContent(); }
CapabilityContent DataService() { return testing::DataServiceContent(); }
BundleSourceProvenance Provenance() { return testing::ContentProvenance(); }
CapabilityContent RemoteMCP() { return testing::RemoteMCPContent(); }
CapabilityContent LocalMCP() { return testing::LocalMCPContent(kLock); }
CapabilityContent Skill() { return testing::SkillContent(kBundle); }

struct Case {
  std::string name;
  std::function<CapabilityContent()> base;
  std::function<void(CapabilityContent&)> change;
  std::string want;
  Options options = {};
};

}  // namespace content_test

using namespace content_test;

TEST(CapabilityContent, Validation) {
  const std::string remoteEndpoint = "invalid MCP endpoint";
  const Case cases[] = {
      {"database", Database, [](auto&) {}, "ok"},
      {"data service", DataService, [](auto&) {}, "ok"},
      {"remote MCP", RemoteMCP, [](auto&) {}, "ok"},
      {"local MCP", LocalMCP, [](auto&) {}, "ok"},
      {"skill", Skill, [](auto&) {}, "ok"},
      {"format", Skill, [](auto& c) { c.FormatVersion = 2; }, "unsupported Data & skills content format"},
      {"kind", Skill, [](auto& c) { c.Kind = "Skill"; }, "invalid Data & skills item type \"Skill\""},
      {"two payloads", Database, [](auto& c) { c.MCP = RemoteMCP().MCP; },
       "Data & skills content must contain exactly one typed payload"},
      {"payload of another kind", Database, [](auto& c) { c.Kind = "skill"; }, "Skill content is missing"},
      {"reserved namespace", Database, [](auto& c) { c.Database->SQLNamespace = "Main"; },
       "SQL namespace conflicts with a reserved catalog"},
      {"namespace with digit first", Database, [](auto& c) { c.Database->SQLNamespace = "1sales"; },
       "invalid database connector or SQL namespace"},
      {"namespace a keyword", Database, [](auto& c) { c.Database->SQLNamespace = "select"; },
       "invalid database connector or SQL namespace"},
      {"query policy", Database, [](auto& c) { c.Database->QueryPolicy.AgentAccess = "raw"; },
       "invalid database query policy"},
      {"relay not allowed", Database,
       [](auto& c) {
         c.Database->Access = {"relay", std::nullopt, RelayRef{"org", "res"}};
       },
       "invalid relay connection"},
      {"relay allowed", Database, [](auto& c) { c.Database->Access = {"relay", std::nullopt, RelayRef{"org", "res"}}; },
       "ok", Options{false, true}},
      {"relay with config", Database,
       [](auto& c) {
         c.Database->Access.Mode = "relay";
         c.Database->Access.RelayRef = RelayRef{"org", "res"};
       },
       "invalid relay connection", Options{false, true}},
      {"direct with relay", Database, [](auto& c) { c.Database->Access.RelayRef = RelayRef{"org", "res"}; },
       "direct connection contains relay state"},
      {"mode", Database, [](auto& c) { c.Database->Access.Mode = "tunnel"; }, "invalid Data & skills connection mode"},
      {"config of 10001 members", Database,
       [](auto& c) {
         for (int i = 0; i < 10001; ++i) (*c.Database->Access.PortableConfig)["k" + std::to_string(i)] = {};
       },
       "Data & skills connection config exceeds limit"},
      {"config key too long", Database,
       [](auto& c) { (*c.Database->Access.PortableConfig)[std::string(1025, 'k')] = {}; },
       "JSON key exceeds portable limit"},
      {"provider", DataService, [](auto& c) { c.DataService->ProviderID = ""; }, "invalid data-service provider"},
      {"schema reordered", DataService,
       [](auto& c) {
         auto op = Operation("forecast", R"({"type":"object","properties":{"a":{},"b":{}}})");
         op.InputSchema = SchemaMap(R"({"properties":{"b":{},"a":{}},"type":"object"})");
         c.DataService->Operations = std::vector{op};
       },
       "ok"},
      {"schema changed", DataService, [](auto& c) { (*(*c.DataService->Operations)[0].InputSchema)["type"] = {}; },
       "invalid Data & skills operation schema digest"},
      {"schema null", DataService, [](auto& c) { (*c.DataService->Operations)[0].InputSchema.reset(); },
       "invalid Data & skills operation contract"},
      {"empty schema", DataService, [](auto& c) { (*c.DataService->Operations)[0] = Operation("forecast", "{}"); },
       "ok"},
      {"effect", DataService, [](auto& c) { (*c.DataService->Operations)[0].Effect = "delete"; },
       "invalid Data & skills operation contract"},
      {"operation twice", DataService, [](auto& c) { c.DataService->Operations->push_back(Operation("forecast")); },
       "invalid or duplicate Data & skills operation"},
      {"operation name", DataService, [](auto& c) { (*c.DataService->Operations)[0].Name = "read file"; },
       "invalid or duplicate Data & skills operation"},
      {"257 operations", DataService,
       [](auto& c) {
         for (int i = 0; i < 256; ++i) c.DataService->Operations->push_back(Operation("op" + std::to_string(i)));
       },
       "Data & skills operation count exceeds limit"},
      {"no operations", DataService, [](auto& c) { c.DataService->Operations->clear(); }, "ok"},
      {"http endpoint", RemoteMCP, [](auto& c) { c.MCP->Endpoint = "http://mcp.example.com"; }, remoteEndpoint},
      {"http endpoint allowed", RemoteMCP, [](auto& c) { c.MCP->Endpoint = "http://mcp.example.com"; }, "ok",
       Options{true, false}},
      {"endpoint with leading space", RemoteMCP, [](auto& c) { c.MCP->Endpoint = " https://mcp.example.com"; },
       remoteEndpoint},
      {"endpoint with user", RemoteMCP, [](auto& c) { c.MCP->Endpoint = "https://u@mcp.example.com"; },
       remoteEndpoint},
      {"endpoint with fragment", RemoteMCP, [](auto& c) { c.MCP->Endpoint = "https://mcp.example.com#f"; },
       remoteEndpoint},
      {"endpoint without host", RemoteMCP, [](auto& c) { c.MCP->Endpoint = "https://:443/x"; }, remoteEndpoint},
      {"header authentication", RemoteMCP,
       [](auto& c) { c.MCP->Authentication = {"header", "x-api-key", ""}; },
       "portable MCP authentication contract is invalid"},
      {"relay with bearer", RemoteMCP,
       [](auto& c) {
         c.MCP->Endpoint.clear();
         c.MCP->RelayRef = RelayRef{"org", "res"};
       },
       "invalid Team relay MCP connection", Options{false, true}},
      {"relay with none", RemoteMCP,
       [](auto& c) {
         c.MCP->Endpoint.clear();
         c.MCP->RelayRef = RelayRef{"org", "res"};
         c.MCP->Authentication.Kind = "none";
       },
       "ok", Options{false, true}},
      {"remote with local", RemoteMCP, [](auto& c) { c.MCP->Local = LocalMCP().MCP->Local; },
       "remote MCP contains local deployment"},
      {"local with none", LocalMCP, [](auto& c) { c.MCP->Authentication.Kind = "none"; },
       "invalid local MCP transport"},
      {"transport", RemoteMCP, [](auto& c) { c.MCP->TransportKind = "sse"; }, "invalid MCP transport"},
      {"protocol", RemoteMCP, [](auto& c) { c.MCP->ProtocolVersion = " "; }, "invalid MCP protocol or server metadata"},
      {"tool outside snapshot", RemoteMCP, [](auto& c) { c.MCP->Tools->push_back(Operation("other")); },
       "MCP operation is outside the discovered tool snapshot"},
      {"tool digest differs", RemoteMCP, [](auto& c) { (*c.MCP->ToolSnapshot)[0].SchemaHash = std::string(64, '1'); },
       "MCP operation is outside the discovered tool snapshot"},
      {"no snapshot, no tools", RemoteMCP,
       [](auto& c) {
         c.MCP->ToolSnapshot.reset();
         c.MCP->Tools->clear();
       },
       "ok"},
      {"snapshot twice", RemoteMCP, [](auto& c) { c.MCP->ToolSnapshot->push_back((*c.MCP->ToolSnapshot)[0]); },
       "portable MCP tool snapshot is invalid"},
      {"pypi with npm lock", LocalMCP,
       [](auto& c) {
         c.MCP->Local->Ecosystem = "pypi";
         c.MCP->Local->PackageName = "server";
       },
       "local MCP runtime, lock, or resolver does not match its ecosystem"},
      {"scoped name under pypi", LocalMCP,
       [](auto& c) {
         c.MCP->Local->Ecosystem = "pypi";
         c.MCP->Local->LockFormat = "uv-lock";
         c.MCP->Local->ResolverContract = "uv-0.8.3-mcp1-lock-v1";
       },
       "local MCP package name is invalid"},
      {"version latest", LocalMCP, [](auto& c) { c.MCP->Local->ResolvedVersion = "latest"; },
       "local MCP package version must be an exact resolved version"},
      {"registry origin with query", LocalMCP, [](auto& c) { c.MCP->Local->RegistryOrigin = "https://r.org/?x"; },
       "local MCP registry origin is invalid"},
      {"registry with bundle", LocalMCP,
       [](auto& c) { c.MCP->Local->Bundle = MCPLocalBundle{kBundle, "index.js", Provenance()}; },
       "local MCP registry package cannot carry a bundle"},
      {"bundle source", LocalMCP,
       [](auto& c) {
         auto& l = *c.MCP->Local;
         l.Source = "bundle";
         l.PackageName.clear();
         l.ResolvedVersion.clear();
         l.Bundle = MCPLocalBundle{kBundle, "src/index.js", Provenance()};
       },
       "ok"},
      {"bundle start file", LocalMCP,
       [](auto& c) {
         auto& l = *c.MCP->Local;
         l.Source = "bundle";
         l.PackageName.clear();
         l.ResolvedVersion.clear();
         l.Bundle = MCPLocalBundle{kBundle, "./index.js", Provenance()};
       },
       "local MCP bundle is invalid"},
      {"source", LocalMCP, [](auto& c) { c.MCP->Local->Source = "git"; }, "local MCP source is invalid"},
      {"entrypoint", LocalMCP, [](auto& c) { c.MCP->Local->Entrypoint = "dist//index.js"; },
       "local MCP entrypoint must be a clean relative path"},
      {"10000 arguments", LocalMCP, [](auto& c) { c.MCP->Local->Arguments.assign(10000, "a"); }, "ok"},
      {"10001 arguments", LocalMCP, [](auto& c) { c.MCP->Local->Arguments.assign(10001, "a"); },
       "local MCP argument count exceeds limit"},
      {"argument of 4097 bytes", LocalMCP, [](auto& c) { c.MCP->Local->Arguments = {std::string(4097, 'a')}; },
       "local MCP argv contains an invalid value"},
      {"argument of 4096 bytes", LocalMCP, [](auto& c) { c.MCP->Local->Arguments = {std::string(4096, 'a')}; }, "ok"},
      {"lock", LocalMCP, [](auto& c) { c.MCP->Local->LockObjectHash = "x"; }, "local MCP lock pin is invalid"},
      {"activation", Skill, [](auto& c) { c.Skill->Activation = "always"; }, "invalid Skill bundle or runtime contract"},
      {"baseline without executable content", Skill,
       [](auto& c) { c.Skill->RuntimeBaseline = SkillRuntimeBaseline{"1", {}, {}}; },
       "Skill runtime baseline requires executable content"},
      {"baseline", Skill,
       [](auto& c) {
         c.Skill->RuntimeContract = "toolchain-v2";
         c.Skill->RuntimeBaseline = SkillRuntimeBaseline{"1", {}, std::vector<std::string>{"curl", "curl"}};
       },
       "portable Skill runtime system package is invalid"},
      {"git commit of 7 digits", Skill,
       [](auto& c) {
         c.Skill->Provenance = {"git_https", "", "https://git.example.com/r.git", "abc1234", "", std::string(64, 'a')};
       },
       "bundle Git source is invalid"},
      {"git commit of 40 digits", Skill,
       [](auto& c) {
         c.Skill->Provenance = {"git_https", "", "https://git.example.com/r.git", std::string(40, 'A'), "skills/x",
                                std::string(64, 'a')};
       },
       "ok"},
      {"zip with directory", Skill, [](auto& c) { c.Skill->Provenance.Basename = "dir/a.zip"; },
       "local bundle source is invalid"},
      {"zip with url", Skill, [](auto& c) { c.Skill->Provenance.URL = "https://x.org/a.zip"; },
       "local bundle source is invalid"},
      {"subpath escapes", Skill, [](auto& c) { c.Skill->Provenance.SourceSubpath = "skills/../x"; },
       "bundle source subpath is invalid"},
      {"payload digest", Skill, [](auto& c) { c.Skill->Provenance.PayloadSHA = std::string(63, 'a'); },
       "bundle source digest is invalid"},
      {"provenance kind", Skill, [](auto& c) { c.Skill->Provenance.Kind = "ftp"; }, "bundle source kind is invalid"},
  };
  for (const auto& c : cases) {
    CapabilityContent content = c.base();
    c.change(content);
    EXPECT_EQ(Outcome(ValidateCapabilityContent(content, c.options)), c.want) << c.name;
  }
}

TEST(CapabilityContent, CleanRelativePaths) {
  EXPECT_TRUE(cleanRelativePath("dist/index.js"));
  EXPECT_TRUE(cleanRelativePath("index.js"));
  for (std::string_view bad : {"./dist/index.js", "dist//index.js", "../x", "/x", "C:x", "", ".", "..", "a/", "a\\b"}) {
    EXPECT_FALSE(cleanRelativePath(bad)) << bad;
  }
}

TEST(CapabilityContent, DecodeEncodeAndReference) {
  for (const auto& make : {Database, DataService, RemoteMCP, LocalMCP, Skill}) {
    const CapabilityContent content = make();
    auto encoded = EncodeCapabilityContent(content, {});
    ASSERT_TRUE(encoded) << content.Kind << ": " << encoded.error().Message();
    EXPECT_EQ(encoded->Bytes, *EncodeCapabilityContent(content, {}).map([](auto e) { return e.Bytes; }));
    auto decoded = DecodeCapabilityContent(encoded->Bytes, content.Kind, {});
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_TRUE(*decoded == content) << content.Kind;
    EXPECT_EQ(*EncodeCanonical(*decoded), encoded->Bytes);
  }
  const std::string mcp = EncodeCapabilityContent(RemoteMCP(), {})->Bytes;
  EXPECT_EQ(Outcome(DecodeCapabilityContent(mcp, "skill", {})), "Data & skills content type does not match its item");
  EXPECT_TRUE(Outcome(DecodeCapabilityContent(R"({"formatVersion":1,"kind":"skill","extra":1})", "skill", {}))
                  .starts_with("decode portable payload: "));
  EXPECT_EQ(Outcome(DecodeCapabilityContent(std::string(kMaxCapabilityContentBytes + 1, ' '), "skill", {})),
            "Data & skills content exceeds metadata budget");
  EXPECT_EQ(Outcome(EncodeCapabilityContent(CapabilityContent{}, {})), "unsupported Data & skills content format");
  // Member order of the canonical bytes is the field order.
  EXPECT_TRUE(EncodeCapabilityContent(Skill(), {})->Bytes.starts_with(
      R"({"formatVersion":1,"kind":"skill","skill":{"activation":"implicit","bundleRef":")"));
}

TEST(CapabilityContent, EncodingAboveTheBlobLimit) {
  CapabilityContent big = DataService();
  big.DataService->Operations->clear();
  for (int i = 0; i < 17; ++i) {
    auto op = Operation("op" + std::to_string(i));
    op.Description = std::string(1048576, 'x');
    big.DataService->Operations->push_back(op);
  }
  EXPECT_EQ(Outcome(EncodeCapabilityContent(big, {})), "definition attachment exceeds the allowed size");
}

TEST(CapabilityContent, ReferenceIsTheStoredBlob) {
  objects::store_testing::StoreEnv env;
  auto encoded = EncodeCapabilityContent(LocalMCP(), {});
  ASSERT_TRUE(encoded);
  auto id = env.store().Put(Context::Background(), "blob", encoded->Bytes);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Hex(), encoded->ContentRef);
}

TEST(CapabilityContent, Dependencies) {
  CapabilityDefinition d;
  d.FormatVersion = 2;
  d.ID = "skill";
  d.Kind = "skill";
  d.Name = "Skill";
  d.CurrentContentRef = std::string(64, 'f');
  d.OperationID = "op";
  d.RequestDigest = std::string(64, '0');
  EXPECT_EQ(*CapabilityContentDependencies(Skill(), d), (std::vector<std::string>{kBundle, d.CurrentContentRef}));
  d.CurrentContentRef = kBundle;
  EXPECT_EQ(*CapabilityContentDependencies(Skill(), d), (std::vector<std::string>{kBundle}));

  auto local = LocalMCP();
  local.MCP->Local->Source = "bundle";
  local.MCP->Local->Bundle = MCPLocalBundle{std::string(64, 'a'), "i.js", Provenance()};
  d.Kind = "mcp";
  EXPECT_EQ(*CapabilityContentDependencies(local, d),
            (std::vector<std::string>{std::string(64, 'a'), kBundle, kLock}));
  local.MCP->Local->LockObjectHash = std::string(64, 'A');  // not validated as content, refused as a dependency
  EXPECT_EQ(Outcome(CapabilityContentDependencies(local, d)), "invalid Data & skills dependency");
  EXPECT_EQ(Outcome(CapabilityContentDependencies(Skill(), d)), "Data & skills content type differs");
  d.Name = "";
  EXPECT_EQ(Outcome(CapabilityContentDependencies(Skill(), d)),
            "invalid Data & skills item identity or display metadata");
}

}  // namespace quillomar::portable
