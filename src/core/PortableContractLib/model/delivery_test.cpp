#include "core/PortableContractLib/model/delivery.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace delivery_test {

using testing::Outcome;

const std::string kDigest(64, 'a');
const std::string kTime = "2024-01-02T03:04:05Z";

DeliveryObject DObj(std::string id, std::string kind) {
  DeliveryObject o;
  o.ID = std::move(id);
  o.Kind = std::move(kind);
  return o;
}
DeliveryObject WithPath(DeliveryObject o, std::string path) {
  o.Path = std::move(path);
  return o;
}
DeliveryObject RefFile(std::string id, std::string path) { return WithPath(DObj(std::move(id), "file"), std::move(path)); }
DeliveryObject RefFolder(std::string id, std::string path) {
  return WithPath(DObj(std::move(id), "folder"), std::move(path));
}
DeliveryObject AppObj(std::string id) {
  DeliveryObject o = DObj(std::move(id), "app");
  o.AppID = "app";
  return o;
}
DeliveryObject Chat(std::string id, std::string session = "", std::string opening = "") {
  DeliveryObject o = DObj(std::move(id), "chat");
  o.SessionID = std::move(session);
  o.UsageInstructions = std::move(opening);
  return o;
}
DeliveryObject Earlier(std::string id, std::string outcome, std::string revision = kDigest) {
  DeliveryObject o = DObj(std::move(id), "earlierDelivery");
  o.OutcomeID = std::move(outcome);
  o.RevisionID = std::move(revision);
  return o;
}
DeliveryObject Playbook(std::string id, std::string path) {
  return WithPath(DObj(std::move(id), "playbook"), std::move(path));
}
OutcomeChat Snap(std::string session = "s1") {
  return OutcomeChat{kDigest, std::move(session), "Chat", kTime, 3, "", kDigest, 10};
}
PlaybookChange Change(std::string id, std::string kind) {
  PlaybookChange c;
  c.ID = std::move(id);
  c.Kind = std::move(kind);
  c.At = kTime;
  return c;
}

template <class T>
T With(T value, const std::function<void(T&)>& change) {
  change(value);
  return value;
}

DeliveryPresetDefinition Preset() {
  DeliveryPresetDefinition p;
  p.FormatVersion = 1;
  p.ID = "preset";
  p.Title = "Monthly report";
  p.Tags = {"finance"};
  return p;
}

}  // namespace delivery_test

using namespace delivery_test;

