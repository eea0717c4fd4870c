#include "core/PortableContractLib/model/outcomegroups.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace outcomegroups_test {

using testing::Outcome;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kTime = "2024-01-02T03:04:05Z";

ItemContent Item(std::string id, std::vector<ItemFileChange> changes = {}) {
  ItemContent item;
  item.ID = std::move(id);
  item.DeliveryID = "delivery-1";
  item.Title = "Item";
  item.Type = "file";
  item.Origin.Kind = "files";
  item.EffectiveScope = std::vector<ScopeRef>{};
  item.FileChanges = std::move(changes);
  for (const ItemFileChange& c : item.FileChanges) {
    if (!c.ContentHash.empty()) item.Artifacts.push_back({c.AttachmentPath(), c.ContentHash});
  }
  return item;
}

ItemFileChange Change(std::string path, std::string before, std::string content, std::string peer = "") {
  ItemFileChange c;
  c.Path = std::move(path);
  c.BeforeHash = std::move(before);
  c.ContentHash = std::move(content);
  c.MovePeer = std::move(peer);
  return c;
}

OutcomeGroupDefinition Group(std::vector<ItemContent> items = {Item("i1", {Change("docs/a.md", kA, kB)})}) {
  OutcomeGroupDefinition g;
  g.FormatVersion = 1;
  g.ID = "outcome-1";
  g.DeliveryID = "delivery-1";
  g.Title = "Q3 report";
  g.AuthorID = "user-1";
  g.SubmittedAt = kTime;
  g.ReviewerID = "reviewer-1";
  g.Items = std::move(items);
  return g;
}

OutcomeChat Snapshot(std::string session) { return OutcomeChat{kA, std::move(session), "Chat", kTime, 2, "", kB, 10}; }

DeliveryObject ChatObject(std::string id, std::string session, std::optional<OutcomeChat> snapshot) {
  DeliveryObject o;
  o.ID = std::move(id);
  o.Kind = "chat";
  o.SessionID = std::move(session);
  o.Snapshot = std::move(snapshot);
  return o;
}

OutcomeAppDataRecord AppData(std::string app, std::string path) {
  OutcomeAppDataRecord r;
  r.AppID = std::move(app);
  r.Path = std::move(path);
  r.Change = "added";
  return r;
}

using GroupEdit = std::function<void(OutcomeGroupDefinition&)>;

