#include "core/PortableContractLib/store/merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/PortableContractLib/store/definitions_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/stateindex/stateindex_testing.h"
#include "core/base/uuid.h"

#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::store {
namespace merge_test {

using portable::testing::Outcome;

std::string Part(std::string_view payload, std::string_view member) {
  auto object = definitionPayloadObject(payload);
  return object ? canonicalPart(*object, member) : "no object";
}

std::string ItemPayload(std::string_view description, std::string_view contentRef, std::string_view archivedAt = "") {
  portable::CapabilityDefinition d;
  d.FormatVersion = portable::kCapabilityFormatVersion;
  d.ID = "sales";
  d.Kind = "database";
  d.Name = "Sales";
  d.Description = std::string(description);
  d.ArchivedAt = std::string(archivedAt);
  d.CurrentContentRef = std::string(contentRef);
  d.OperationID = "op-1";
  d.RequestDigest = std::string(64, 'd');
  return *portable::EncodeCanonical(d);
}

}  // namespace merge_test

using namespace merge_test;

TEST(DefinitionMergeParts, BookkeepingMembers) {
  for (std::string_view name : {"", "_", "_notes", "ID", "id", "Hash", "digest", "Revision", "revisionId", "createdAt",
                                "UPDATEDAT", "formatVersion", "SchemaVersion", "requestDigest", "contentHash",
                                "currentRevisionId", "operationId", "\xC4\xB0" "d"}) {
    EXPECT_TRUE(DefinitionBookkeepingKey(name)) << name;
  }
  for (std::string_view name : {"identity", "capabilityId", "revisions", "createdBy", "name", "ids", "hashes",
                                " id", "digests"}) {
    EXPECT_FALSE(DefinitionBookkeepingKey(name)) << name;
  }
}

TEST(DefinitionMergeParts, CanonicalComparisonForm) {
  EXPECT_EQ(Part(R"({"a":1})", "a"), Part(R"({"a":1.0})", "a"));
  EXPECT_EQ(Part(R"({"a":1})", "a"), Part(R"({"a":1e0})", "a"));
  EXPECT_EQ(Part(R"({"a":{"y":[1, "\u0041"],"x":true}})", "a"), Part(R"({"a":{"x":true,"y":[1.00,"A"]}})", "a"));
  // Integers beyond 2^53 are compared as the doubles they become.
  EXPECT_EQ(Part(R"({"a":9007199254740993})", "a"), Part(R"({"a":9007199254740992})", "a"));
  EXPECT_NE(Part(R"({"a":1})", "a"), Part(R"({"a":"1"})", "a"));
  EXPECT_NE(Part(R"({"a":null})", "a"), Part(R"({})", "a"));
  EXPECT_EQ(Part(R"({})", "a"), std::string("\0absent", 7));
  // A repeated member of an inner object: the last value counts.
  EXPECT_EQ(Part(R"({"a":{"x":1,"x":2}})", "a"), Part(R"({"a":{"x":2}})", "a"));
  // A number no double holds is compared as written.
  EXPECT_EQ(Part(R"({"a":[1e400]})", "a"), "[1e400]");
  EXPECT_NE(Part(R"({"a":[1e400]})", "a"), Part(R"({"a":[1e401]})", "a"));
  // Only objects are payload objects.
  for (std::string_view payload : {"null", "[]", "1", "\"x\"", "{", ""}) {
    EXPECT_FALSE(definitionPayloadObject(payload)) << payload;
  }
}