TEST(DeliveryObjects, RulesInOrder) {
  std::vector<DeliveryObject> many(257, Chat("x"));
  for (size_t i = 0; i < many.size(); ++i) many[i].ID = "";  // invalid ids: the count must fail first
  std::vector<DeliveryObject> chats;
  for (int i = 0; i < 33; ++i) chats.push_back(Chat("c" + std::to_string(i)));
  struct Case {
    std::vector<DeliveryObject> objects;
    bool inPreset;
    std::string want;
  };
  const Case cases[] = {
      {many, false, "too many Delivery objects"},
      {std::vector<DeliveryObject>(chats.begin(), chats.end() - 1), false, "ok"},
      {chats, false, "invalid Delivery Chat object"},
      {{AppObj("a"), AppObj("b")}, false, "ok"},
      {{AppObj("a"), AppObj("a")}, false, "invalid or duplicate Delivery object identity"},
      {{RefFile("f1", "a.txt"), RefFile("f2", "a.txt")}, false, "a reference file may appear only once in common scope"},
      {{RefFolder("f1", "a"), RefFolder("f2", "a")}, false, "a reference folder may appear only once in common scope"},
      {{RefFolder("f1", "a"), RefFile("f2", "a")}, false, "ok"},
      {{RefFolder("f", ".")}, false, "ok"},
      {{RefFile("f", ".")}, false, "choose a file within the Doveza"},
      {{RefFolder("f", ".git/x")}, false, "choose a relative reference folder within the Doveza"},
      {{With<DeliveryObject>(RefFile("f", "a"), [](auto& o) { o.AppID = "x"; })}, false, "choose a file within the Doveza"},
      {{Chat("c", "", "Start here")}, false, "ok"},
      {{Chat("c", "", "Start here")}, true, "ok"},
      {{Chat("c")}, false, "ok"},
      {{Chat("c")}, true, "a Chat without a session must carry opening instructions"},
      {{Chat("c", "s1")}, true, "invalid Delivery Chat Session or chat conversation included in a preset"},
      {{Chat("c1", "s1"), Chat("c2", "s1")}, false,
       "invalid Delivery Chat Session or chat conversation included in a preset"},
      {{With<DeliveryObject>(Chat("c", "s1"), [](auto& o) { o.Snapshot = Snap("s1"); })}, false,
       "a saved Chat snapshot cannot reconnect a live session"},
      {{With<DeliveryObject>(Chat("c"), [](auto& o) { o.Snapshot = Snap(); })}, false, "ok"},
      {{With<DeliveryObject>(Chat("c"), [](auto& o) { o.Snapshot = With<OutcomeChat>(Snap(), [](auto& s) { s.SizeBytes = 0; }); })},
       false, "invalid associated chat"},
      {{With<DeliveryObject>(Chat("c"), [](auto& o) { o.Path = "a"; })}, false, "invalid Delivery Chat object"},
      {{With<DeliveryObject>(DObj("k", "capability"), [](auto& o) {
         o.CapabilityID = "db";
         o.UsageInstructions = "Use it";
       })},
       false, "ok"},
      {{With<DeliveryObject>(AppObj("a"), [](auto& o) { o.UsageInstructions = "Use it"; })}, false,
       "usage or opening instructions must be valid text within their byte budget"},
      {{With<DeliveryObject>(DObj("k1", "capability"), [](auto& o) { o.CapabilityID = "db"; }),
        With<DeliveryObject>(DObj("k2", "capability"), [](auto& o) { o.CapabilityID = "db"; })},
       false, "a Data & skills item may appear only once in this Delivery"},
      {{DObj("k", "capability")}, false, "invalid Data & skills item"},
      {{With<DeliveryObject>(AppObj("a"), [](auto& o) { o.AppDataFolder = "social/posts"; })}, false, "ok"},
      {{With<DeliveryObject>(RefFile("f", "a"), [](auto& o) { o.AppDataFolder = "social/posts"; })}, false,
       "only an App instance may name a valid App data folder"},
      {{With<DeliveryObject>(AppObj("a"), [](auto& o) { o.OutcomeID = "o"; })}, false,
       "only an earlier-delivery object may name a submitted delivery"},
      {{DObj("a", "app")}, false, "invalid App instance"},
      {{With<DeliveryObject>(AppObj("a"), [](auto& o) { o.Parameters = AppParameterSnapshot{"", AppParameterValues{{"x", json::Value::Bool(true)}}}; })},
       false, "App parameter snapshot requires its contract version"},
      {{Earlier("e", "o1")}, false, "ok"},
      {{Earlier("e", "o1", std::string(64, 'A'))}, false, "choose one exact submitted delivery version"},
      {{With<DeliveryObject>(Earlier("e", "o1"), [](auto& o) { o.SubmittedAt = "yesterday"; })}, false,
       "invalid earlier-delivery submission time"},
      {{With<DeliveryObject>(Earlier("e", "o1"), [](auto& o) {
         o.ReferencedBy = "c1";
         o.StartedFrom = true;
       })},
       false, "an AI-referenced delivery names the Chat that referenced it and stays out of presets"},
      {{With<DeliveryObject>(Earlier("e", "o1"), [](auto& o) { o.ReferenceReason = "why"; })}, false,
       "an AI-referenced delivery names the Chat that referenced it and stays out of presets"},
      {{With<DeliveryObject>(Earlier("e", "o1"), [](auto& o) { o.ReferencedBy = "c1"; })}, true,
       "an AI-referenced delivery names the Chat that referenced it and stays out of presets"},
      {{Earlier("e1", "o1"), With<DeliveryObject>(Earlier("e2", "o1", std::string(64, 'b')), [](auto& o) { o.ReferencedBy = "c1"; })},
       false, "an earlier delivery may appear only once in common scope"},
      {{With<DeliveryObject>(Chat("c"), [](auto& o) { o.ReferencesRemoved = {"o1", "o2"}; })}, false, "ok"},
      {{With<DeliveryObject>(Chat("c", "", "x"), [](auto& o) { o.ReferencesRemoved = {"o1"}; })}, true,
       "only a Chat object may list removed AI references"},
      {{With<DeliveryObject>(Chat("c"), [](auto& o) { o.ReferencesRemoved = {"o1", "o1"}; })}, false,
       "removed AI references must be distinct delivery IDs"},
      {{With<DeliveryObject>(RefFile("f", "a"), [](auto& o) { o.PlaybookMode = "follow"; })}, false,
       "only a playbook object may carry playbook changes"},
      {{Playbook("p1", "rules.md"), Playbook("p2", "rules.md")}, false, "a playbook may appear only once in common scope"},
      {{DObj("x", "widget")}, false, "unknown Delivery object kind \"widget\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(validateDeliveryObjects(c.objects, c.inPreset)), c.want) << c.want;
}

TEST(DeliveryObjects, Playbooks) {
  const PlaybookChange add = With<PlaybookChange>(Change("c1", "add"), [](auto& c) {
    c.Section = "Style";
    c.Text = "Use short sentences.";
  });
  struct Case {
    DeliveryObject o;
    bool inPreset;
    std::string want;
  };
  const Case cases[] = {
      {Playbook("p", "rules.md"), true, "ok"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.AppID = "app"; }), false,
       "choose a playbook file in the Doveza"},
      {Playbook("p", "."), false, "choose a playbook file in the Doveza"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookMode = "lead"; }), false,
       "invalid playbook mode"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookBase = std::string(64, 'F'); }), false,
       "invalid playbook base save"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookDescription = "About"; }), false,
       "only a new playbook carries its description"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookNew = true; }), true,
       "a preset can only attach an existing playbook"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookNew = true; }), false, "ok"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [&](auto& o) { o.PlaybookChanges = {add}; }), true,
       "a preset can only attach an existing playbook"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookMode = "follow"; }), false, "ok"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [&](auto& o) {
         o.PlaybookMode = "follow";
         o.PlaybookChanges = {add};
       }),
       false, "a Follow only playbook can't have changes"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [&](auto& o) {
         o.PlaybookChanges = std::vector<PlaybookChange>(200, add);
         for (size_t i = 0; i < 200; ++i) o.PlaybookChanges[i].ID = "c" + std::to_string(i);
       }),
       false, "ok"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [&](auto& o) { o.PlaybookChanges = std::vector<PlaybookChange>(201, add); }),
       false, "too many playbook changes"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [&](auto& o) { o.PlaybookChanges = {add, add}; }), false,
       "duplicate playbook change"},
      {With<DeliveryObject>(Playbook("p", "rules.md"), [](auto& o) { o.PlaybookDeclined = {"a/b"}; }), false,
       "invalid declined playbook suggestion"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(validatePlaybookObject(c.inPreset, c.o)), c.want) << c.want;

  struct ChangeCase {
    PlaybookChange c;
    std::string want;
  };
  const ChangeCase changes[] = {
      {add, "ok"},
      {With<PlaybookChange>(add, [](auto& c) { c.Text = "two\nlines"; }), "invalid playbook change"},
      {With<PlaybookChange>(add, [](auto& c) { c.From = "old"; }), "invalid playbook change"},
      {With<PlaybookChange>(Change("c", "addSection"), [](auto& c) { c.Heading = "H"; }), "ok"},
      {With<PlaybookChange>(Change("c", "addSection"), [](auto& c) {
         c.Heading = "H";
         c.Section = "S";
       }),
       "invalid playbook change"},
      {With<PlaybookChange>(Change("c", "edit"), [](auto& c) {
         c.Section = "S";
         c.From = "a";
         c.Text = "b";
         c.After = "x";
       }),
       "invalid playbook change"},
      {With<PlaybookChange>(Change("c", "delete"), [](auto& c) {
         c.Section = "S";
         c.From = " ";
       }),
       "invalid playbook change"},
      {With<PlaybookChange>(add, [](auto& c) { c.By = "a/b"; }), "invalid playbook change identity"},
      {With<PlaybookChange>(add, [](auto& c) { c.At = "2024-01-02"; }), "invalid playbook change time"},
      {With<PlaybookChange>(add, [](auto& c) { c.Kind = "move"; }), "invalid playbook change"},
  };
  for (const ChangeCase& c : changes) EXPECT_EQ(Outcome(validatePlaybookChange(c.c)), c.want) << c.want;
}

