#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/originaldeliveries.h"
#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/fileobjects_testing.h"
#include "core/PortableContractLib/store/outcomes_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace references_test {

using testing::OutcomeState;
using testing::OutcomeVersion;
using testing::PutFileObject;

constexpr const char* kTime = "2024-03-15T12:00:00Z";

template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// A state with one of every object an Outcome group can name.
struct World {
  OutcomeState s;
  testing::Definitions d{s};
  std::string app = d.CommitOf("apps", testing::AppDefinitionFor("report"));

  std::string FolderCommit(std::string_view domain = "files", bool restorable = true) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = std::string(domain);
    c.Operation = "save";
    c.CreatedAt = kTime;
    c.Restorable = restorable;
    c.TargetHash = s.PutObject(objects::ObjectTypeBlob, "tree");
    auto text = objects::canonicalJSON(c);
    return s.PutObject(objects::ObjectTypeCommit, *text);
  }
  std::string base = FolderCommit();

  // A "files" Item proposing new files with the given contents, their objects pinned in the group.
  portable::ItemContent FilesItem(OutcomeGroupSnapshot& g, std::string id, std::vector<std::string> contents) {
    portable::ItemContent item;
    item.ID = std::move(id);
    item.DeliveryID = "delivery-1";
    item.Title = "Item";
    item.Type = "file";
    item.Origin.Kind = "files";
    item.EffectiveScope = std::vector<portable::ScopeRef>{};
    for (size_t i = 0; i < contents.size(); ++i) {
      portable::ItemFileChange change;
      change.Path = "docs/" + std::to_string(i) + ".md";
      change.ContentHash = Sha256Hex(contents[i]);
      item.FileChanges.push_back(change);
      item.Artifacts.push_back({change.Path, change.ContentHash});
      g.ItemFileObjects[item.ID][change.Path] = PutFileObject(s, contents[i]);
    }
    return item;
  }

  // An App Item with its original output: the delivery, and the original file pinned in the group.
  portable::ItemContent AppItem(OutcomeGroupSnapshot& g, std::string id) {
    const std::string content = "original output";
    portable::OriginalAppDelivery delivery;
    delivery.ResultID = "result-1";
    delivery.Title = "Forecast";
    delivery.AppID = "report";
    delivery.AppRevisionID = app;
    delivery.RunID = "run-1";
    delivery.AppName = "Report";
    delivery.ActorID = "user-1";
    delivery.ProducedAt = kTime;
    delivery.Attachments = {{"out/forecast.md", Sha256Hex(content)}};
    portable::ItemContent item;
    item.ID = std::move(id);
    item.DeliveryID = "delivery-1";
    item.Title = "Forecast";
    item.Type = "file";
    item.Origin.Kind = "app";
    item.Origin.AppID = "report";
    item.Origin.AppRevisionID = app;
    item.Origin.RunID = "run-1";
    item.EffectiveScope = std::vector<portable::ScopeRef>{};
    item.Original = portable::ItemOriginalOutput{
        "result-1", s.PutObject(objects::ObjectTypeBlob, *portable::EncodeCanonical(delivery)),
        {"out/forecast.md", Sha256Hex(content)}};
    g.OriginalFileObjects[item.ID] = PutFileObject(s, content);
    // The person's edited copy of the original file.
    item.Artifacts = {{"out/forecast.md", Sha256Hex("edited output")}};
    g.ItemFileObjects[item.ID]["out/forecast.md"] = PutFileObject(s, "edited output");
    return item;
  }

  // Recorded inputs and the same snapshot retained, with one stored source file.
  void Retain(OutcomeGroupSnapshot& g, portable::ItemContent& item) {
    const std::string content = "source rows";
    portable::InputSnapshot inputs;
    inputs.Version = 1;
    inputs.BaseCommitID = base;
    inputs.Files = {{"data/rows.csv", Sha256Hex(content), static_cast<int64_t>(content.size()), "object",
                     PutFileObject(s, content)}};
    item.Inputs = inputs;
    g.ItemSources[item.ID] = inputs;
  }

  OutcomeGroupSnapshot Group() {
    OutcomeGroupSnapshot g = OutcomeVersion("outcome-1");
    const std::string transcript = "user: hello\nassistant: hi\n";
    portable::OutcomeChat chat{std::string(64, 'd'), "session-1", "Planning chat", kTime, 2, "", Sha256Hex(transcript),
                               static_cast<int64_t>(transcript.size())};
    g.Chats = {chat};
    g.ChatFileObjects[chat.ID] = PutFileObject(s, transcript);

    portable::ExternalCapture capture;
    capture.ID = s.PutObject(objects::ObjectTypeBlob, "search results");
    capture.Source = "websearch:rows";
    capture.Title = "Search";
    capture.FetchedAt = kTime;
    capture.Via = "web_search";
    capture.SizeBytes = 14;
    g.Captures = {capture};
    g.CaptureFileObjects[capture.ID] = PutFileObject(s, "search results");

    portable::ItemContent files = FilesItem(g, "item-1", {"alpha", "beta"});
    Retain(g, files);
    g.Items = {files, FilesItem(g, "item-2", {"alpha"}), AppItem(g, "item-3")};
    return g;
  }
};