TEST(OutcomeGroupTest, Rules) {
  struct Case {
    const char* name;
    GroupEdit edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"drafted chat",
       [](auto& g) { g.Configuration = DeliveryConfiguration{{ChatObject("c1", "", std::nullopt)}, {}, "", {}}; },
       "a submitted Delivery cannot keep an unsent drafted Chat"},
      {"opening instructions only",
       [](auto& g) {
         DeliveryObject o = ChatObject("c1", "", std::nullopt);
         o.UsageInstructions = "Start with the totals";
         g.Configuration = DeliveryConfiguration{{o}, {}, "", {}};
       },
       "ok"},
      {"session without chats",
       [](auto& g) { g.Configuration = DeliveryConfiguration{{ChatObject("c1", "s1", std::nullopt)}, {}, "", {}}; },
       "Delivery Chat Sessions must match fixed snapshots"},
      {"session without snapshot",
       [](auto& g) {
         g.Configuration = DeliveryConfiguration{{ChatObject("c1", "s1", std::nullopt)}, {}, "", {}};
         g.Chats = {Snapshot("s1")};
       },
       "Delivery Chat Session snapshot is missing or duplicated"},
      {"snapshot differs",
       [](auto& g) {
         g.Configuration = DeliveryConfiguration{{ChatObject("c1", "", Snapshot("s1"))}, {}, "", {}};
         g.Chats = {Snapshot("s1")};
         g.Chats[0].MessageCount = 3;
       },
       "Delivery Chat Session snapshot is missing or duplicated"},
      {"snapshot matches",
       [](auto& g) {
         g.Configuration = DeliveryConfiguration{{ChatObject("c1", "", Snapshot("s1"))}, {}, "", {}};
         g.Chats = {Snapshot("s1")};
       },
       "ok"},
      {"33 chats", [](auto& g) { g.Chats.resize(33, Snapshot("s")); }, "too many associated chats"},
      {"4000 app data",
       [](auto& g) {
         for (int i = 0; i < 4000; ++i) g.AppData.push_back(AppData("app", "data/" + std::to_string(i)));
       },
       "ok"},
      {"4001 app data",
       [](auto& g) {
         for (int i = 0; i < 4001; ++i) g.AppData.push_back(AppData("app", "data/" + std::to_string(i)));
       },
       "Outcome App data provenance exceeds 4000 records"},
      {"moved app data",
       [](auto& g) {
         g.AppData = {AppData("app", "data/a")};
         g.AppData[0].Change = "moved";
       },
       "invalid Outcome App data provenance"},
      {"app data twice", [](auto& g) { g.AppData = {AppData("app", "data/a"), AppData("app", "data/a")}; },
       "invalid Outcome App data provenance"},
      {"app data saying nothing",
       [](auto& g) {
         g.AppData = {AppData("app", "data/a")};
         g.AppData[0].Change.clear();
       },
       "invalid Outcome App data provenance"},
      {"bad capture", [](auto& g) { g.Captures.resize(1); }, "invalid external capture"},
      {"negative omitted events", [](auto& g) { g.OmittedTimelineEvents = -1; },
       Outcome(ValidateDeliveryEvents({}, -1))},
      {"negative omitted captures", [](auto& g) { g.OmittedCaptures = -1; }, "invalid omitted capture count"},
      {"format 2", [](auto& g) { g.FormatVersion = 2; }, "invalid Outcome identity"},
      {"blank title", [](auto& g) { g.Title = " "; }, "invalid Outcome title"},
      {"description with control", [](auto& g) { g.Description = "a\x01"; }, "invalid Outcome description"},
      {"directory under .git", [](auto& g) { g.DeliveryDirectory = ".git"; }, "invalid Outcome delivery directory"},
      {"assistant with newline", [](auto& g) { g.ExternalAssistant = "a\nb"; }, "invalid Outcome external assistant"},
      {"author name 4097", [](auto& g) { g.AuthorName = std::string(4097, 'n'); }, "invalid Outcome author name"},
      {"no submission time", [](auto& g) { g.SubmittedAt = "2024-01-02"; }, "invalid Outcome submission time"},
      {"33 parents",
       [](auto& g) {
         for (int i = 0; i < 33; ++i) g.ParentIDs.push_back("p" + std::to_string(i));
       },
       "too many Outcome parents"},
      {"own id as parent", [](auto& g) { g.ParentIDs = {"outcome-1"}; }, "invalid or duplicate Outcome parent"},
      {"bad reviewer", [](auto& g) { g.ReviewerID = "a/b"; }, "reviewer identity is invalid"},
      {"note with control", [](auto& g) { g.ReviewerNote = "\x02"; }, "invalid note for the reviewer"},
      {"note with leading space", [](auto& g) { g.ReviewerNote = " please check"; },
       "a note for the reviewer needs a reviewer and no surrounding spaces"},
      {"31 other reviewers",
       [](auto& g) {
         for (int i = 0; i < 31; ++i) g.OtherReviewerIDs.push_back("r" + std::to_string(i));
       },
       "ok"},
      {"32 other reviewers",
       [](auto& g) {
         for (int i = 0; i < 32; ++i) g.OtherReviewerIDs.push_back("r" + std::to_string(i));
       },
       "invalid Outcome reviewers"},
      {"other reviewer without primary",
       [](auto& g) {
         g.ReviewerID.clear();
         g.OtherReviewerIDs = {"r1"};
       },
       "invalid Outcome reviewers"},
      {"other reviewer is primary", [](auto& g) { g.OtherReviewerIDs = {"reviewer-1"}; },
       "invalid or duplicate Outcome reviewer"},
      {"no items, blank description",
       [](auto& g) {
         g.Items.clear();
         g.Description = "   ";
       },
       "Outcome requires delivery files or a description within limits"},
      {"no items, description",
       [](auto& g) {
         g.Items.clear();
         g.Description = "Notes only";
       },
       "ok"},
      {"500 items",
       [](auto& g) {
         g.Items.clear();
         for (int i = 0; i < 500; ++i) g.Items.push_back(Item("i" + std::to_string(i)));
       },
       "ok"},
      {"501 items",
       [](auto& g) {
         g.Items.clear();
         for (int i = 0; i < 501; ++i) g.Items.push_back(Item("i" + std::to_string(i)));
       },
       "Outcome requires delivery files or a description within limits"},
      {"invalid item", [](auto& g) { g.Items[0].Title.clear(); }, "invalid Item content"},
      {"item of another delivery", [](auto& g) { g.Items.push_back(Item("i2")); g.Items[1].DeliveryID = "other"; },
       "Outcome Items must share one Delivery owner and be unique"},
      {"item twice", [](auto& g) { g.Items.push_back(g.Items[0]); },
       "Outcome Items must share one Delivery owner and be unique"},
      {"overlapping edits", [](auto& g) { g.Items = {Item("i1", {Change("docs", kA, "")}), Item("i2", {Change("docs/a.md", kA, "")})}; },
       "Items contain overlapping file edits to docs and docs/a.md"},
      {"sibling prefix is no overlap",
       [](auto& g) { g.Items = {Item("i1", {Change("docs", kA, "")}), Item("i2", {Change("docs2/a.md", kA, "")})}; },
       "ok"},
      {"same path in two items",
       [](auto& g) { g.Items = {Item("i1", {Change("docs/a.md", kA, "")}), Item("i2", {Change("docs/a.md", kA, "")})}; },
       "ok"},
  };
  for (const Case& c : cases) {
    OutcomeGroupDefinition g = Group();
    c.edit(g);
    EXPECT_EQ(Outcome(ValidateOutcomeGroup(g)), c.want) << c.name;
  }
}

