#include "core/VersionControlLib/commit/commit.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/store_testing.h"
#include "core/json/json.h"

namespace quillomar::commit {
namespace commit_test {

std::string ID(char c) { return std::string(64, c); }
// Distinct lower-case ids by number.
std::string NumberedID(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

const std::string kTree = ID('a');
const std::string kP1 = ID('b');
const std::string kP2 = ID('c');
const std::string kP3 = ID('d');
constexpr const char* kCreatedAt = "2025-03-01T09:30:00.000000000Z";

// A Doveza commit that may stand at "HEAD".
SharedCommit FilesCommit() {
  SharedCommit c;
  c.FormatVersion = 1;
  c.Domain = "files";
  c.Operation = "user_commit";
  c.Kind = "user_commit";
  c.TargetHash = kTree;
  c.ContentRoot = kTree;
  c.CreatedAt = kCreatedAt;
  c.Restorable = true;
  c.FileCount = 3;
  c.Parents = {kP1};
  return c;
}

// A definition commit of the given operation that passes at apps/app-1.
SharedCommit DefinitionCommit(const std::string& op) {
  SharedCommit c;
  c.FormatVersion = 1;
  c.Domain = "apps";
  c.EntityID = "app-1";
  c.Operation = op;
  c.CreatedAt = kCreatedAt;
  if (op != "create") c.Parents = {kP1};
  if (op != "delete") c.TargetHash = ID('e');
  if (op == "restore") c.RestoreSource = kP2;
  return c;
}

std::string Canonical(const SharedCommit& c) {
  auto text = json::Marshal(c, json::kCanonical);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The JSON of a Doveza commit with extra members spliced in before the closing brace.
std::string FilesJSON(const std::string& extra = "") {
  std::string text = R"({"formatVersion":1,"domain":"files","operation":"user_commit","createdAt":"2025-03-01T09:30:00Z",)"
                     R"("targetHash":")" +
                     kTree + R"(","restorable":true)";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

std::string Parents(std::initializer_list<std::string> ids) {
  std::string out = R"("parents":[)";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ",";
    out += "\"" + id + "\"";
    first = false;
  }
  return out + "]";
}

TEST(DecodeSharedCommitTest, RefusesWhatTheFormatDoesNotHold) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // exact message; empty: decodes
  };
  const Case cases[] = {
      {"plain", FilesJSON(), ""},
      {"trailing white space", FilesJSON() + " \n\t\r\n", ""},
      {"second value", FilesJSON() + " {}", "commit contains trailing JSON"},
      {"trailing character", FilesJSON() + "x", "commit contains trailing JSON"},
      {"trailing close", FilesJSON() + "}", "commit contains trailing JSON"},
      {"undeclared key", FilesJSON(R"("author":"x")"), "unknown field \"author\""},
      {"undeclared key with null", FilesJSON(R"("author":null)"), "unknown field \"author\""},
      {"undeclared key with object", FilesJSON(R"("extra":{"a":[1]})"), "unknown field \"extra\""},
      {"undeclared key in metadata ref",
       FilesJSON(R"("metadataRefs":[{"domain":"apps","entityId":"a","revisionId":")" + kP1 + R"(","x":1}])"),
       "metadataRefs[0]: unknown field \"x\""},
      {"two parents on files", FilesJSON(Parents({kP1, kP2})), ""},
      {"three parents on files", FilesJSON(Parents({kP1, kP2, kP3})), "commit exceeds supported parent count"},
      {"two parents on a definition",
       R"({"formatVersion":1,"domain":"apps","entityId":"a","operation":"update",)" + Parents({kP1, kP2}) + "}",
       "commit exceeds supported parent count"},
      {"equal parents", FilesJSON(Parents({kP1, kP1})), "invalid or duplicate commit parent"},
      {"63-digit parent", FilesJSON(Parents({kP1.substr(1)})), "invalid or duplicate commit parent"},
      {"non-hex parent", FilesJSON(Parents({std::string(64, 'g')})), "invalid or duplicate commit parent"},
      {"null parent", FilesJSON(R"("parents":[null])"), "invalid or duplicate commit parent"},
      {"upper-case parent", FilesJSON(Parents({std::string(64, 'B')})), ""},
      {"empty parents", FilesJSON(R"("parents":[])"), ""},
      {"fraction in an integer", FilesJSON(R"("fileCount":1.5)"), "fileCount: cannot decode number 1.5 into int64"},
      {"integral fraction", R"({"formatVersion":1.0})", "formatVersion: cannot decode number 1.0 into int64"},
      {"exponent in an integer", FilesJSON(R"("fileCount":1e2)"), "fileCount: cannot decode number 1e2 into int64"},
      {"integer overflow", FilesJSON(R"("fileCount":9223372036854775808)"),
       "fileCount: cannot decode number 9223372036854775808 into int64"},
      {"text for an integer", FilesJSON(R"("fileCount":"3")"), "fileCount: cannot decode string into int64"},
      {"number for text", FilesJSON(R"("message":5)"), "message: cannot decode number into string"},
      {"text for a list", FilesJSON(R"("parents":")" + kP1 + "\""), "parents: cannot decode string into array"},
      {"array", "[]", "cannot decode array into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSharedCommit(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(DecodeSharedCommitTest, JSONReaderFailuresAreReturned) {
  // Syntax errors, empty input and nesting past the cap: the JSON reader's own errors.
  struct Case {
    std::string input;
    const Error* kind;
  };
  const std::string deep = FilesJSON(R"("parents":)" + std::string(70, '[') + std::string(70, ']'));
  const Case cases[] = {
      {"", &json::ErrUnexpectedEnd()},
      {"   ", &json::ErrUnexpectedEnd()},
      {R"({"domain":"files",})", &json::ErrSyntax()},
      {R"({"domain":"files")", &json::ErrUnexpectedEnd()},
      {deep, &json::ErrDepthLimit()},
  };
  for (const Case& c : cases) {
    auto got = DecodeSharedCommit(c.input);
    ASSERT_FALSE(got.has_value()) << c.input.substr(0, 40);
    EXPECT_TRUE(Is(got.error(), *c.kind)) << got.error().Message();
  }
}

TEST(DecodeSharedCommitTest, SizeLimitComesBeforeParsing) {
  const std::string head = FilesJSON(R"("message":")");
  const auto padded = [&](size_t total) {
    std::string text = head.substr(0, head.size() - 1);  // open message text
    text.append(total - text.size() - 2, 'm');
    return text + "\"}";
  };
  const std::string exact = padded(maximumCommitBytes);
  ASSERT_EQ(exact.size(), 1048576u);
  auto ok = DecodeSharedCommit(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Message.size(), exact.size() - FilesJSON(R"("message":"")").size());

  EXPECT_EQ(DecodeSharedCommit(padded(maximumCommitBytes + 1)).error().Message(),
            "commit object exceeds metadata limit");
  // Not JSON at all: the size is refused before any reading.
  EXPECT_EQ(DecodeSharedCommit(std::string(1048577, '{')).error().Message(), "commit object exceeds metadata limit");
}

TEST(DecodeSharedCommitTest, NullIsAbsentAndTheLastKeyWins) {
  // A null member is as if the key were absent: it neither clears a list nor overrides an earlier value.
  auto c = DecodeSharedCommit(FilesJSON(Parents({kP1}) + R"(,"parents":null,"message":"m","message":null,)"
                                        R"("objectDependencies":[")" + kP2 + R"("],"objectDependencies":null,)"
                                        R"("metadataRefs":null,"fileCount":null,"restorable":null,"kind":null)"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Parents, std::vector<std::string>{kP1});
  EXPECT_EQ(c->Message, "m");
  EXPECT_EQ(c->ObjectDependencies, std::vector<std::string>{kP2});
  EXPECT_TRUE(c->Restorable);
  EXPECT_TRUE(c->MetadataRefs.empty());

  // A repeated key: its last occurrence wins, and the parent rule sees the final record.
  c = DecodeSharedCommit(FilesJSON(R"("message":"first","message":"second",)" + Parents({kP1, kP2, kP3}) + "," +
                                   Parents({kP3})));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Message, "second");
  EXPECT_EQ(c->Parents, std::vector<std::string>{kP3});
  EXPECT_EQ(DecodeSharedCommit(FilesJSON(Parents({kP1, kP2}) + R"(,"domain":"apps")")).error().Message(),
            "commit exceeds supported parent count");

  // Null members of a metadata reference leave its fields empty.
  c = DecodeSharedCommit(FilesJSON(R"("metadataRefs":[{"domain":null,"entityId":"x","revisionId":")" + kP1 + "\"}]"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->MetadataRefs, (std::vector<CommitMetadataRef>{{"", "x", kP1}}));

  // Absent and empty lists decode alike.
  EXPECT_EQ(*DecodeSharedCommit(FilesJSON(R"("parents":[],"objectDependencies":[])")), *DecodeSharedCommit(FilesJSON()));
}

TEST(DecodeSharedCommitTest, CanonicalFormRoundTrips) {
  SharedCommit full = FilesCommit();
  full.Parents = {kP1, std::string(64, 'C')};  // upper case is kept as stored
  full.ActorID = "actor";
  full.ActorDisplayName = "Ana <ana@example.org>";
  full.Message = "Save & go";
  full.Mode = "controlled";
  full.EventType = "save";
  full.CreatedBy = "user";
  full.StateRoot = ID('f');
  full.Changes = kP3;
  full.MetadataRefs = {{"apps", "app-1", kP2}, {"apps", "app-2", kP3}};
  full.ObjectDependencies = {kP2};
  const std::string text = Canonical(full);
  auto back = DecodeSharedCommit(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(Canonical(*back), text);

  // Empty optional keys are left out; formatVersion, domain, operation and createdAt never are.
  SharedCommit bare;
  EXPECT_EQ(Canonical(bare), R"({"createdAt":"","domain":"","formatVersion":0,"operation":""})");
  SharedCommit def = DefinitionCommit("delete");
  EXPECT_EQ(Canonical(def), R"({"createdAt":"2025-03-01T09:30:00.000000000Z","domain":"apps","entityId":"app-1",)"
                            R"("formatVersion":1,"operation":"delete","parents":[")" +
                                kP1 + R"("]})");
  // A metadata reference writes all three keys even when empty.
  SharedCommit withRef = bare;
  withRef.MetadataRefs = {{}};
  EXPECT_EQ(Canonical(withRef),
            R"({"createdAt":"","domain":"","formatVersion":0,"metadataRefs":[{"domain":"","entityId":"","revisionId":""}],"operation":""})");

  // A JSON null document decodes as the empty record, which no ref accepts.
  auto empty = DecodeSharedCommit("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, SharedCommit{});
  EXPECT_EQ(ValidatePortableRefCommit("files", "HEAD", *empty).error().Message(), "invalid portable commit identity");
}