TEST(GroupReferencesTest, EveryNamedObjectOnceAndSorted) {
  World w;
  OutcomeGroupSnapshot g = w.Group();
  auto refs = w.s.Snapshot()->groupReferences(w.s.Resolver(), g);
  ASSERT_TRUE(refs) << refs.error().Message();
  std::set<std::string> want = {w.app, g.Items[2].Original->DeliveryRef, g.OriginalFileObjects["item-3"], w.base,
                                g.ItemSources["item-1"].Files[0].ObjectID};
  for (const auto& chat : g.ChatFileObjects) want.insert(chat.second);
  for (const auto& text : g.CaptureFileObjects) want.insert(text.second);
  for (const auto& item : g.ItemFileObjects) {
    for (const auto& artifact : item.second) want.insert(artifact.second);
  }
  // "alpha" is pinned by two Items under one identity.
  EXPECT_EQ(g.ItemFileObjects["item-1"]["docs/0.md"], g.ItemFileObjects["item-2"]["docs/0.md"]);
  EXPECT_EQ(*refs, std::vector<std::string>(want.begin(), want.end()));
}

TEST(GroupReferencesTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(World&, OutcomeGroupSnapshot&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"invalid definition", [](World&, OutcomeGroupSnapshot& g) { g.Title = ""; }, "invalid Outcome"},
      {"applied files under review",
       [](World&, OutcomeGroupSnapshot& g) {
         g.ReviewerID = "reviewer-1";
         g.AppliedFiles.resize(1);
       },
       "pending review cannot apply proposal files"},
      {"playbooks under review",
       [](World&, OutcomeGroupSnapshot& g) {
         g.ReviewerID = "reviewer-1";
         g.Playbooks.resize(1);
       },
       "pending review cannot save playbooks"},
      {"two chat objects for one chat",
       [](World&, OutcomeGroupSnapshot& g) { g.ChatFileObjects[std::string(64, 'e')] = "x"; },
       "associated chat objects differ from snapshots"},
      {"chat transcript with other bytes",
       [](World& w, OutcomeGroupSnapshot& g) { g.ChatFileObjects.begin()->second = PutFileObject(w.s, "other"); },
       "invalid associated chat: Outcome source content differs: Planning chat"},
      {"capture without its text",
       [](World&, OutcomeGroupSnapshot& g) { g.CaptureFileObjects.clear(); }, "capture objects differ from captures"},
      {"App revision of another App",
       [](World&, OutcomeGroupSnapshot& g) { g.Items[2].Origin.AppRevisionID = g.Items[2].Original->DeliveryRef; },
       "original delivery differs from file source"},
      {"original file with other bytes",
       [](World& w, OutcomeGroupSnapshot& g) { g.OriginalFileObjects["item-3"] = PutFileObject(w.s, "edited"); },
       "original App file differs for item-3"},
      {"original file object for an Item without original output",
       [](World& w, OutcomeGroupSnapshot& g) { g.OriginalFileObjects["item-1"] = PutFileObject(w.s, "x"); },
       "Outcome contains original files outside delivered content"},
      {"retained sources of another commit",
       [](World& w, OutcomeGroupSnapshot& g) { g.ItemSources["item-1"].BaseCommitID = w.FolderCommit("apps"); },
       "Item retained sources differ from its recorded inputs"},
      {"retained source of other content",
       [](World&, OutcomeGroupSnapshot& g) { g.ItemSources["item-1"].Files[0].SizeBytes = 1; },
       "Item retained source differs from its recorded input"},
      {"retained deferred source",
       [](World&, OutcomeGroupSnapshot& g) {
         for (auto* files : {&g.ItemSources["item-1"].Files, &g.Items[0].Inputs->Files}) {
           (*files)[0].Storage = "deferred";
           (*files)[0].ObjectID.clear();
         }
       },
       "deferred input cannot be confirmed or reference an object"},
      {"retained base without recorded inputs",
       [](World&, OutcomeGroupSnapshot& g) { g.Items[0].Inputs.reset(); }, "Item input ancestry differs from its source"},
      {"base commit of a definition",
       [](World& w, OutcomeGroupSnapshot& g) {
         const std::string other = w.FolderCommit("apps");
         g.ItemSources["item-1"].BaseCommitID = other;
         g.Items[0].Inputs->BaseCommitID = other;
       },
       "Item source is not a Doveza commit"},
      {"base that cannot be restored",
       [](World& w, OutcomeGroupSnapshot& g) {
         const std::string other = w.FolderCommit("files", false);
         g.ItemSources["item-1"].BaseCommitID = other;
         g.Items[0].Inputs->BaseCommitID = other;
       },
       "invalid Item source Doveza commit: portable Files HEAD must be restorable"},
      {"base that is a blob",
       [](World& w, OutcomeGroupSnapshot& g) {
         const std::string blob = w.s.PutObject(objects::ObjectTypeBlob, "not a commit");
         g.ItemSources["item-1"].BaseCommitID = blob;
         g.Items[0].Inputs->BaseCommitID = blob;
       },
       "Item source is not a Doveza commit"},
      {"retained source object of other bytes",
       [](World& w, OutcomeGroupSnapshot& g) {
         const std::string other = PutFileObject(w.s, "source rowz");
         g.ItemSources["item-1"].Files[0].ObjectID = other;
         g.Items[0].Inputs->Files[0].ObjectID = other;
       },
       "Outcome source content differs: data/rows.csv"},
      {"retained sources of an unknown Item",
       [](World&, OutcomeGroupSnapshot& g) { g.ItemSources["item-9"] = g.ItemSources["item-1"]; },
       "Outcome contains source snapshots outside selected Items"},
      {"artifact object missing",
       [](World&, OutcomeGroupSnapshot& g) { g.ItemFileObjects["item-1"].erase("docs/1.md"); },
       "Outcome Item artifact objects do not match selected content"},
      {"artifact object under another path",
       [](World&, OutcomeGroupSnapshot& g) {
         auto& objects = g.ItemFileObjects["item-1"];
         objects["docs/9.md"] = objects["docs/1.md"];
         objects.erase("docs/1.md");
       },
       "file object resolver and identity are required"},
      {"artifact of other bytes",
       [](World& w, OutcomeGroupSnapshot& g) { g.ItemFileObjects["item-2"]["docs/0.md"] = PutFileObject(w.s, "beta"); },
       "Outcome Item artifact content differs at item-2/docs/0.md"},
      {"empty artifact entry for an Item without artifacts",
       [](World&, OutcomeGroupSnapshot& g) {
         g.Items.pop_back();
         g.OriginalFileObjects.clear();
         g.ItemFileObjects["item-3"].clear();
       },
       "Outcome contains artifact objects outside selected Items"},
      {"artifact entry of an unknown Item",
       [](World&, OutcomeGroupSnapshot& g) { g.ItemFileObjects["item-9"]["a"] = std::string(64, 'a'); },
       "Outcome contains artifact objects outside selected Items"},
  };
  for (const Case& c : cases) {
    World w;
    OutcomeGroupSnapshot g = w.Group();
    c.edit(w, g);
    auto got = w.s.Snapshot()->groupReferences(w.s.Resolver(), g);
    EXPECT_NE(Message(got).find(c.want), std::string::npos) << c.name << ": " << Message(got);
  }
}

