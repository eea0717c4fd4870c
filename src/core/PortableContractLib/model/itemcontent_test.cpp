#include "core/PortableContractLib/model/itemcontent.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {
namespace itemcontent_test {

using testing::Outcome;

const std::string kDigest(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');
const std::string kTime = "2024-01-02T03:04:05Z";

ItemContent FileItem() {
  ItemContent item;
  item.ID = "item-1";
  item.DeliveryID = "delivery-1";
  item.Title = "Report";
  item.Type = "file";
  item.Origin.Kind = "files";
  item.Artifacts = {{"out/report.md", kDigest}};
  item.EffectiveScope = std::vector<ScopeRef>{};
  return item;
}

ItemContent AppItem() {
  ItemContent item = FileItem();
  item.Origin.Kind = "app";
  item.Origin.AppID = "app-1";
  item.Origin.AppRevisionID = kDigest;
  item.Origin.RunID = "run-1";
  return item;
}

ItemContent WithScope(ItemContent item) {
  item.EffectiveScope = std::vector<ScopeRef>{{"s1", "folder", "docs", "Docs", ""}};
  item.ScopeDigest = *DigestJSONValue(item.EffectiveScope);
  return item;
}

ItemCitation FileCitation() {
  ItemCitation c;
  c.Text = "t";
  c.SourceText = "s";
  c.Source.ID = "f";
  c.Source.Kind = "file";
  c.Source.Path = "docs/a.md";
  c.Source.ContentHash = kDigest;
  return c;
}

ItemFileChange Change(std::string path, std::string before, std::string content, std::string peer = "") {
  ItemFileChange c;
  c.Path = std::move(path);
  c.BeforeHash = std::move(before);
  c.ContentHash = std::move(content);
  c.MovePeer = std::move(peer);
  return c;
}

// A move of docs/a.md to docs/b.md, the new content at the artifact docs/b.md.
ItemContent Moving(std::string from, std::string to) {
  ItemContent item = FileItem();
  item.Artifacts = {{to, kDigest}};
  item.FileChanges = {Change(from, kDigest, "", to), Change(to, "", kDigest, from)};
  return item;
}

using Edit = std::function<void(ItemContent&)>;

struct Case {
  const char* name;
  std::function<ItemContent()> base;
  Edit edit;
  const char* want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ItemContent item = c.base();
    c.edit(item);
    EXPECT_EQ(Outcome(ValidateItemContent(item)), c.want) << c.name;
  }
}

TEST(ItemContentTest, OwnershipComesFirst) {
  ItemContent item = FileItem();
  item.DeliveryID.clear();
  item.Title.clear();
  item.Origin.Kind = "other";
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "Item requires valid Delivery ownership");

  ItemContent isolated = AppItem();
  isolated.DeliveryID.clear();
  EXPECT_EQ(Outcome(ValidateItemContent(isolated)), "Item requires valid Delivery ownership");
  EXPECT_EQ(Outcome(ValidateIsolatedAppContent(isolated)), "ok");
  isolated.Origin.AppInstance = ItemAppInstance{"inst", 1, 1};
  EXPECT_EQ(Outcome(ValidateIsolatedAppContent(isolated)), "producing instance requires a Delivery");
  isolated.Origin.AppInstance.reset();
  isolated.RevisionSource = ItemRevisionSource{"o", kDigest, "i"};
  EXPECT_EQ(Outcome(ValidateIsolatedAppContent(isolated)), "invalid isolated App content");
  EXPECT_EQ(Outcome(ValidateIsolatedAppContent(FileItem())), "invalid isolated App content");
  EXPECT_EQ(Outcome(ValidateIsolatedAppContent(AppItem())), "invalid isolated App context");
}