TEST(ValidatePortableRefCommitTest, RulesInOrder) {
  using Edit = std::function<void(SharedCommit&)>;
  struct Case {
    std::string name;
    SharedCommit base;
    std::string refDomain;
    std::string refName;
    Edit edit;
    std::string error;  // empty: valid
  };
  const SharedCommit files = FilesCommit();
  const Edit none = [](SharedCommit&) {};
  const Case cases[] = {
      // Doveza commits.
      {"files at HEAD", files, "files", "HEAD", none, ""},
      {"files at OBSERVED", files, "files", "OBSERVED", none, ""},
      {"unrestorable at OBSERVED", files, "files", "OBSERVED", [](SharedCommit& c) { c.Restorable = false; }, ""},
      {"unrestorable at HEAD", files, "files", "HEAD", [](SharedCommit& c) { c.Restorable = false; },
       "portable Files HEAD must be restorable"},
      {"merge", files, "files", "HEAD", [](SharedCommit& c) { c.Parents = {kP1, kP2}; }, ""},
      {"root commit", files, "files", "HEAD", [](SharedCommit& c) { c.Parents.clear(); }, ""},
      {"three parents", files, "files", "HEAD", [](SharedCommit& c) { c.Parents = {kP1, kP2, kP3}; },
       "commit exceeds supported parent count"},
      {"upper-case ids", files, "files", "HEAD",
       [](SharedCommit& c) {
         c.TargetHash = std::string(64, 'A');
         c.Parents = {std::string(64, 'B')};
         c.StateRoot = std::string(64, 'D');
       },
       ""},
      {"other files ref", files, "files", "main", none, "invalid portable Files commit"},
      {"files with entity", files, "files", "HEAD", [](SharedCommit& c) { c.EntityID = "x"; },
       "invalid portable Files commit"},
      {"files without tree", files, "files", "HEAD", [](SharedCommit& c) { c.TargetHash.clear(); },
       "invalid portable Files commit"},
      {"files with state root", files, "files", "HEAD", [](SharedCommit& c) { c.StateRoot = ID('f'); }, ""},
      {"short state root", files, "files", "HEAD", [](SharedCommit& c) { c.StateRoot = ID('f').substr(1); },
       "invalid Doveza state root"},
      {"metadata refs", files, "files", "HEAD",
       [](SharedCommit& c) { c.MetadataRefs = {{"apps", "a", kP1}, {"apps", "b", kP1}, {"capabilities", "a", kP2}}; },
       ""},
      {"repeated metadata ref", files, "files", "HEAD",
       [](SharedCommit& c) { c.MetadataRefs = {{"apps", "a", kP1}, {"apps", "a", kP2}}; },
       "invalid or duplicate commit metadata reference"},
      {"repeated dependency", files, "files", "HEAD", [](SharedCommit& c) { c.ObjectDependencies = {kP1, kP1}; },
       "invalid immutable dependency"},
      // Identity, time and operation come first.
      {"format version 2", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) {
         c.FormatVersion = 2;
         c.CreatedAt = "yesterday";
         c.Operation = "Bad";
         c.StateRoot = "x";
       },
       "invalid portable commit identity"},
      {"other domain", files, "apps", "HEAD", none, "invalid portable commit identity"},
      {"no time", files, "files", "HEAD", [](SharedCommit& c) { c.CreatedAt.clear(); },
       "invalid portable commit createdAt"},
      {"time without zone", files, "files", "HEAD", [](SharedCommit& c) { c.CreatedAt = "2025-03-01T09:30:00"; },
       "invalid portable commit createdAt"},
      {"time with offset, no fraction", files, "files", "HEAD",
       [](SharedCommit& c) { c.CreatedAt = "2025-03-01T09:30:00+02:00"; }, ""},
      {"upper-case operation", files, "files", "HEAD", [](SharedCommit& c) { c.Operation = "User_commit"; },
       "invalid portable commit operation"},
      {"empty operation", files, "files", "HEAD", [](SharedCommit& c) { c.Operation.clear(); },
       "invalid portable commit operation"},
      {"long operation", files, "files", "HEAD", [](SharedCommit& c) { c.Operation = std::string(65, 'a'); },
       "invalid portable commit operation"},
      // Definition commits.
      {"create", DefinitionCommit("create"), "apps", "app-1", none, ""},
      {"update", DefinitionCommit("update"), "apps", "app-1", none, ""},
      {"delete", DefinitionCommit("delete"), "apps", "app-1", none, ""},
      {"restore", DefinitionCommit("restore"), "apps", "app-1", none, ""},
      {"own operation word", DefinitionCommit("rename_2-x"), "apps", "app-1", none, ""},
      {"state root before metadata refs", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) {
         c.StateRoot = ID('f');
         c.MetadataRefs = {{"apps", "a", kP1}};
       },
       "invalid Doveza state root"},
      {"metadata refs on a definition", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) { c.MetadataRefs = {{"apps", "a", kP1}}; },
       "portable definition commit cannot contain Doveza metadata references"},
      {"entity differs from ref", DefinitionCommit("update"), "apps", "app-2", none,
       "invalid portable definition identity"},
      {"entity with slash", DefinitionCommit("update"), "apps", "a/b",
       [](SharedCommit& c) { c.EntityID = "a/b"; }, "invalid portable definition identity"},
      {"domain with space", DefinitionCommit("update"), "apps ", "app-1",
       [](SharedCommit& c) { c.Domain = "apps "; }, "invalid portable definition identity"},
      {"create with parent", DefinitionCommit("create"), "apps", "app-1",
       [](SharedCommit& c) { c.Parents = {kP1}; }, "portable create commit cannot have a parent"},
      {"update without parent", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) { c.Parents.clear(); }, "portable update commit requires one parent"},
      {"restore without parent", DefinitionCommit("restore"), "apps", "app-1",
       [](SharedCommit& c) { c.Parents.clear(); }, "portable restore commit requires one parent"},
      {"delete with target", DefinitionCommit("delete"), "apps", "app-1",
       [](SharedCommit& c) { c.TargetHash = ID('e'); }, "portable delete commit cannot have a target"},
      {"update without target", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) { c.TargetHash.clear(); }, "portable update commit requires a target"},
      {"create with short target", DefinitionCommit("create"), "apps", "app-1",
       [](SharedCommit& c) { c.TargetHash.pop_back(); }, "portable create commit requires a target"},
      {"restore without source", DefinitionCommit("restore"), "apps", "app-1",
       [](SharedCommit& c) { c.RestoreSource.clear(); }, "portable restore commit requires its source revision"},
      {"update with source", DefinitionCommit("update"), "apps", "app-1",
       [](SharedCommit& c) { c.RestoreSource = kP2; }, "portable non-restore commit cannot name a restore source"},
      {"delete with garbage source", DefinitionCommit("delete"), "apps", "app-1",
       [](SharedCommit& c) { c.RestoreSource = "x"; }, "portable non-restore commit cannot name a restore source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedCommit commit = c.base;
    c.edit(commit);
    const Status st = ValidatePortableRefCommit(c.refDomain, c.refName, commit);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(ValidatePortableRefCommitTest, ListLimits) {
  std::vector<std::string> deps;
  for (unsigned i = 0; i < maximumObjectDependencies; ++i) deps.push_back(NumberedID(i));
  EXPECT_TRUE(validateObjectDependencies(deps).has_value());
  SharedCommit c = DefinitionCommit("update");
  c.ObjectDependencies = deps;
  EXPECT_TRUE(ValidatePortableRefCommit("apps", "app-1", c).has_value());
  c.ObjectDependencies.push_back(NumberedID(100000));
  EXPECT_EQ(ValidatePortableRefCommit("apps", "app-1", c).error().Message(), "too many immutable dependencies");
  // The count is checked before the entries.
  EXPECT_EQ(validateObjectDependencies(std::vector<std::string>(100001, "x")).error().Message(),
            "too many immutable dependencies");
  EXPECT_EQ(validateObjectDependencies(std::vector<std::string>{kP1, "x"}).error().Message(),
            "invalid immutable dependency");
  // Repeats are compared as written.
  EXPECT_TRUE(validateObjectDependencies(std::vector<std::string>{kP1, std::string(64, 'B')}).has_value());

  std::vector<CommitMetadataRef> refs;
  for (unsigned i = 0; i < maximumCommitMetadataRefs; ++i) refs.push_back({"apps", std::to_string(i), kP1});
  EXPECT_TRUE(validateCommitMetadataRefs(refs).has_value());
  refs.push_back({"apps", "100000", kP1});
  EXPECT_EQ(validateCommitMetadataRefs(refs).error().Message(), "commit metadata reference count exceeds limit");
}

TEST(ValidatePortableRefCommitTest, MetadataReferenceEntries) {
  struct Case {
    CommitMetadataRef ref;
    bool ok;
  };
  const Case cases[] = {
      {{"apps", "a", kP1}, true},
      {{"apps", " a ", std::string(64, 'F')}, true},  // the entity rule trims; upper case passes
      {{"files", "a", kP1}, false},
      {{" apps", "a", kP1}, false},
      {{"", "a", kP1}, false},
      {{"apps", "", kP1}, false},
      {{"apps", "..", kP1}, false},
      {{"apps", "a", ""}, false},
      {{"apps", "a", kP1 + "0"}, false},
  };
  for (const Case& c : cases) {
    const std::vector<CommitMetadataRef> one{c.ref};
    EXPECT_EQ(validateCommitMetadataRefs(one).has_value(), c.ok) << c.ref.Domain << "/" << c.ref.EntityID;
    if (!c.ok) {
      EXPECT_EQ(validateCommitMetadataRefs(one).error().Message(), "invalid or duplicate commit metadata reference");
    }
  }
  // The pair decides a repeat: the same entity in two domains, or two entities of one domain, are fine.
  EXPECT_TRUE(validateCommitMetadataRefs(std::vector<CommitMetadataRef>{{"apps", "a", kP1}, {"capabilities", "a", kP1}})
                  .has_value());
  // "ab" + "c" and "a" + "bc" must not collide.
  EXPECT_TRUE(validateCommitMetadataRefs(std::vector<CommitMetadataRef>{{"ab", "c", kP1}, {"a", "bc", kP1}}).has_value());
}

TEST(ValidatePortableDefinitionPayloadTest, OneBoundedObject) {
  struct Case {
    std::string payload;
    std::string error;  // empty: valid
  };
  const std::string mustBeObject = "portable definition payload must be a JSON object";
  const std::string trailing = "portable definition payload has trailing JSON";
  const std::string size = "portable definition payload exceeds its size boundary";
  const Case cases[] = {
      {"{}", ""},
      {" {\"a\":{\"b\":[1,2,null]},\"a\":2} \n", ""},  // repeated keys are not refused
      {"", size},
      {"null", mustBeObject},
      {"[]", mustBeObject},
      {"\"text\"", mustBeObject},
      {"12", mustBeObject},
      {" ", mustBeObject},
      {"{\"a\":}", mustBeObject},
      {"{\"a\":1", mustBeObject},
      {"{} {}", trailing},
      {"{}x", trailing},
      {"{}]", trailing},
  };
  for (const Case& c : cases) {
    const Status st = ValidatePortableDefinitionPayload(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.payload << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.payload;
      EXPECT_EQ(st.error().Message(), c.error) << c.payload;
    }
  }
  // 16 MiB exactly passes, one byte more does not.
  std::string big = "{\"a\":\"";
  big.append(maximumDefinitionPayloadBytes - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), 16777216u);
  EXPECT_TRUE(ValidatePortableDefinitionPayload(big).has_value());
  big += " ";
  EXPECT_EQ(ValidatePortableDefinitionPayload(big).error().Message(), size);
}