TEST(GroupReferencesTest, AppRevisionResolvedOncePerSnapshot) {
  World w;
  OutcomeGroupSnapshot g = w.Group();
  auto snap = w.s.Snapshot();
  ASSERT_TRUE(snap->groupReferences(w.s.Resolver(), g));
  // With the App remembered, a resolver that no longer knows the App revision still serves this snapshot.
  const std::string app = w.app;
  ObjectResolver forgetful = [&](std::string_view id) -> Result<ResolvedObject> {
    if (id == app) return Fail(Error("gone"));
    return w.s.Resolver()(id);
  };
  EXPECT_EQ(Message(snap->groupReferences(forgetful, g)), "ok");
  EXPECT_EQ(Message(w.s.Snapshot()->groupReferences(forgetful, g)), "resolve Outcome App revision: gone");
  // A revision that is not an App definition.
  EXPECT_NE(Message(Status(w.s.Snapshot()->resolveItemApp(w.s.Resolver(), w.base, "report"))), "ok");
}

// Two versions: the first with a "files" Item and an App Item without original output, the second revising them.
struct Lineage {
  World w;
  OutcomeGroupSnapshot v1 = OutcomeVersion("outcome-1");
  OutcomeGroupSnapshot v2 = OutcomeVersion("outcome-2", {"outcome-1"}, "2024-03-16T00:00:00Z");
  std::string rev1;