TEST(DeliveryObjects, OutcomeChats) {
  std::vector<OutcomeChat> many(33, Snap());
  for (size_t i = 0; i < many.size(); ++i) many[i].ID = std::string(63, 'a') + "0123456789abcdef"[i % 16];
  struct Case {
    std::vector<OutcomeChat> chats;
    std::string want;
  };
  const Case cases[] = {
      {{Snap()}, "ok"},
      {many, "too many associated chats"},
      {{Snap(), Snap()}, "invalid associated chat"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.ID = std::string(64, 'A'); })}, "invalid associated chat"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.SizeBytes = 33554432; })}, "ok"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.SizeBytes = 33554433; })}, "invalid associated chat"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.MessageCount = -1; })}, "invalid associated chat"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.SessionID = " "; })}, "invalid associated chat"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.Through = ""; })}, "invalid associated chat cutoff"},
      {{With<OutcomeChat>(Snap(), [](auto& c) { c.LastMessageAt = "2024-01-02"; })},
       "invalid associated chat last message time"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateOutcomeChats(c.chats)), c.want) << c.want;
}

TEST(DeliveryHandovers, Checks) {
  ExternalCapture capture{kDigest, "chat", "", "Notes", kTime, "external_ai", "Codex", "", "", 10, false};
  ExternalHandoverReference url;
  url.Kind = "url";
  url.URL = "https://example.com/a";
  url.Declared = true;
  ExternalHandoverReference path;
  path.Kind = "path";
  path.Path = "notes.md";
  path.Read = true;
  path.Reason = "missing";
  ExternalHandoverReference copied;
  copied.Kind = "copied_file";
  copied.Path = "notes.md";
  copied.Declared = true;
  copied.Capture = capture;
  copied.ContentHash = kDigest;
  ExternalHandoverReference folderFile;
  folderFile.Kind = "folder_file";
  folderFile.Path = "docs/a.md";
  folderFile.Declared = true;
  folderFile.CommitID = "c1";
  folderFile.ContentHash = kDigest;
  const ExternalHandover h{"h1", "Codex", kTime, "Did the work", "", "imported", "", {url, path, folderFile}, 0};

  std::vector<ExternalHandover> many(65, h);
  std::vector<ExternalHandover> twice{h, With<ExternalHandover>(h, [](auto& x) { x.Summary = ""; })};
  EXPECT_EQ(Outcome(ValidateExternalHandovers({h})), "ok");
  EXPECT_EQ(Outcome(ValidateExternalHandovers(many)), "too many external handovers");
  EXPECT_EQ(Outcome(ValidateExternalHandovers(twice)), "duplicate external handover");

  struct Case {
    ExternalHandover h;
    std::string want;
  };
  auto refs = [&](std::vector<ExternalHandoverReference> r) {
    return With<ExternalHandover>(h, [&](auto& x) { x.References = r; });
  };
  const Case cases[] = {
      {With<ExternalHandover>(h, [](auto& x) { x.Assistant = " Codex"; }), "invalid external handover"},
      {With<ExternalHandover>(h, [](auto& x) { x.ChatObjectID = "a/b"; }), "invalid external handover chat"},
      {With<ExternalHandover>(h, [](auto& x) { x.At = ""; }), "invalid external handover time"},
      {With<ExternalHandover>(h, [](auto& x) { x.Conversation = "lost"; }), "invalid external handover conversation"},
      {With<ExternalHandover>(h, [](auto& x) { x.OmittedReferences = -1; }), "invalid external handover note"},
      {refs(std::vector<ExternalHandoverReference>(201, url)), "too many external handover references"},
      {refs({copied}), "ok"},
      {refs({copied, path}), "duplicate external handover reference"},
      {refs({url, With<ExternalHandoverReference>(path, [](auto& r) { r.Path = "https://example.com/a"; })}), "ok"},
      {refs({With<ExternalHandoverReference>(url, [](auto& r) { r.Declared = false; })}),
       "invalid external handover reference"},
      {refs({With<ExternalHandoverReference>(path, [](auto& r) { r.Path = "a\nb"; })}),
       "invalid external handover reference path"},
      {refs({With<ExternalHandoverReference>(path, [](auto& r) { r.Reason = "lost"; })}),
       "invalid external handover path"},
      {refs({With<ExternalHandoverReference>(copied, [](auto& r) { r.Capture->Via = "mcp"; })}),
       "invalid external handover copied file"},
      {refs({With<ExternalHandoverReference>(copied, [](auto& r) { r.ContentHash = std::string(64, 'b'); })}),
       "invalid external handover copied file"},
      {refs({With<ExternalHandoverReference>(folderFile, [](auto& r) { r.Path = ".quillomar/x"; })}),
       "invalid external handover Doveza file"},
      {refs({With<ExternalHandoverReference>(url, [](auto& r) { r.URL = "ftp://example.com"; })}),
       "invalid external handover URL"},
      {refs({With<ExternalHandoverReference>(url, [](auto& r) { r.Kind = "web"; r.Path = "x"; r.URL = ""; })}),
       "invalid external handover reference kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateExternalHandover(c.h)), c.want) << c.want;

  struct CaptureCase {
    ExternalCapture c;
    std::string want;
  };
  const CaptureCase captures[] = {
      {capture, "ok"},
      {With<ExternalCapture>(capture, [](auto& c) { c.SizeBytes = 0; }), "invalid external capture"},
      {With<ExternalCapture>(capture, [](auto& c) { c.SizeBytes = 1048577; }), "invalid external capture"},
      {With<ExternalCapture>(capture, [](auto& c) { c.Title = "a\nb"; }), "invalid external capture"},
      {With<ExternalCapture>(capture, [](auto& c) { c.FetchedAt = "now"; }), "invalid external capture time"},
      {With<ExternalCapture>(capture, [](auto& c) { c.URL = "ftp://x.org"; }), "invalid external capture URL"},
      {With<ExternalCapture>(capture, [](auto& c) { c.Via = "web_search"; }), "invalid web search capture source"},
      {With<ExternalCapture>(capture, [](auto& c) { c.URL = "https://x.org"; }), "invalid external AI capture source"},
      {With<ExternalCapture>(capture, [](auto& c) { c.Via = "mcp"; }), "invalid MCP capture source"},
      {With<ExternalCapture>(capture, [](auto& c) { c.Via = "mail"; }), "invalid external capture kind"},
  };
  for (const CaptureCase& c : captures) EXPECT_EQ(Outcome(ValidateExternalCapture(c.c)), c.want) << c.want;
}

TEST(DeliveryConfigurations, ValidationOrderAndQuestions) {
  DeliveryConfiguration c;
  c.Objects = {RefFolder("f", "docs"), RefFile("g", "a.txt"), Earlier("e1", "o1"),
               With<DeliveryObject>(Earlier("e2", "o2"), [](auto& o) { o.ReferencedBy = "c"; }),
               With<DeliveryObject>(Chat("c"), [](auto& o) { o.ReferencesRemoved = {"o9"}; })};
  c.Tags = {"a", "A"};
  EXPECT_EQ(Outcome(ValidateDeliveryConfiguration(c)), "ok");
  EXPECT_EQ(Outcome(ValidateDeliveryConfiguration(With<DeliveryConfiguration>(c, [](auto& x) { x.PresetID = "a/b"; }))),
            "invalid Preset provenance");
  EXPECT_EQ(Outcome(ValidateDeliveryConfiguration(With<DeliveryConfiguration>(c, [](auto& x) { x.Tags = {" a"}; }))),
            "Delivery tags must be distinct nonempty labels");
  EXPECT_EQ(Outcome(ValidateDeliveryConfiguration(With<DeliveryConfiguration>(c, [](auto& x) { x.Tags = {"a", "a"}; }))),
            "Delivery tags must be distinct nonempty labels");
  EXPECT_EQ(Outcome(validateDeliveryTags(std::vector<std::string>(65, "t"))), "too many Delivery tags");
  EXPECT_EQ(Outcome(ValidateDeliveryConfiguration(With<DeliveryConfiguration>(c, [](auto& x) {
              x.Handovers = std::vector<ExternalHandover>(65);
            }))),
            "too many external handovers");

  const auto scope = c.ReferenceScope();
  ASSERT_EQ(scope.size(), 2u);
  EXPECT_EQ(scope[0], (ScopeRef{"f", "folder", "docs", "Reference folder", ""}));
  EXPECT_EQ(scope[1].Label, "Reference file");
  EXPECT_EQ(c.EarlierDeliveries().size(), 1u);
  EXPECT_TRUE(c.AdmitsEarlierDelivery("o1", kDigest));
  EXPECT_FALSE(c.AdmitsEarlierDelivery("o2", kDigest));
  EXPECT_FALSE(c.AdmitsEarlierDelivery("", kDigest));
  EXPECT_TRUE(c.ReferenceRemoved("o9"));
  EXPECT_FALSE(c.ReferenceRemoved("o"));
  EXPECT_TRUE(Chat("c").ChatDraftOnly());
  EXPECT_FALSE(Chat("c", "", "x").ChatDraftOnly());
  EXPECT_EQ(With<DeliveryObject>(Chat("c", "live"), [](auto& o) { o.Snapshot = Snap("saved"); }).ChatSessionID(), "saved");
}

TEST(DeliveryConfigurations, Budget) {
  DeliveryConfiguration c;
  for (int i = 0; i < 32; ++i) c.Objects.push_back(Chat("c" + std::to_string(i), "", std::string(8192, 'x')));
  EXPECT_EQ(Outcome(deliveryConfigurationBudget(c)), "ok");
  DeliveryPresetDefinition p = Preset();
  p.DeliveryDescription = std::string(1048576, 'x');
  p.Objects = {With<DeliveryObject>(Chat("c", "", "x"), [](auto& o) { o.Title = std::string(4096, 't'); })};
  EXPECT_EQ(Outcome(ValidateDeliveryPreset(p)), "ok");
  DeliveryConfiguration big;
  big.Objects = {With<DeliveryObject>(AppObj("a"), [](auto& o) {
    o.Parameters = AppParameterSnapshot{"v", AppParameterValues{{"x", json::Value::String(std::string(4194304, 'x'))}}};
  })};
  EXPECT_EQ(Outcome(deliveryConfigurationBudget(big)), "Delivery configuration exceeds its byte budget");
}

TEST(DeliveryPresets, Validation) {
  DeliveryPresetDefinition iconOnly = Preset();
  iconOnly.Tags.clear();
  iconOnly.Icon = DeliveryPresetIcon{"R", ""};
  struct Case {
    DeliveryPresetDefinition p;
    std::string want;
  };
  const Case cases[] = {
      {Preset(), "ok"},
      {iconOnly, "invalid Delivery preset identity or empty configuration"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.FormatVersion = 2; }),
       "invalid Delivery preset identity or empty configuration"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Objects = {Chat("c")}; }),
       "a Chat without a session must carry opening instructions"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) {
         p.Objects = {AppObj("a")};
         p.Objects[0].Title = "Report";
         p.Objects[0].Parameters = AppParameterSnapshot{"v1", AppParameterValues{{"in", *json::Parse(R"({"reference":"gone","path":""})")}}};
       }),
       "Report: input in chooses a reference that isn't in this preset; choose it again"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.DeliveryTitle = "a\rb"; }),
       "invalid Preset Delivery title or description"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.DeliveryDirectory = "/abs"; }),
       "choose a relative save location inside the Doveza"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Source = DeliverySource{}; }),
       "a saved-from delivery needs its identity"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Source = DeliverySource{"", "o", "", "", ""}; }),
       "a saved-from delivery names one exact submitted version"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Source = DeliverySource{"d", "", "", "a/b", ""}; }),
       "invalid saved-from delivery identity"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Source = DeliverySource{"d", "", "", "", "a\rb"}; }),
       "invalid saved-from delivery title"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Icon = DeliveryPresetIcon{}; }),
       "a Preset icon names a character or a colour"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Icon = DeliveryPresetIcon{"abc", "#00ff00"}; }), "ok"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Icon = DeliveryPresetIcon{"abcdefghi", ""}; }),
       "a Preset icon shows one or two characters"},
      {With<DeliveryPresetDefinition>(Preset(), [](auto& p) { p.Icon = DeliveryPresetIcon{"", "#00FF00"}; }),
       "a Preset icon colour is #rrggbb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateDeliveryPreset(c.p)), c.want) << c.want;
}

TEST(DeliveryObjects, StrictDecoding) {
  DeliveryObject o;
  EXPECT_EQ(Outcome(DecodeDeliveryObject(R"({"id":"a","kind":"app","appId":"x","parameters":{"contractVersion":"v","values":{"n":1.50}}})", o)), "ok");
  EXPECT_EQ(*EncodeCanonical(o), R"({"id":"a","kind":"app","appId":"x","parameters":{"contractVersion":"v","values":{"n":1.50}}})");
  EXPECT_NE(Outcome(DecodeDeliveryObject(R"({"id":"a","kind":"app","color":"red"})", o)), "ok");
  EXPECT_EQ(Outcome(DecodeDeliveryObject(R"({"id":"a","kind":"app"} {})", o)), "portable payload has trailing JSON");
  // An object inside a leniently read record is still read strictly.
  json::DecodeOptions lenient;
  lenient.allowUnknownFields = true;
  DeliveryConfiguration c;
  EXPECT_NE(Outcome(json::Decode(*json::Parse(R"({"objects":[{"id":"a","kind":"app","x":1}],"tags":[]})"), c, lenient)),
            "ok");
}

}  // namespace quillomar::portable