TEST(ReadCommitTest, ReadsOnlyCommits) {
  objects::store_testing::StoreEnv env;
  const objects::ObjectStore& store = env.store();
  const SharedCommit stored = FilesCommit();
  auto id = store.PutJSON(Context::Background(), objects::ObjectTypeCommit, stored);
  ASSERT_TRUE(id.has_value()) << id.error().Message();

  SharedCommit out;
  ASSERT_TRUE(ReadCommit(Context::Background(), store, objects::IdOf(*id), out).has_value());
  EXPECT_EQ(out, stored);

  // Each failure leaves the destination empty.
  auto blob = store.Put(Context::Background(), objects::ObjectTypeBlob, Canonical(stored));
  ASSERT_TRUE(blob.has_value());
  Status st = ReadCommit(Context::Background(), store, objects::IdOf(*blob), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "object " + blob->Hex() + " is not a commit");
  EXPECT_EQ(out, SharedCommit{});

  out = stored;
  auto bad = store.Put(Context::Background(), objects::ObjectTypeCommit, Canonical(stored) + "{}");
  ASSERT_TRUE(bad.has_value());
  st = ReadCommit(Context::Background(), store, objects::IdOf(*bad), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "decode commit " + bad->Hex() + ": commit contains trailing JSON");
  EXPECT_EQ(out, SharedCommit{});

  out = stored;
  auto threeParents = FilesCommit();
  threeParents.Parents = {kP1, kP2, kP3};
  auto many = store.PutJSON(Context::Background(), objects::ObjectTypeCommit, threeParents);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(ReadCommit(Context::Background(), store, objects::IdOf(*many), out).error().Message(),
            "decode commit " + many->Hex() + ": commit exceeds supported parent count");
  EXPECT_EQ(out, SharedCommit{});

  // A read failure comes back as the store gave it.
  out = stored;
  const std::string missing = ID('9');
  auto direct = store.Get(Context::Background(), objects::IdOf(missing));
  ASSERT_FALSE(direct.has_value());
  st = ReadCommit(Context::Background(), store, objects::IdOf(missing), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), direct.error().Message());
  EXPECT_EQ(IsNotFound(st.error()), IsNotFound(direct.error()));
  EXPECT_EQ(out, SharedCommit{});
}

TEST(ReadCommitTest, CountsCommitReads) {
  objects::store_testing::StoreEnv env;
  auto id = env.store().PutJSON(Context::Background(), objects::ObjectTypeCommit, FilesCommit());
  ASSERT_TRUE(id.has_value());
  objects::SetObjectStoreCounting(true);
  SharedCommit out;
  EXPECT_TRUE(ReadCommit(Context::Background(), env.store(), objects::IdOf(*id), out).has_value());
  EXPECT_TRUE(ReadCommit(Context::Background(), env.store(), objects::IdOf(*id), out).has_value());
  objects::SetObjectStoreCounting(false);
  EXPECT_EQ(objects::ObjectStoreCountsFor(env.store().root).commitReads, 2u);
}

}  // namespace commit_test
}  // namespace quillomar::commit