TEST(DefinitionMergeParts, ComposedFromBothSides) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string local = ItemPayload("Local words", a);
  const std::string origin = ItemPayload("Old", b);
  struct Case {
    std::string name, domain, merged, local, origin, want;
  };
  const Case cases[] = {
      {"description from local, content from origin", "capabilities", ItemPayload("Local words", b), local, origin,
       "ok"},
      {"content from neither", "capabilities", ItemPayload("Local words", c), local, origin,
       "combined definition sales has a currentContentRef from neither side"},
      {"the name takes part", "capabilities", R"({"name":"Mixed"})", R"({"name":"L"})", R"({"name":"O"})",
       "combined definition sales has a name from neither side"},
      {"bookkeeping is ignored", "capabilities", R"({"name":"L","updatedAt":"x","_n":1})",
       R"({"name":"L","updatedAt":"y"})", R"({"name":"O"})", "ok"},
      {"a member one side lacks may be left out", "semantic-models", R"({"name":"L"})",
       R"({"name":"L","description":"d"})", R"({"name":"O"})", "ok"},
      {"a member nobody has may not be added", "semantic-models", R"({"name":"L","description":"d"})",
       R"({"name":"L"})", R"({"name":"O"})", "combined definition sales has a description from neither side"},
      {"first offending member in byte order", "semantic-models", R"({"b":3,"a":3})", R"({"a":1,"b":1})",
       R"({"a":2,"b":2})", "combined definition sales has a a from neither side"},
      {"a View's source contract is worked out again", "semantic-models", R"({"sourceContract":{"x":1}})", R"({})",
       R"({})", "ok"},
      {"only a View's", "document-parsers", R"({"sourceContract":{"x":1}})", R"({})", R"({})",
       "combined definition sales has a sourceContract from neither side"},
      {"numbers by value", "semantic-models", R"({"limit":1.0})", R"({"limit":1})", R"({"limit":2})", "ok"},
      {"not an object", "capabilities", "[]", local, origin, "combined definition sales is not an object"},
      {"origin not an object", "capabilities", local, local, "null", "combined definition sales is not an object"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Outcome(requireComposedParts(k.domain, "sales", k.merged, k.local, k.origin)), k.want) << k.name;
  }
}

TEST(DefinitionMergeParts, KeptCopiesAreInactive) {
  const std::string ref(64, 'a');
  EXPECT_EQ(Outcome(requireInactiveCopy("capabilities", "sales", ItemPayload("", ref, "2024-01-02T03:04:05Z"))), "ok");
  EXPECT_EQ(Outcome(requireInactiveCopy("capabilities", "sales", ItemPayload("", ref))),
            "Data & skills item sales kept from a merge must be archived");
  // The item is decoded for the copy's own identity.
  EXPECT_EQ(Outcome(requireInactiveCopy("capabilities", "sales-copy", ItemPayload("", ref, "2024-01-02T03:04:05Z"))),
            Outcome(portable::DecodeCapabilityDefinition(ItemPayload("", ref), "sales-copy")));
  EXPECT_EQ(Outcome(requireInactiveCopy("semantic-models", "v", R"({"id":"v","enabled":false,"extra":1})")), "ok");
  EXPECT_EQ(Outcome(requireInactiveCopy("semantic-models", "v", R"({"id":"v","enabled":true})")),
            "View v kept from a merge must be disabled");
  EXPECT_NE(Outcome(requireInactiveCopy("semantic-models", "v", R"({"enabled":"no"})")), "ok");
}

}  // namespace quillomar::store

// ---- Checks of a merged state against its parents ----

namespace quillomar::store {
namespace merge_test {

using testing::ViewDefinition;

// One index holding the base, local, origin and merged states of a merge; f.root is the state being built.
struct MergeWorld {
  testing::StateFixture f;
  testing::Definitions d{f};
  std::string base, local, origin;