  Lineage() {
    portable::ItemContent files = w.FilesItem(v1, "item-1", {"alpha"});
    portable::ItemContent app = w.FilesItem(v1, "item-2", {"generated"});
    app.Origin.Kind = "app";
    app.Origin.AppID = "report";
    app.Origin.AppRevisionID = w.app;
    app.Origin.RunID = "run-1";
    v1.Items = {files, app};
    rev1 = w.s.Submit(v1);

    v2.ItemFileObjects = v1.ItemFileObjects;
    for (portable::ItemContent item : v1.Items) {
      const std::string source = item.ID;
      item.ID = "revised-" + source;
      item.RevisionSource = portable::ItemRevisionSource{"outcome-1", rev1, source};
      v2.ItemFileObjects["revised-" + source] = v2.ItemFileObjects[source];
      v2.ItemFileObjects.erase(source);
      v2.Items.push_back(item);
    }
  }
  std::string Check() {
    return Message(w.s.Snapshot()->groupReferencesWithLineage(w.s.Resolver(), v2));
  }
};

TEST(GroupReferencesWithLineageTest, SourceRevisionJoinsTheReferences) {
  Lineage l;
  auto refs = l.w.s.Snapshot()->groupReferencesWithLineage(l.w.s.Resolver(), l.v2);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(std::count(refs->begin(), refs->end(), l.rev1), 1);
  EXPECT_TRUE(std::is_sorted(refs->begin(), refs->end()));
  auto plain = l.w.s.Snapshot()->groupReferences(l.w.s.Resolver(), l.v2);
  EXPECT_EQ(std::count(plain->begin(), plain->end(), l.rev1), 0);
}

TEST(GroupReferencesWithLineageTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(Lineage&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"a revised manual body is accepted",
       [](Lineage& l) {
         l.v2.Items[0].Body = "rewritten";
       },
       "ok"},
      {"own Outcome", [](Lineage& l) { l.v2.Items[0].RevisionSource->OutcomeID = "outcome-2"; },
       "Item revision cannot reference its containing Outcome"},
      {"missing source", [](Lineage& l) { l.v2.Items[0].RevisionSource->OutcomeID = "outcome-9"; },
       "Item revision source Outcome is missing"},
      {"source revision not fixed", [](Lineage& l) { l.v2.Items[0].RevisionSource->RevisionID = std::string(64, 'a'); },
       "Item revision source must match a fixed Outcome in the same record"},
      {"no such source Item", [](Lineage& l) { l.v2.Items[0].RevisionSource->ItemID = "item-9"; },
       "Item revision source does not contain the referenced Item"},
      {"changed provenance", [](Lineage& l) { l.v2.Items[0].Origin.ExternalAssistant = "Helper"; },
       "Item revision must preserve its source provenance"},
      {"App Item body changed", [](Lineage& l) { l.v2.Items[1].Body = "rewritten"; },
       "App revision Items are read-only; generate a replacement through the App"},
      {"App Item gains fixed sources",
       [](Lineage& l) {
         portable::InputSnapshot inputs;
         inputs.Version = 1;
         inputs.BaseCommitID = l.w.base;
         l.v2.Items[1].Inputs = inputs;
         l.v2.ItemSources["revised-item-2"] = inputs;
       },
       "App revision Items must preserve their fixed input sources"},
  };
  for (const Case& c : cases) {
    Lineage l;
    c.edit(l);
    EXPECT_NE(l.Check().find(c.want), std::string::npos) << c.name << ": " << l.Check();
  }
}

}  // namespace references_test
}  // namespace quillomar::store