TEST(OutcomeGroupTest, OverlapMessageIsStable) {
  // Several overlapping pairs: the sorted visit always names the same one.
  OutcomeGroupDefinition g = Group({Item("i1", {Change("x/y/z", kA, ""), Change("b", kA, "")}),
                                    Item("i2", {Change("x", kA, ""), Change("b/c", kA, "")})});
  EXPECT_EQ(Outcome(ValidateOutcomeGroup(g)), "Items contain overlapping file edits to b and b/c");
}

TEST(OutcomeGroupTest, Reviewers) {
  OutcomeGroupDefinition g = Group();
  g.OtherReviewerIDs = {"r2", "r3"};
  EXPECT_EQ(g.Reviewers(), (std::vector<std::string>{"reviewer-1", "r2", "r3"}));
  g.ReviewerID.clear();
  EXPECT_TRUE(g.Reviewers().empty());
}

TEST(OutcomeGroupTest, GroupMoves) {
  ItemContent mover = Item("i1", {Change("docs/a.md", kA, "", "docs/b.md"), Change("docs/b.md", "", kA, "docs/a.md")});
  EXPECT_EQ(Outcome(ValidateOutcomeGroup(Group({mover}))), "ok");
  EXPECT_EQ(Outcome(ValidateOutcomeGroup(Group({mover, Item("i2", {Change("docs/B.md", kB, "")})}))),
            "move endpoints cannot overlap other Item proposals");
  ItemContent broken = mover;
  broken.FileChanges[1].MovePeer = "docs/c.md";
  EXPECT_EQ(Outcome(ValidateOutcomeGroup(Group({broken}))), "move requires two distinct reciprocal paths");
}

OutcomeAppliedFile Applied(std::string item, std::string path, std::string before, std::string content,
                           std::string choice = "apply") {
  OutcomeAppliedFile f;
  f.ItemID = std::move(item);
  f.SourcePath = path;
  f.SourceBeforeHash = before;
  f.DestinationPath = std::move(path);
  f.BeforeHash = std::move(before);
  f.ContentHash = std::move(content);
  f.Choice = std::move(choice);
  return f;
}

