#include "core/PortableContractLib/store/merge.h"

#include <gtest/gtest.h>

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
