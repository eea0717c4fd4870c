#include "core/PortableContractLib/store/entries.h"

#include <gtest/gtest.h>

#include "core/VersionControlLib/stateindex/stateindex_testing.h"

#include <functional>

#include "core/PortableContractLib/store/definitions_testing.h"

namespace quillomar::store {
namespace entries_test {

using portable::testing::Outcome;
using testing::Definitions;
using testing::StateFixture;

std::string Obj(char c) { return std::string(64, c); }

struct EntryWorld {
  StateFixture f;
  Definitions d{f};

  std::string Resolve(std::string_view domain, std::string_view id, ResolvedDefinition* got = nullptr) {
    auto r = f.Snapshot()->ResolveDefinition(domain, id, f.Resolver());
    if (r && got) *got = *r;
    if (r && !r->Found) return "absent";
    return Outcome(r);
  }
  std::string Deleted(std::string_view domain, std::string_view id, std::string* revision = nullptr) {
    auto r = f.Snapshot()->DeletedDefinition(domain, id, f.Resolver());
    if (r && revision) *revision = r->RevisionID;
    if (r && !r->Found) return "absent";
    return Outcome(r);
  }
};

}  // namespace entries_test

using namespace entries_test;

TEST(DefinitionEntries, DomainTable) {
  EXPECT_EQ(*definitionCollection("apps"), "definitions/apps");
  EXPECT_EQ(definitionDomainNumber("document-data-scopes"), 38);
  EXPECT_EQ(definitionDomainNumber("files"), 0);
  EXPECT_TRUE(deletableDefinitionDomain("semantic-models"));
  EXPECT_FALSE(deletableDefinitionDomain("apps"));

  // A domain outside the table is refused before anything is read, whatever the operation.
  EntryWorld w;
  auto s = w.f.Snapshot();
  int reads = 0;
  ObjectResolver counting = [&](std::string_view id) -> Result<ResolvedObject> {
    ++reads;
    return w.f.Resolver()(id);
  };
  for (std::string_view domain : {"files", "definitions", "Apps", ""}) {
    const std::string want = "unsupported snapshot definition domain \"" + std::string(domain) + "\"";
    EXPECT_EQ(Outcome(s->DefinitionRevision(domain, "x")), want);
    EXPECT_EQ(Outcome(s->DefinitionRevisions(domain, "", 10)), want);
    EXPECT_EQ(Outcome(s->DefinitionEntries(domain, "", 10)), want);
    EXPECT_EQ(Outcome(s->ResolveDefinition(domain, "x", counting)), want);
    EXPECT_EQ(Outcome(s->DeletedDefinition(domain, "x", counting)), want);
    EXPECT_EQ(Outcome(s->ChangedDefinitions(Context::Background(), "", domain)), want);
  }
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(Outcome(definitionCollection("files\n")), "unsupported snapshot definition domain \"files\\n\"");
}

TEST(DefinitionEntries, EntryRecordRules) {
  const std::string rev = Obj('a');
  struct Case {
    std::string name, domain;
    std::function<std::string(EntryWorld&)> place;  // places the entry "e1"; gives nothing or a note
    std::string want;
  };
  const auto entry = [](std::string domain, std::string data, std::vector<std::string> objects,
                        std::string kind = std::string(kDefinitionRevisionKind)) {
    return [=](EntryWorld& w) {
      return w.f.Put("definitions/" + domain, kind, "e1", data, objects);
    };
  };
  const std::string data = Definitions::EntryData("e1", rev);
  const std::string deleted = Definitions::EntryData("e1", rev, true);
  const Case cases[] = {
      {"valid", "apps", entry("apps", data, {rev}), "ok"},
      {"four objects", "capabilities", entry("capabilities", data, {rev, Obj('b'), Obj('c'), Obj('d')}), "ok"},
      {"five objects", "capabilities", entry("capabilities", data, {rev, Obj('b'), Obj('c'), Obj('d'), Obj('e')}),
       "invalid snapshot definition entry"},
      {"no objects", "apps", entry("apps", data, {}), "invalid snapshot definition entry"},
      {"revision not among the objects", "apps", entry("apps", data, {Obj('b')}), "invalid snapshot definition entry"},
      {"other kind", "apps", entry("apps", data, {rev}, "derived_index"), "invalid snapshot definition entry"},
      {"data for another identity", "apps", entry("apps", Definitions::EntryData("e2", rev), {rev}),
       "invalid snapshot definition entry"},
      {"undeclared member", "apps", entry("apps", R"({"id":"e1","revisionId":")" + rev + R"(","x":1})", {rev}),
       "invalid snapshot definition entry"},
      {"upper-case revision", "apps",
       entry("apps", Definitions::EntryData("e1", "A" + rev.substr(1)), {"A" + rev.substr(1)}),
       "invalid snapshot definition entry"},
      {"short revision", "apps", entry("apps", Definitions::EntryData("e1", rev.substr(1)), {rev}),
       "invalid snapshot definition entry"},
      {"deleted App", "apps", entry("apps", deleted, {rev}), "apps definitions cannot be deleted"},
      {"deleted item", "capabilities", entry("capabilities", deleted, {rev}),
       "capabilities definitions cannot be deleted"},
      {"deleted View", "semantic-models", entry("semantic-models", deleted, {rev}), "ok"},
      {"deleted View with another object", "semantic-models", entry("semantic-models", deleted, {rev, Obj('b')}),
       "deleted definition entry carries other objects"},
  };
  for (const Case& c : cases) {
    EntryWorld w;
    const std::string objectID = c.place(w);
    ASSERT_FALSE(objectID.empty()) << c.name;
    auto got = w.f.Snapshot()->DefinitionRevision(c.domain, "e1");
    EXPECT_EQ(Outcome(got), c.want) << c.name;
    if (got) {
      EXPECT_TRUE(got->Found);
      EXPECT_EQ(got->ObjectID, objectID);
      EXPECT_EQ(got->Record.RevisionID, rev);
    }
  }

  EntryWorld w;
  auto absent = w.f.Snapshot()->DefinitionRevision("apps", "e1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Found);
  for (std::string_view bad : {"", " e1", "a/b", ".."}) {
    EXPECT_EQ(Outcome(w.f.Snapshot()->DefinitionRevision("apps", bad)), "invalid definition identity") << bad;
  }
}

TEST(DefinitionEntries, PagesCheckEveryEntry) {
  EntryWorld w;
  auto empty = w.f.Snapshot()->DefinitionRevisions("apps", "", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Records.empty());
  EXPECT_EQ(empty->NextCursor, "");

  for (std::string id : {"a1", "a2", "a3"}) w.d.PutEntry("apps", id, Obj('a'), {Obj('a')});
  std::vector<std::string> seen;
  std::string cursor;
  do {
    auto page = w.f.Snapshot()->DefinitionRevisions("apps", cursor, 2);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& r : page->Records) seen.push_back(r.ID);
    cursor = page->NextCursor;
  } while (!cursor.empty());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3"}));

  // One bad entry fails the checked page; the raw page still lists it.
  w.d.PutEntry("apps", "a4", Obj('a'), {Obj('a')}, true);
  EXPECT_EQ(Outcome(w.f.Snapshot()->DefinitionRevisions("apps", "", 10)), "apps definitions cannot be deleted");
  auto raw = w.f.Snapshot()->DefinitionEntries("apps", "", 10);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Entries.size(), 4u);
}