TEST(ItemContentTest, OriginRules) {
  RunCases({
      {"files", FileItem, [](auto&) {}, "ok"},
      {"app", AppItem, [](auto&) {}, "ok"},
      {"blank title", FileItem, [](auto& i) { i.Title = " "; }, "invalid Item content"},
      {"type with slash", FileItem, [](auto& i) { i.Type = "a/b"; }, "invalid Item content"},
      {"app with chat", AppItem, [](auto& i) { i.Origin.ChatObjectID = "c"; },
       "App output cannot claim Chat or external assistant provenance"},
      {"standalone without instance", AppItem,
       [](auto& i) { i.Origin.Standalone = ItemStandaloneRun{kTime, kTime, std::nullopt}; },
       "assigned standalone App output needs its run time and Delivery App"},
      {"standalone without assignment", AppItem,
       [](auto& i) {
         i.Origin.Standalone = ItemStandaloneRun{kTime, "", std::nullopt};
         i.Origin.AppInstance = ItemAppInstance{"inst", 1, 2};
       },
       "assigned standalone App output needs its assignment time"},
      {"instance revisions reversed", AppItem, [](auto& i) { i.Origin.AppInstance = ItemAppInstance{"inst", 2, 1}; },
       "invalid producing App instance"},
      {"action name without id", AppItem, [](auto& i) { i.Origin.ActionName = "Run"; },
       "invalid App Action provenance"},
      {"app without run", AppItem, [](auto& i) { i.Origin.RunID.clear(); },
       "App Item requires App revision and run provenance"},
      {"manual with app", FileItem,
       [](auto& i) {
         i.Origin.Kind = "manual";
         i.Origin.AppID = "app";
       },
       "manual Item cannot claim App provenance"},
      {"manual with chat", FileItem,
       [](auto& i) {
         i.Origin.Kind = "manual";
         i.Origin.ChatObjectID = "chat";
       },
       "producing Chat requires a file in a Delivery"},
      {"chat and assistant", FileItem,
       [](auto& i) {
         i.Origin.ChatObjectID = "chat";
         i.Origin.ExternalAssistant = "Helper";
       },
       "an external assistant file requires a Delivery"},
      {"assistant", FileItem, [](auto& i) { i.Origin.ExternalAssistant = "Helper"; }, "ok"},
      {"unknown kind", FileItem, [](auto& i) { i.Origin.Kind = "App"; }, "invalid Item source kind"},
  });
}