  std::shared_ptr<FolderStateSnapshot> At(const std::string& root) { return NewFolderStateSnapshot(f.index, root); }
  std::string Entry(const std::string& root, std::string_view domain, std::string_view id) {
    auto r = At(root)->DefinitionRevision(domain, id);
    return r && r->Found ? r->ObjectID : std::string();
  }
  std::string Revision(const std::string& root, std::string_view domain, std::string_view id) {
    auto r = At(root)->DefinitionRevision(domain, id);
    return r && r->Found ? r->Record.RevisionID : std::string();
  }
  // A database item revision placed in the current state.
  std::string Item(const std::string& id, const std::string& description, const std::string& space,
                   const std::string& parent = "", const std::string& archivedAt = "", const std::string& name = "") {
    portable::CapabilityContent content = portable::testing::DatabaseContent();
    content.Database->SQLNamespace = space;
    portable::CapabilityDefinition x;
    x.FormatVersion = portable::kCapabilityFormatVersion;
    x.ID = id;
    x.Kind = "database";
    x.Name = name.empty() ? "Sales" : name;
    x.Description = description;
    x.ArchivedAt = archivedAt;
    x.CurrentContentRef = d.Blob(*portable::EncodeCanonical(content));
    x.OperationID = "op-" + std::to_string(++d.operations);
    x.RequestDigest = std::string(64, 'd');
    const std::string revision =
        d.CommitOf("capabilities", x, parent, *portable::CapabilityContentDependencies(content, x));
    d.Place("capabilities", id, revision);
    return revision;
  }
  std::string View(portable::SemanticModelDefinition view, const std::string& parent = "") {
    const std::string id = view.ID;
    const std::string revision = d.CommitOf("semantic-models", view, parent);
    d.Place("semantic-models", id, revision);
    return revision;
  }
  std::string Parser(const std::string& id, const std::string& title, const std::string& description,
                     const std::string& parent = "") {
    portable::DocumentParserResource r;
    r.FormatVersion = 1;
    r.ID = id;
    r.Title = title;
    r.Description = description;
    r.CurrentExtractionVersion = d.Blob(*portable::EncodeCanonical(testing::ExtractionFor(id)));
    const std::string revision = d.CommitOf("document-parsers", r, parent, {r.CurrentExtractionVersion});
    d.Place("document-parsers", id, revision);
    return revision;
  }
  std::string DeleteMark(const std::string& domain, const std::string& id, const std::string& revision) {
    const std::string gone = d.Commit({domain, id, "", "delete", revision});
    return d.PutEntry(domain, id, gone, {gone}, true);
  }
};

portable::SemanticModelDefinition Orders(std::string name = "orders", std::string description = "") {
  portable::SemanticModelDefinition v = ViewDefinition("v1", std::move(name));
  v.Description = std::move(description);
  return v;
}

}  // namespace merge_test

TEST(DefinitionMergeChecks, RenamedEntries) {
  struct Case {
    std::string name, domain, id;
    std::function<void(MergeWorld&)> merged;  // applied to the local state
    std::string want;
  };
  const Case cases[] = {
      {"renamed View", "semantic-models", "v1",
       [](MergeWorld& w) { w.View(Orders("orders_2", "mine"), w.Revision(w.local, "semantic-models", "v1")); }, "ok"},
      {"rename that changes more", "semantic-models", "v1",
       [](MergeWorld& w) { w.View(Orders("orders_2", "theirs"), w.Revision(w.local, "semantic-models", "v1")); },
       "renamed definition v1 changes its description"},
      {"rename on top of another version", "semantic-models", "v1",
       [](MergeWorld& w) { w.View(Orders("orders_2", "mine"), w.Revision(w.base, "semantic-models", "v1")); },
       "renamed definition v1 must follow its own version"},
      {"renamed definition missing", "semantic-models", "v1",
       [](MergeWorld& w) { w.d.Remove("semantic-models", "v1"); }, "renamed definition v1 is missing"},
      {"renamed definition deleted", "semantic-models", "v1",
       [](MergeWorld& w) { w.DeleteMark("semantic-models", "v1", w.Revision(w.local, "semantic-models", "v1")); },
       "renamed definition v1 is missing"},
      {"resolution failure joined", "semantic-models", "v1",
       [](MergeWorld& w) {
         testing::CommitSpec spec{"semantic-models", "v1", *portable::EncodeCanonical(Orders("orders_2", "mine")),
                                  "update", w.Revision(w.local, "semantic-models", "v1")};
         const std::string extra = w.d.Blob("x");
         spec.dependencies = {extra};
         const std::string revision = w.d.Commit(spec);
         w.d.PutEntry("semantic-models", "v1", revision, {revision});
       },
       "semantic-models definition v1 lists dependencies it does not use\nrenamed definition v1 is missing"},
      {"no source", "semantic-models", "v9",
       [](MergeWorld& w) {
         portable::SemanticModelDefinition v = ViewDefinition("v9", "nine");
         w.View(v);
       },
       "renamed definition v9 has no source"},
      {"Parser title", "document-parsers", "parser-1",
       [](MergeWorld& w) { w.Parser("parser-1", "Bills", "", w.Revision(w.local, "document-parsers", "parser-1")); },
       "ok"},
      {"Parser description", "document-parsers", "parser-1",
       [](MergeWorld& w) {
         w.Parser("parser-1", "Bills", "About", w.Revision(w.local, "document-parsers", "parser-1"));
       },
       "renamed definition parser-1 changes its description"},
      {"Scopes keep their identity", "document-data-scopes", "s1", [](MergeWorld&) {},
       "document-data-scopes definitions are never renamed by a merge"},
  };
  for (const Case& c : cases) {
    MergeWorld w;
    const std::string v0 = w.View(Orders());
    w.Parser("parser-1", "Invoices", "");
    w.base = w.f.root;
    w.View(Orders("orders", "mine"), v0);
    w.local = w.f.root;
    c.merged(w);
    auto merged = w.At(w.f.root);
    auto side = w.At(w.local);
    EXPECT_EQ(Outcome(merged->validateRenamedEntry(c.domain, c.id, *side, w.f.Resolver())), c.want) << c.name;
  }
}

TEST(DefinitionMergeChecks, ResolutionEntries) {
  struct Case {
    std::string name, domain, id;
    std::function<void(MergeWorld&)> merged;  // applied to the origin state
    std::string want;
    bool originUnchanged = false;  // pass the base entry as the origin's
  };
  const auto origin = [](MergeWorld& w, const std::string& id) { return w.Revision(w.origin, "capabilities", id); };
  const auto local = [](MergeWorld& w, const std::string& id) { return w.Revision(w.local, "capabilities", id); };
  const std::string archived = "2024-05-06T07:08:09Z";
  const Case cases[] = {
      {"description from local, content from origin", "capabilities", "sales",
       [&](MergeWorld& w) { w.Item("sales", "Local words", "ns_b", origin(w, "sales")); }, "ok"},
      {"combination on top of the local version", "capabilities", "sales",
       [&](MergeWorld& w) { w.Item("sales", "Local words", "ns_b", local(w, "sales")); },
       "combined definition sales must follow the Team version"},
      {"a value from neither side", "capabilities", "sales",
       [&](MergeWorld& w) { w.Item("sales", "Other words", "ns_b", origin(w, "sales")); },
       "combined definition sales has a description from neither side"},
      {"only one side changed it", "capabilities", "sales",
       [&](MergeWorld& w) { w.Item("sales", "Local words", "ns_b", origin(w, "sales")); },
       "merge definition must come from a parent snapshot", true},
      {"not live in the merge", "capabilities", "sales", [](MergeWorld& w) { w.d.Remove("capabilities", "sales"); },
       "merge definition must come from a parent snapshot"},
      {"two creations combined", "capabilities", "fresh",
       [&](MergeWorld& w) { w.Item("fresh", "L", "fresh_b", origin(w, "fresh")); }, "ok"},
      {"kept archived item", "capabilities", "sales-copy",
       [&](MergeWorld& w) { w.Item("sales-copy", "", "copy_ns", "", archived); }, "ok"},
      {"kept active item", "capabilities", "sales-copy", [&](MergeWorld& w) { w.Item("sales-copy", "", "copy_ns"); },
       "Data & skills item sales-copy kept from a merge must be archived"},
      {"kept enabled View", "semantic-models", "v-copy",
       [](MergeWorld& w) { w.View(ViewDefinition("v-copy", "orders_copy")); }, "View v-copy kept from a merge must be disabled"},
      {"kept disabled View", "semantic-models", "v-copy",
       [](MergeWorld& w) {
         portable::SemanticModelDefinition v = ViewDefinition("v-copy", "orders_copy");
         v.Enabled = false;
         w.View(v);
       },
       "ok"},
      {"kept Parser", "document-parsers", "parser-copy",
       [](MergeWorld& w) { w.Parser("parser-copy", "Copy", ""); }, "merge definition must come from a parent snapshot"},
      {"outside the resolvable domains", "folder-settings", "settings", [](MergeWorld&) {},
       "merge definition must come from a parent snapshot"},
  };
  for (const Case& c : cases) {
    MergeWorld w;
    const std::string r0 = w.Item("sales", "", "ns_a");
    w.base = w.f.root;
    w.Item("sales", "Local words", "ns_a", r0);
    w.Item("fresh", "L", "fresh_a");
    w.local = w.f.root;
    w.f.root = w.base;
    w.Item("sales", "", "ns_b", r0);
    w.Item("fresh", "O", "fresh_b");
    w.origin = w.f.root;
    c.merged(w);
    const std::string baseEntry = w.Entry(w.base, c.domain, c.id);
    const std::string originEntry = c.originUnchanged ? baseEntry : w.Entry(w.origin, c.domain, c.id);
    auto got = w.At(w.f.root)->validateResolutionEntry(c.domain, c.id, baseEntry, w.Entry(w.local, c.domain, c.id),
                                                       originEntry, *w.At(w.local), *w.At(w.origin), w.f.Resolver());
    EXPECT_EQ(Outcome(got), c.want) << c.name;
  }
}

TEST(DefinitionMergeChecks, AgreedDeletions) {
  MergeWorld w;
  const std::string v0 = w.View(Orders());
  w.base = w.f.root;
  w.DeleteMark("semantic-models", "v1", v0);
  w.local = w.f.root;
  w.f.root = w.base;
  const std::string v1 = w.View(Orders("orders", "changed"), v0);
  w.DeleteMark("semantic-models", "v1", v1);
  w.origin = w.f.root;
  const std::string sameDeletion = w.local;

  const auto agreed = [&](const std::string& l, const std::string& o, std::string_view domain, std::string_view id) {
    auto r = AgreedDeletion(*w.At(l), *w.At(o), domain, id, w.f.Resolver());
    if (!r) return r.error().Message();
    return std::string(r->Agreed ? "agreed" : "not agreed") + (r->PreferLocal ? ", local" : "");
  };
  const bool localFirst = w.Entry(w.local, "semantic-models", "v1") < w.Entry(w.origin, "semantic-models", "v1");
  EXPECT_EQ(agreed(w.local, w.origin, "semantic-models", "v1"), localFirst ? "agreed, local" : "agreed");
  EXPECT_EQ(agreed(w.origin, w.local, "semantic-models", "v1"), localFirst ? "agreed" : "agreed, local");
  EXPECT_EQ(agreed(w.local, sameDeletion, "semantic-models", "v1"), "not agreed");
  EXPECT_EQ(agreed(w.local, w.base, "semantic-models", "v1"), "not agreed");  // live on one side
  EXPECT_EQ(agreed(w.local, w.origin, "apps", "v1"), "not agreed");
  EXPECT_EQ(agreed(w.local, w.origin, "semantic-models", "nobody"), "not agreed");
}

TEST(DefinitionMergeChecks, NameHolders) {
  MergeWorld w;
  const auto reindex = [&w](const std::string& earlier) {
    auto root = w.At(w.f.root)->ReindexDefinitions(Context::Background(), earlier, w.f.Resolver());
    ASSERT_TRUE(root) << root.error().Message();
    w.f.root = *root;
  };
  const std::string g0 = w.Item("g", "", "g_ns", "", "", "Gamma");
  w.Item("a", "", "a_ns", "", "", "Alpha");
  reindex("");
  w.base = w.f.root;
  // The chosen side renames g to Delta and a to Gamma, and creates n named Nu.
  w.Item("g", "", "g_ns", g0, "", "Delta");
  w.Item("a", "", "a_ns", w.Revision(w.base, "capabilities", "a"), "", "Gamma");
  w.Item("n", "", "n_ns", "", "", "Nu");
  reindex(w.base);
  const std::string chosen = w.f.root;
  // One other side left Gamma as it was and created its own Nu; another changed Gamma's holder.
  w.f.root = w.base;
  w.Item("m", "", "m_ns", "", "", "Nu");
  reindex(w.base);
  const std::string other = w.f.root;
  w.Item("g", "Changed", "g_ns", g0, "", "Gamma");
  reindex(other);
  const std::string otherChanged = w.f.root;

  const auto taken = [&](const std::string& o, std::string_view id) {
    auto r = NameTakenBy(*w.At(w.base), *w.At(chosen), *w.At(o), "capabilities", id, w.f.Resolver());
    return r ? *r : "failure: " + r.error().Message();
  };
  EXPECT_EQ(taken(other, "a"), "");  // g holds Gamma unchanged since the base
  EXPECT_EQ(taken(otherChanged, "a"), "g");
  EXPECT_EQ(taken(other, "n"), "m");  // created on the other side
  EXPECT_EQ(taken(other, "g"), "");   // nobody holds Delta
  EXPECT_EQ(taken(other, "m"), "");   // not live on the chosen side
  EXPECT_EQ(taken(other, "nobody"), "");
}

TEST(DefinitionMergeChecks, StatesOfOneMergeShareVerifiedObjects) {
  MergeWorld w;
  // Count store reads per object under a private cache scope.
  std::mutex mu;
  std::map<std::string, int> reads;
  stateindex::PersistentIndex counted =
      stateindex::testing::MemoryIndex(w.f.Memory(), "merge-test-" + NewV4()->String(), false);
  const auto inner = counted.read;
  counted.read = [&](const objects::ObjectId& id) {
    {
      std::lock_guard lock(mu);
      ++reads[id.Hex()];
    }
    return inner(id);
  };

  const std::string file = w.d.Blob("# Writer");
  bundle::BundleTree tree{1, {{"SKILL.md", file, 8, "text/markdown", false}}};
  const std::string bundleRef = w.f.PutObject(objects::ObjectTypeTree, *objects::canonicalJSON(tree));
  const portable::CapabilityContent content = portable::testing::SkillContent(bundleRef);
  portable::CapabilityDefinition skill;
  skill.FormatVersion = portable::kCapabilityFormatVersion;
  skill.ID = "writer";
  skill.Kind = "skill";
  skill.Name = "Writer";
  skill.CurrentContentRef = w.d.Blob(*portable::EncodeCanonical(content));
  skill.OperationID = "op-1";
  skill.RequestDigest = std::string(64, 'd');
  w.d.Place("capabilities", "writer",
            w.d.CommitOf("capabilities", skill, "", *portable::CapabilityContentDependencies(content, skill)));
  w.base = w.f.root;
  w.Item("local-only", "", "l_ns");
  w.local = w.f.root;
  w.f.root = w.base;
  w.Item("origin-only", "", "o_ns");
  w.origin = w.f.root;
  w.Item("local-only", "", "l_ns");

  const ObjectResolver resolver = IndexObjectResolver(counted);
  for (const std::string& root : {w.base, w.local, w.origin, w.f.root}) {
    auto resolved = NewFolderStateSnapshot(counted, root)->ResolveDefinition("capabilities", "writer", resolver);
    ASSERT_TRUE(resolved && resolved->Found) << Outcome(resolved);
  }
  EXPECT_EQ(reads[bundleRef], 1);
  EXPECT_EQ(reads[file], 1);
  EXPECT_EQ(reads[skill.CurrentContentRef], 1);
}

}  // namespace quillomar::store