TEST(DefinitionEntries, ChangedDefinitions) {
  EntryWorld w;
  w.d.PutEntry("apps", "kept", Obj('a'), {Obj('a')});
  w.d.PutEntry("apps", "gone", Obj('a'), {Obj('a')});
  w.d.PutEntry("apps", "edited", Obj('a'), {Obj('a')});
  const std::string before = w.f.root;
  auto same = w.f.Snapshot()->ChangedDefinitions(Context::Background(), before, "apps");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  w.d.Remove("apps", "gone");
  w.d.PutEntry("apps", "edited", Obj('b'), {Obj('b')});
  w.d.PutEntry("apps", "added", Obj('b'), {Obj('b')});
  w.d.PutEntry("semantic-models", "view", Obj('b'), {Obj('b')});  // another domain: not visited
  std::map<std::string, bool> visited;
  ASSERT_TRUE(w.f.Snapshot()->VisitDefinitionChanges(Context::Background(), before, "apps",
                                                    [&](std::string_view id, bool removed) -> Status {
                                                      visited[std::string(id)] = removed;
                                                      return Ok();
                                                    }));
  EXPECT_EQ(visited, (std::map<std::string, bool>{{"added", false}, {"edited", false}, {"gone", true}}));
  auto changed = w.f.Snapshot()->ChangedDefinitions(Context::Background(), before, "apps");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 3u);

  int calls = 0;
  auto stopped = w.f.Snapshot()->VisitDefinitionChanges(Context::Background(), before, "apps",
                                                        [&](std::string_view, bool) -> Status {
                                                          ++calls;
                                                          return Fail(Error("stop"));
                                                        });
  EXPECT_EQ(Outcome(stopped), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(DefinitionEntries, ResolvesLiveDefinitionsAgainstTheirObjects) {
  EntryWorld w;
  const std::string view = w.d.CommitOf("semantic-models", testing::ViewDefinition("view-1", "sales"));
  w.d.Place("semantic-models", "view-1", view);
  ResolvedDefinition got;
  ASSERT_EQ(w.Resolve("semantic-models", "view-1", &got), "ok");
  EXPECT_EQ(got.RevisionID, view);
  EXPECT_EQ(got.Summary.Identity, "view-1");
  EXPECT_EQ(got.Summary.Name, "sales");
  EXPECT_FALSE(got.Payload.empty());
  EXPECT_EQ(w.Resolve("semantic-models", "view-2"), "absent");
  EXPECT_EQ(w.Deleted("semantic-models", "view-1"), "absent");

  // An entry that keeps another object alive than the revision needs.
  w.d.PutEntry("semantic-models", "view-1", view, {view, Obj('b')});
  EXPECT_EQ(w.Resolve("semantic-models", "view-1"), "definition dependencies differ from snapshot references");

  // A live revision behind a deletion mark.
  w.d.PutEntry("semantic-models", "view-1", view, {view}, true);
  EXPECT_EQ(w.Resolve("semantic-models", "view-1"), "definition entry view-1 is marked deleted but selects a definition");
  EXPECT_EQ(w.Deleted("semantic-models", "view-1"), "absent");

  // A revision of another definition.
  w.d.PutEntry("semantic-models", "view-9", view, {view});
  EXPECT_EQ(w.Resolve("semantic-models", "view-9"),
            "committed definition revision has a different identity or no live target");
}

TEST(DefinitionEntries, DeletionMarks) {
  EntryWorld w;
  const std::string view = w.d.CommitOf("semantic-models", testing::ViewDefinition("view-1", "sales"));
  const std::string del = w.d.Commit({"semantic-models", "view-1", "", "delete", view});
  w.d.PutEntry("semantic-models", "view-1", del, {del}, true);
  EXPECT_EQ(w.Resolve("semantic-models", "view-1"), "absent");
  std::string revision;
  EXPECT_EQ(w.Deleted("semantic-models", "view-1", &revision), "ok");
  EXPECT_EQ(revision, del);

  // The delete commit behind an entry that does not say so.
  w.d.PutEntry("semantic-models", "view-1", del, {del});
  EXPECT_EQ(w.Resolve("semantic-models", "view-1"), "definition entry view-1 selects a deletion it does not mark");
  EXPECT_EQ(w.Deleted("semantic-models", "view-1"), "ok");  // the record alone decides here

  // Apps have no deletion marks at all.
  const std::string app = w.d.CommitOf("apps", testing::AppDefinitionFor("report"));
  w.d.Place("apps", "report", app);
  EXPECT_EQ(w.Deleted("apps", "report"), "absent");
  const std::string appDelete = w.d.Commit({"apps", "report", "", "delete", app});
  w.d.PutEntry("apps", "report", appDelete, {appDelete});
  EXPECT_EQ(w.Deleted("apps", "report"), "absent");
  EXPECT_EQ(w.Resolve("apps", "report"), "definition entry report selects a deletion it does not mark");
}

TEST(DefinitionEntries, EntryObjectsOfEachDomain) {
  EntryWorld w;
  // Apps: the source archive, when the App names one, and only as a blob.
  const std::string archive = w.d.Blob("zip bytes");
  const std::string withArchive = w.d.CommitOf("apps", testing::AppDefinitionFor("a1", archive));
  EXPECT_FALSE(w.d.Place("apps", "a1", withArchive).empty());
  ResolvedDefinition got;
  ASSERT_EQ(w.Resolve("apps", "a1", &got), "ok");
  auto entry = w.f.Snapshot()->DefinitionRevision("apps", "a1");
  auto record = stateindex::testing::RecordOfHex(w.f.index, entry->ObjectID);
  std::vector<std::string> want = {withArchive, archive};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(record->Objects, want);

  const std::string plain = w.d.CommitOf("apps", testing::AppDefinitionFor("a2"));
  w.d.PutEntry("apps", "a2", plain, {plain, archive});
  EXPECT_EQ(w.Resolve("apps", "a2"), "definition dependencies differ from snapshot references");

  const std::string tree = w.f.PutObject(objects::ObjectTypeTree, R"({"formatVersion":1,"files":[]})");
  const std::string treeApp = w.d.CommitOf("apps", testing::AppDefinitionFor("a3", tree));
  w.d.PutEntry("apps", "a3", treeApp, {treeApp, tree});
  EXPECT_EQ(w.Resolve("apps", "a3"), "App source archive is not a blob");

  // Scopes and Views use no objects besides their revision.
  const auto scope = testing::ScopeDefinition("docs");
  const std::string scopeRev = w.d.CommitOf("document-data-scopes", scope, "", {archive});
  w.d.PutEntry("document-data-scopes", scope.ID, scopeRev, {scopeRev});
  EXPECT_EQ(w.Resolve("document-data-scopes", scope.ID),
            "document-data-scopes definition " + scope.ID + " lists dependencies it does not use");

  // Parsers: exactly their extraction, which must be a blob that decodes for the Parser.
  const std::string parser = w.d.Parser("parser-1");
  EXPECT_FALSE(w.d.Place("document-parsers", "parser-1", parser).empty());
  ASSERT_EQ(w.Resolve("document-parsers", "parser-1"), "ok");
  const std::string parserEntry = w.f.Snapshot()->DefinitionRevision("document-parsers", "parser-1")->ObjectID;
  EXPECT_EQ(stateindex::testing::RecordOfHex(w.f.index, parserEntry)->Objects.size(), 2u);

  portable::DocumentParserResource resource;
  resource.FormatVersion = 1;
  resource.ID = "parser-2";
  resource.Title = "Invoices";
  resource.CurrentExtractionVersion = w.d.Blob(*portable::EncodeCanonical(testing::ExtractionFor("parser-2")));
  struct ParserCase {
    std::string name;
    std::vector<std::string> dependencies;
    std::string extraction;  // replaces the current extraction when set
    std::string want;
  };
  const ParserCase parserCases[] = {
      {"no dependency", {}, "", "document Parser parser-2 does not list its extraction as its one dependency"},
      {"another object", {archive}, "", "document Parser parser-2 does not list its extraction as its one dependency"},
      {"extraction and more", {resource.CurrentExtractionVersion, archive}, "",
       "document Parser parser-2 does not list its extraction as its one dependency"},
      {"tree extraction", {tree}, tree, "document Parser parser-2 extraction is not a blob"},
  };
  for (const ParserCase& c : parserCases) {
    portable::DocumentParserResource r = resource;
    if (!c.extraction.empty()) r.CurrentExtractionVersion = c.extraction;
    const std::string rev = w.d.CommitOf("document-parsers", r, "", c.dependencies);
    w.d.PutEntry("document-parsers", "parser-2", rev, {rev});
    EXPECT_EQ(w.Resolve("document-parsers", "parser-2"), c.want) << c.name;
  }
  // An extraction written for another Parser.
  portable::DocumentParserResource foreign = resource;
  foreign.CurrentExtractionVersion = w.d.Blob(*portable::EncodeCanonical(testing::ExtractionFor("parser-1")));
  const std::string foreignRev =
      w.d.CommitOf("document-parsers", foreign, "", {foreign.CurrentExtractionVersion});
  w.d.PutEntry("document-parsers", "parser-2", foreignRev, {foreignRev, foreign.CurrentExtractionVersion});
  EXPECT_NE(w.Resolve("document-parsers", "parser-2"), "ok");
}

TEST(DefinitionEntries, DataAndSkillsItemsKeepTheirContent) {
  EntryWorld w;
  const std::string item = w.d.Item("db-1", "Sales", "Sales_NS");
  EXPECT_FALSE(w.d.Place("capabilities", "db-1", item).empty());
  ResolvedDefinition got;
  ASSERT_EQ(w.Resolve("capabilities", "db-1", &got), "ok");
  EXPECT_EQ(got.Summary.SQLNamespace, "Sales_NS");
  const std::string capabilityEntry = w.f.Snapshot()->DefinitionRevision("capabilities", "db-1")->ObjectID;
  EXPECT_GE(stateindex::testing::RecordOfHex(w.f.index, capabilityEntry)->Objects.size(), 2u);

  // An archived item frees its namespace.
  const std::string archived = w.d.Item("db-2", "Old", "old_ns", "", "2024-03-04T05:06:07Z");
  ASSERT_FALSE(w.d.Place("capabilities", "db-2", archived).empty());
  ASSERT_EQ(w.Resolve("capabilities", "db-2", &got), "ok");
  EXPECT_EQ(got.Summary.SQLNamespace, "");

  // A commit that does not list the content it needs.
  CommittedDefinition committed;
  ASSERT_TRUE(ResolveCommittedDefinition(w.f.Resolver(), item, "capabilities", "db-1", committed));
  testing::CommitSpec lost{"capabilities", "db-1", committed.Payload};
  const std::string lostRev = w.d.Commit(lost);
  w.d.PutEntry("capabilities", "db-1", lostRev, {lostRev});
  EXPECT_EQ(w.Resolve("capabilities", "db-1"), "Data & skills item db-1 lost its content dependencies");
}

TEST(DefinitionEntries, ApprovalsKeepTheReviewedContent) {
  EntryWorld w;
  const std::string item = w.d.Item("db-1", "Sales");
  CommittedDefinition committed;
  ASSERT_TRUE(ResolveCommittedDefinition(w.f.Resolver(), item, "capabilities", "db-1", committed));
  auto decoded = portable::DecodeCapabilityDefinition(committed.Payload, "db-1");
  ASSERT_TRUE(decoded);
  const std::string approval = w.d.Approval("db-1", item, decoded->CurrentContentRef);
  EXPECT_FALSE(w.d.Place("capability-approvals", "db-1", approval).empty());
  ASSERT_EQ(w.Resolve("capability-approvals", "db-1"), "ok");
  std::vector<std::string> want = {approval, decoded->CurrentContentRef};
  std::sort(want.begin(), want.end());
  const std::string approvalEntry = w.f.Snapshot()->DefinitionRevision("capability-approvals", "db-1")->ObjectID;
  EXPECT_EQ(stateindex::testing::RecordOfHex(w.f.index, approvalEntry)->Objects, want);

  // An approval of content the reviewed item revision does not have.
  const std::string stray = w.d.Approval("db-1", item, Obj('e'));
  w.d.PutEntry("capability-approvals", "db-1", stray, {stray, Obj('e')});
  EXPECT_EQ(w.Resolve("capability-approvals", "db-1"), "approval content does not match reviewed resource");
}

}  // namespace quillomar::store