TEST(ItemContentTest, DocumentRules) {
  RunCases({
      {"deferred input", FileItem,
       [](auto& i) { i.Inputs = InputSnapshot{2, kDigest, {}}; }, "invalid input snapshot identity or size"},
      {"original on two artifacts", AppItem,
       [](auto& i) {
         i.Original = ItemOriginalOutput{"r", kDigest, {"out/report.md", kDigest}};
         i.Artifacts.push_back({"out/b.md", kDigest});
       },
       "invalid original App file output"},
      {"original", AppItem, [](auto& i) { i.Original = ItemOriginalOutput{"r", kDigest, {"out/report.md", kDigest}}; },
       "ok"},
      {"folder source on app", AppItem,
       [](auto& i) { i.FolderSource = ItemFolderSource{"docs/a.md", kDigest, kDigest, std::nullopt, false}; },
       "a Doveza file source belongs to one added file"},
      {"folder source without commit", FileItem,
       [](auto& i) { i.FolderSource = ItemFolderSource{"docs/a.md", "", kDigest, std::nullopt, false}; },
       "invalid Doveza file source"},
      {"folder source from delivery", FileItem,
       [](auto& i) {
         i.FolderSource = ItemFolderSource{"", "", kDigest, ItemSourceDelivery{"o", kDigest, "i", "a.md", "T", 0},
                                           false};
       },
       "invalid source Delivery of a Doveza file"},
      {"revision source", FileItem, [](auto& i) { i.RevisionSource = ItemRevisionSource{"o", "x", "i"}; },
       "invalid Item revision source"},
      {"scope digest", FileItem, [](auto& i) { i.ScopeDigest = "x"; }, "invalid Item scope digest"},
      {"deep data", FileItem,
       [](auto& i) {
         json::Value v = json::Value::Int(1);
         for (int d = 0; d < 70; ++d) v = json::Value::Array({v});
         i.Data["deep"] = v;
       },
       "JSON nesting exceeds portable limit"},
      {"500 artifacts", FileItem,
       [](auto& i) {
         i.Artifacts.clear();
         for (int n = 0; n < 500; ++n) i.Artifacts.push_back({"f" + std::to_string(n), kDigest});
       },
       "ok"},
      {"501 artifacts", FileItem,
       [](auto& i) {
         i.Artifacts.clear();
         for (int n = 0; n < 501; ++n) i.Artifacts.push_back({"f" + std::to_string(n), kDigest});
       },
       "Item references exceed limit"},
      {"negative omitted sources", FileItem, [](auto& i) { i.OmittedSources = -1; }, "Item references exceed limit"},
      {"65 rules", FileItem, [](auto& i) { i.Rules.resize(65); }, "Item rules exceed limit"},
      {"bad rule", FileItem, [](auto& i) { i.Rules = {ItemRuleRef{"o", "p.md", "", "", "r1", "1", ""}}; },
       "invalid Item rule"},
      {"bad citation", FileItem,
       [](auto& i) {
         i.SavedByChat = "chat";
         i.Citations = {FileCitation()};
         i.Citations[0].Text.clear();
       },
       "invalid Item citation"},
      {"bad query", FileItem, [](auto& i) { i.OmittedQueries = -1; }, "query summaries exceed limit"},
      {"negative omitted captures", FileItem, [](auto& i) { i.OmittedCaptures = -1; }, "invalid Item captures"},
      {"bad capture", FileItem, [](auto& i) { i.Captures.resize(1); }, "invalid Item captures"},
      {"saving chat without delivery rule", FileItem, [](auto& i) { i.SavedByChat = "a/b"; },
       "invalid Item saving Chat"},
      {"citations without chat", FileItem, [](auto& i) { i.Citations = {FileCitation()}; },
       "only a file a Chat saved has citations"},
      {"manual with chat citations", FileItem,
       [](auto& i) {
         i.Origin.Kind = "manual";
         i.SavedByChat = "chat";
         i.Citations = {FileCitation()};
       },
       "ok"},
      {"made without time", FileItem, [](auto& i) { i.Made = ItemTouch{"u", "", ""}; }, "invalid Item maker or editor"},
      {"edited", FileItem, [](auto& i) { i.Edited = ItemTouch{"u", "Ana", kTime}; }, "ok"},
      {"artifacts differing in case", FileItem, [](auto& i) { i.Artifacts.push_back({"OUT/report.md", kDigest}); },
       "ok"},
      {"duplicate artifact", FileItem, [](auto& i) { i.Artifacts.push_back({"out/report.md", kDigestB}); },
       "invalid or duplicate Item artifact"},
      {"501 file changes", FileItem,
       [](auto& i) {
         for (int n = 0; n < 501; ++n) i.FileChanges.push_back(Change("d" + std::to_string(n), kDigest, ""));
       },
       "Item file changes exceed limit"},
      {"deletion without artifact", FileItem, [](auto& i) { i.FileChanges = {Change("docs/a.md", kDigest, "")}; },
       "ok"},
      {"unchanged content", FileItem, [](auto& i) { i.FileChanges = {Change("out/report.md", kDigest, kDigest)}; },
       "invalid Item file change"},
      {"no artifact for content", FileItem, [](auto& i) { i.FileChanges = {Change("docs/a.md", "", kDigest)}; },
       "invalid Item file change"},
      {"artifact path", FileItem,
       [](auto& i) {
         i.FileChanges = {Change("docs/a.md", kDigestB, kDigest)};
         i.FileChanges[0].ArtifactPath = "out/report.md";
       },
       "ok"},
      {"artifact content differs", FileItem,
       [](auto& i) {
         i.FileChanges = {Change("docs/a.md", kDigestB, kDigestC)};
         i.FileChanges[0].ArtifactPath = "out/report.md";
       },
       "invalid Item file change"},
      {"same path twice", FileItem,
       [](auto& i) { i.FileChanges = {Change("docs/a.md", kDigest, ""), Change("docs/a.md", kDigestB, "")}; },
       "invalid Item file change"},
  });
}

TEST(ItemContentTest, Moves) {
  EXPECT_EQ(Outcome(ValidateItemContent(Moving("docs/a.md", "docs/b.md"))), "ok");
  EXPECT_EQ(Outcome(ValidateItemContent(Moving("docs/a.md", "docs/A.md"))), "duplicate normalized file change");

  ItemContent item = Moving("docs/a.md", "docs/b.md");
  item.FileChanges[0].MovePeer = "docs/B.md";  // the peer exists under its key, spelled otherwise
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "move requires two distinct reciprocal paths");
  item = Moving("docs/a.md", "docs/b.md");
  item.FileChanges[0].MovePeer = "docs/c.md";
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "move requires two distinct reciprocal paths");

  item = Moving("docs/a.md", "docs/b.md");
  item.FileChanges[0].BeforeHash = kDigestB;  // the created content is not the deleted one
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "move must pair deletion with creation of identical content");
  item = Moving("docs/a.md", "docs/b.md");
  item.Artifacts.push_back({"docs/a.md", kDigest});
  item.FileChanges[0] = Change("docs/a.md", "", kDigest, "docs/b.md");  // two creations
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "move must pair deletion with creation of identical content");
}