OutcomeDecision Confirm(std::vector<OutcomeAppliedFile> files) {
  OutcomeDecision d;
  d.AppliedFiles = std::move(files);
  d.OutcomeID = "outcome-1";
  d.ExpectedRevisionID = kC;
  d.ActorID = "reviewer-1";
  d.Kind = "confirmed";
  d.DecidedAt = kTime;
  return d;
}

TEST(OutcomeDecisionTest, AppliedFiles) {
  const OutcomeGroupDefinition two = Group({Item("i1", {Change("notes/draft.md", kA, kB), Change("a", kA, kB)})});
  struct Case {
    const char* name;
    std::function<std::vector<OutcomeAppliedFile>()> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both applied", [] { return std::vector{Applied("i1", "notes/draft.md", kA, kB), Applied("i1", "a", kA, kB)}; },
       "ok"},
      {"one missing", [] { return std::vector{Applied("i1", "a", kA, kB)}; },
       "application must account for every proposed file edit"},
      {"one twice", [] { return std::vector{Applied("i1", "a", kA, kB), Applied("i1", "a", kA, kB)}; },
       "application has an unknown or duplicate Item file"},
      {"unknown item",
       [] { return std::vector{Applied("i1", "notes/draft.md", kA, kB), Applied("i9", "a", kA, kB)}; },
       "application has an unknown or duplicate Item file"},
      {"bad destination",
       [] {
         auto f = Applied("i1", "a", kA, kB);
         f.DestinationPath = ".git/x";
         return std::vector{Applied("i1", "notes/draft.md", kA, kB), f};
       },
       "invalid applied file path or digest"},
      {"baseline disagrees",
       [] {
         auto f = Applied("i1", "a", kA, kB);
         f.BeforeHash = kC;
         return std::vector{Applied("i1", "notes/draft.md", kA, kB), f};
       },
       "source and destination baseline disagree"},
      {"bad live digest",
       [] {
         auto f = Applied("i1", "a", kA, kB);
         f.LocalBeforeHash = "x";
         return std::vector{Applied("i1", "notes/draft.md", kA, kB), f};
       },
       "invalid live source digest"},
      {"content differs", [] { return std::vector{Applied("i1", "notes/draft.md", kA, kC), Applied("i1", "a", kA, kB)}; },
       "applied content differs from its source Item"},
      {"retained sibling copy",
       [] {
         auto f = Applied("i1", "notes/draft.md", kA, kB);
         f.DestinationPath = "notes/report.md";
         f.BeforeHash.clear();
         return std::vector{f, Applied("i1", "a", kA, kB)};
       },
       "ok"},
      {"retained copy elsewhere",
       [] {
         auto f = Applied("i1", "notes/draft.md", kA, kB);
         f.DestinationPath = "archive/report.md";
         f.BeforeHash.clear();
         return std::vector{f, Applied("i1", "a", kA, kB)};
       },
       "a retained copy must create a sibling file"},
      {"keep current", [] { return std::vector{Applied("i1", "notes/draft.md", kA, kA, "keep_current"), Applied("i1", "a", kA, kB)}; },
       "ok"},
      {"keep current against a changed live file",
       [] {
         auto f = Applied("i1", "notes/draft.md", kA, kA, "keep_current");
         f.LocalBeforeHash = kC;
         return std::vector{f, Applied("i1", "a", kA, kB)};
       },
       "keeping current content cannot change a file"},
      {"keep current of a file that is gone",
       [] {
         auto f = Applied("i1", "notes/draft.md", kA, "", "keep_current");
         f.LocalBeforeHash = "";
         return std::vector{f, Applied("i1", "a", kA, kB)};
       },
       "ok"},
      {"unknown choice", [] { return std::vector{Applied("i1", "notes/draft.md", kA, kB, "merge"), Applied("i1", "a", kA, kB)}; },
       "invalid file application choice"},
      {"copy beside a file another change writes",
       [] {
         auto f = Applied("i1", "notes/draft.md", kA, kB);
         f.DestinationPath = "notes/a";
         f.BeforeHash.clear();
         auto g = Applied("i1", "a", kA, kB);
         f.SourcePath = "notes/draft.md";
         return std::vector{f, g};
       },
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles(c.files(), two)), c.want) << c.name;
  }

  // Destinations a and a/b.txt overlap; an omitted file takes no part.
  const OutcomeGroupDefinition nested = Group({Item("i1", {Change("a", kA, kB), Change("a/b.txt", "", kC)})});
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({Applied("i1", "a", kA, kB), Applied("i1", "a/b.txt", "", kC)}, nested)),
            "application contains overlapping destination paths");
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles(
                {Applied("i1", "a", kA, kA, "omit"), Applied("i1", "a/b.txt", "", kC)}, nested)),
            "ok");

  // Two items proposing the same file, written to destinations differing in case.
  const OutcomeGroupDefinition same = Group({Item("i1", {Change("r.md", "", kB)}), Item("i2", {Change("R.md", "", kB)})});
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({Applied("i1", "r.md", "", kB), Applied("i2", "R.md", "", kB)}, same)),
            "application contains incompatible destination files");
  auto observed = Applied("i2", "R.md", "", kB);
  observed.LocalBeforeHash = kC;
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({Applied("i1", "r.md", "", kB), observed}, same)),
            "source observations disagree");
}