TEST(ItemContentTest, Provenance) {
  RunCases({
      {"scope with digest", [] { return WithScope(FileItem()); }, [](auto&) {}, "ok"},
      {"501 scope entries", [] { return WithScope(FileItem()); },
       [](auto& i) { i.EffectiveScope->resize(501, (*i.EffectiveScope)[0]); }, "Item scope exceeds limit"},
      {"bad evidence", FileItem, [](auto& i) { i.Evidence.resize(1); }, "Item evidence is invalid"},
      {"scope without label", [] { return WithScope(FileItem()); }, [](auto& i) { (*i.EffectiveScope)[0].Label = ""; },
       "Item effective scope is invalid"},
      {"scope digest differs", [] { return WithScope(FileItem()); }, [](auto& i) { i.ScopeDigest = kDigest; },
       "Item scope digest does not match"},
      {"absent scope against the digest of an empty one", FileItem,
       [](auto& i) {
         i.ScopeDigest = *DigestJSONValue(i.EffectiveScope);
         i.EffectiveScope.reset();
       },
       "Item scope digest does not match"},
      {"parameters on a file", FileItem, [](auto& i) { i.Parameters = AppParameterSnapshot{"1", std::nullopt}; },
       "only App Items have runtime parameters"},
      {"parameters", AppItem, [](auto& i) { i.Parameters = AppParameterSnapshot{"1", std::nullopt}; }, "ok"},
      {"bad parameters", AppItem, [](auto& i) { i.Parameters = AppParameterSnapshot{std::string(65, 'v'), {}}; },
       "App parameter snapshot is invalid"},
      {"overview on a file", FileItem, [](auto& i) { i.Overview["kind"] = json::Value::String("table"); },
       "only App Items have template overviews"},
  });
}

TEST(ItemContentTest, EncodedItemKeepsThePayloadLimits) {
  ItemContent item = FileItem();
  // Within the bounds of a free value, beyond the token limit of a payload.
  json::Value list = json::Value::Array();
  for (int n = 0; n < 9999; ++n) list.Append(json::Value::Int(n));
  for (int k = 0; k < 21; ++k) item.Data["k" + std::to_string(k)] = list;
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "portable Item payload: JSON token count exceeds portable limit");
}

TEST(ItemContentTest, Queries) {
  ItemContent item = FileItem();
  EXPECT_TRUE(item.Editable());
  EXPECT_FALSE(AppItem().Editable());
  ItemContent app = AppItem();
  app.Original = ItemOriginalOutput{"r", kDigest, {"out/report.md", kDigest}};
  EXPECT_TRUE(app.Editable());

  item.FolderSource = ItemFolderSource{"docs/a.md", kDigest, kDigest, std::nullopt, false};
  EXPECT_TRUE(item.Referenced());
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "ok");
  item.FolderSource->Written = true;
  EXPECT_FALSE(item.Referenced());
  item.FolderSource->Written = false;
  item.Artifacts[0].ContentHash = kDigestB;
  EXPECT_FALSE(item.Referenced());

  EXPECT_EQ(item.BaseCommitID(), "");
  item.Inputs = InputSnapshot{1, kDigestC, {}};
  EXPECT_EQ(item.BaseCommitID(), kDigestC);

  ItemOrigin a = AppItem().Origin;
  ItemOrigin b = a;
  EXPECT_TRUE(SameItemOrigin(a, b));
  b.Standalone = ItemStandaloneRun{kTime, kTime, AppParameterSnapshot{"1", AppParameterValues{}}};
  EXPECT_FALSE(SameItemOrigin(a, b));
  a.Standalone = ItemStandaloneRun{kTime, kTime, AppParameterSnapshot{"1", std::nullopt}};
  EXPECT_FALSE(SameItemOrigin(a, b));
  a.Standalone->Parameters->Values = AppParameterValues{};
  EXPECT_TRUE(SameItemOrigin(a, b));
  a.AppInstance = ItemAppInstance{"i", 1, 1};
  EXPECT_FALSE(SameItemOrigin(a, b));
}

TEST(ItemContentTest, DecodeKeepsExactNumbers) {
  const std::string text =
      R"({"id":"i","deliveryId":"d","title":"T","type":"file","data":{"big":12345678901234567890123,"n":1.50},)"
      R"("origin":{"kind":"files"},"artifacts":[],"effectiveScope":[]})";
  ItemContent item;
  ASSERT_EQ(Outcome(DecodeStrict(text, item)), "ok");
  EXPECT_EQ(Outcome(ValidateItemContent(item)), "ok");
  EXPECT_EQ(*EncodeCanonical(item), text);
  ItemContent extra;
  EXPECT_NE(Outcome(DecodeStrict(R"({"id":"i","surprise":1})", extra)), "ok");
}

}  // namespace itemcontent_test
}  // namespace quillomar::portable