TEST(OutcomeDecisionTest, AppliedMoves) {
  const OutcomeGroupDefinition g =
      Group({Item("i1", {Change("docs/a.md", kA, "", "docs/b.md"), Change("docs/b.md", "", kA, "docs/a.md")})});
  auto del = Applied("i1", "docs/a.md", kA, "");
  auto add = Applied("i1", "docs/b.md", "", kA);
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({del, add}, g)), "ok");
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({Applied("i1", "docs/a.md", kA, kA, "omit"), Applied("i1", "docs/b.md", "", "", "omit")}, g)),
            "ok");
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({Applied("i1", "docs/a.md", kA, kA, "keep_current"), add}, g)),
            "move must be applied or skipped as a whole");
  auto copied = add;
  copied.DestinationPath = "docs/c.md";
  EXPECT_EQ(Outcome(validateAppliedMoves({del, copied}, g)), "move destination cannot be changed by a file-copy choice");
}

TEST(OutcomeDecisionTest, Rules) {
  OutcomeGroupDefinition g = Group();
  DeliveryObject playbook;
  playbook.ID = "pb";
  playbook.Kind = "playbook";
  playbook.Path = "rules/style.md";
  DeliveryObject file;
  file.ID = "f";
  file.Kind = "file";
  file.Path = "docs/a.md";
  g.Configuration = DeliveryConfiguration{{playbook, file}, {}, "", {}};
  const std::vector<OutcomeAppliedFile> applied = {Applied("i1", "docs/a.md", kA, kB)};
  auto save = [] { return OutcomePlaybookSave{"pb", "rules/style.md", kA, kB, {}, false, 1, 0, 0}; };

  struct Case {
    const char* name;
    std::function<void(OutcomeDecision&)> edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"confirmed", [](auto&) {}, "ok"},
      {"reopened with files", [](auto& d) { d.Kind = "reopened"; }, "only confirmation can record applied files"},
      {"bad application", [](auto& d) { d.AppliedFiles[0].ContentHash = kC; },
       "applied content differs from its source Item"},
      {"playbook save", [&](auto& d) { d.Playbooks = {save()}; }, "ok"},
      {"reopened with playbooks",
       [&](auto& d) {
         d.AppliedFiles.clear();
         d.Kind = "reopened";
         d.Playbooks = {save()};
       },
       "only confirmation can save playbooks"},
      {"created without flag",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].BeforeHash.clear();
       },
       "invalid saved playbook record"},
      {"created",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].BeforeHash.clear();
         d.Playbooks[0].Created = true;
       },
       "ok"},
      {"save of a file object",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].ObjectID = "f";
         d.Playbooks[0].Path = "docs/a.md";
       },
       "invalid saved playbook record"},
      {"second save", [&](auto& d) { d.Playbooks = {save(), save()}; }, "invalid saved playbook record"},
      {"other path",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].Path = "rules/other.md";
       },
       "invalid saved playbook record"},
      {"negative count",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].Kept = -1;
       },
       "invalid saved playbook record"},
      {"pick theirs",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].Picks["rule-1"] = "theirs";
       },
       "invalid playbook clash choice"},
      {"pick mine",
       [&](auto& d) {
         d.Playbooks = {save()};
         d.Playbooks[0].Picks["rule-1"] = "mine";
       },
       "ok"},
      {"other outcome", [](auto& d) { d.OutcomeID = "outcome-2"; },
       "review decision requires an identified collaborator and the exact Outcome revision"},
      {"upper-case revision", [](auto& d) { d.ExpectedRevisionID = std::string(64, 'C'); },
       "review decision requires an identified collaborator and the exact Outcome revision"},
      {"bad expected decision", [](auto& d) { d.ExpectedDecisionID = "x"; }, "invalid expected review state"},
      {"unknown kind",
       [](auto& d) {
         d.AppliedFiles.clear();
         d.Kind = "approved";
       },
       "invalid Outcome decision"},
      {"changes requested without feedback",
       [](auto& d) {
         d.AppliedFiles.clear();
         d.Kind = "changes_requested";
         d.Feedback = "  ";
       },
       "provide feedback for requested changes"},
      {"confirmed with blank feedback", [](auto& d) { d.Feedback = "  "; }, "ok"},
      {"no decision time", [](auto& d) { d.DecidedAt.clear(); }, "invalid Outcome decision time"},
  };
  for (const Case& c : cases) {
    OutcomeDecision d = Confirm(applied);
    c.edit(d);
    EXPECT_EQ(Outcome(ValidateOutcomeDecision(g, d)), c.want) << c.name;
  }
  OutcomeGroupDefinition unreviewed = g;
  unreviewed.ReviewerID.clear();
  EXPECT_EQ(Outcome(ValidateOutcomeDecision(unreviewed, Confirm(applied))),
            "review decision requires an identified collaborator and the exact Outcome revision");
}

TEST(OutcomeGroupTest, DecodedGroupRoundTrips) {
  OutcomeGroupDefinition g = Group();
  g.Items[0].Data["n"] = *json::Value::Number("1.50");
  std::string text = *EncodeCanonical(g);
  OutcomeGroupDefinition back;
  ASSERT_EQ(Outcome(DecodeStrict(text, back)), "ok");
  EXPECT_EQ(*EncodeCanonical(back), text);
  EXPECT_EQ(Outcome(ValidateOutcomeGroup(back)), "ok");
}

TEST(OutcomeDecisionTest, DecodedLiveDigestKeepsEmptyApartFromAbsent) {
  const OutcomeGroupDefinition g = Group({Item("i1", {Change("r.md", kA, "")})});
  const std::string absent =
      R"({"itemId":"i1","sourcePath":"r.md","sourceBeforeHash":")" + kA +
      R"(","destinationPath":"r.md","beforeHash":")" + kA + R"(","contentHash":")" + kA + R"(","choice":"keep_current"})";
  const std::string empty = R"({"localBeforeHash":"",)" + absent.substr(1);
  OutcomeAppliedFile kept;
  ASSERT_EQ(Outcome(DecodeStrict(absent, kept)), "ok");
  EXPECT_FALSE(kept.LocalBeforeHash.has_value());
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({kept}, g)), "ok");
  OutcomeAppliedFile gone;
  ASSERT_EQ(Outcome(DecodeStrict(empty, gone)), "ok");
  ASSERT_TRUE(gone.LocalBeforeHash.has_value());
  EXPECT_EQ(*EncodeCanonical(gone), empty);
  // The live file is gone, so keeping the current content means no file.
  EXPECT_EQ(Outcome(ValidateOutcomeAppliedFiles({gone}, g)), "keeping current content cannot change a file");
}

}  // namespace outcomegroups_test
}  // namespace quillomar::portable
