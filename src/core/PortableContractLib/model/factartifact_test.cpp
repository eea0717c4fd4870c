#include "core/PortableContractLib/model/factartifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace factartifact_test {

using testing::Outcome;

json::Value FactsJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

FactEvidence Quote(std::string path) {
  FactEvidence e;
  e.FactPath = std::move(path);
  e.Quote = "seen";
  return e;
}

FactArtifact Artifact() {
  FactArtifact a;
  a.FormatVersion = 1;
  a.ParserID = "parser-1";
  a.ParserDefinitionHash = std::string(64, 'd');
  a.SchemaVersion = "v1";
  a.SourceContentHash = std::string(64, 'e');
  a.Status = "valid";
  a.Facts = FactsJSON(R"({"total":12,"lines":[{"amount":5}]})");
  a.Evidence = {Quote("/total"), Quote("/lines")};
  return a;
}

std::string Evidence(std::string_view facts, std::vector<FactEvidence> evidence) {
  return Outcome(ValidateFactEvidence(FactsJSON(facts), evidence));
}

TEST(FactEvidence, Paths) {
  EXPECT_EQ(canonicalFactEvidencePath({"a/b", "~x", "0"}), "/a~1b/~0x/0");
  auto tokens = decodeFactEvidencePath("/a~1b/~0x/");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::string>{"a/b", "~x", ""}));
  EXPECT_EQ(Outcome(decodeFactEvidencePath("a")), "evidence factPath \"a\" must be a JSON Pointer beginning with /");
  EXPECT_EQ(Outcome(decodeFactEvidencePath("")), "evidence factPath \"\" must be a JSON Pointer beginning with /");
  EXPECT_EQ(Outcome(decodeFactEvidencePath("/")), "evidence factPath \"/\" does not identify a fact");
  EXPECT_EQ(Outcome(decodeFactEvidencePath("//x")), "evidence factPath \"//x\" does not identify a fact");
  EXPECT_EQ(Outcome(decodeFactEvidencePath("/a~2")),
            "evidence factPath \"/a~2\" contains an invalid JSON Pointer escape");
  EXPECT_EQ(Outcome(decodeFactEvidencePath("/a~")), "evidence factPath \"/a~\" contains an invalid JSON Pointer escape");
}

TEST(FactEvidence, Coverage) {
  const std::string facts = R"({"total":12,"lines":[{"amount":5}],"note":null})";
  EXPECT_EQ(Evidence(facts, {Quote("/total"), Quote("/lines")}), "ok");
  EXPECT_EQ(Evidence(facts, {Quote("/total")}), "fact \"/lines/0/amount\" has no source evidence");
  // "/lines/01" and "/lines/+0" resolve, but coverage compares canonical text.
  const std::string two = R"({"lines":[{"amount":5},{"amount":6}]})";
  EXPECT_EQ(Evidence(two, {Quote("/lines/0"), Quote("/lines/01")}), "fact \"/lines/1/amount\" has no source evidence");
  EXPECT_EQ(Evidence(two, {Quote("/lines/1"), Quote("/lines/+0")}), "fact \"/lines/0/amount\" has no source evidence");
  EXPECT_EQ(Evidence(two, {Quote("/lines/1"), Quote("/lines/0")}), "ok");
  EXPECT_EQ(Evidence(facts, {Quote("/total"), Quote("/lines/-1"), Quote("/lines")}),
            "evidence path \"/lines/-1\" does not resolve to a current fact");
  EXPECT_EQ(Evidence(facts, {Quote("/total"), Quote("/lines"), Quote("/note")}),
            "evidence path \"/note\" does not resolve to a current fact");
  EXPECT_EQ(Evidence(facts, {}), "facts have no source evidence");
  EXPECT_EQ(Evidence(R"({"a/b":1})", {Quote("/a~1b")}), "ok");
  EXPECT_EQ(Evidence("{}", {}), "ok");
  EXPECT_EQ(Evidence("{}", {Quote("/x")}), "evidence path \"/x\" does not resolve to a current fact");
  EXPECT_EQ(Evidence(R"({"":1})", {Quote("/")}),
            "evidence factPath \"/\" does not identify a fact; fact \"/\" has no source evidence");

  auto st = ValidateFactEvidence(FactsJSON(facts), {Quote("/total")});
  ASSERT_FALSE(st);
  const auto* detail = As<FactEvidenceValidationError>(st.error());
  ASSERT_NE(detail, nullptr);
  ASSERT_EQ(detail->Problems.size(), 1u);
  ASSERT_TRUE(detail->Problems[0].Missing);
  EXPECT_EQ(detail->Problems[0].Missing->FactPath, "/lines/0/amount");
  EXPECT_EQ(detail->Problems[0].Missing->RootFactPath, "/lines");
}

TEST(FactEvidence, ProblemsBeyondTheListAreCounted) {
  json::Value facts = json::Value::Object();
  facts.Add("a", json::Value::Int(1));
  json::Value many = json::Value::Array();
  for (int i = 0; i < 5000; ++i) many.Append(json::Value::Int(i));
  facts.Add("b", std::move(many));
  auto st = ValidateFactEvidence(facts, {Quote("/a")});
  ASSERT_FALSE(st);
  const auto* detail = As<FactEvidenceValidationError>(st.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Problems.size(), 4096u);
  EXPECT_EQ(detail->Omitted, 904);
  const std::string& message = st.error().Message();
  EXPECT_TRUE(message.ends_with("; 904 additional Fact evidence problems omitted")) << message.substr(message.size() - 80);

  // Wrapped by the artifact check, the structure is still there.
  FactArtifact a = Artifact();
  a.Facts = facts;
  a.Evidence = {Quote("/a")};
  auto wrapped = ValidateFactArtifact(a);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().Message().starts_with("invalid Fact Artifact evidence: fact \"/b/0\" has no source"));
  ASSERT_NE(As<FactEvidenceValidationError>(wrapped.error()), nullptr);
  EXPECT_EQ(As<FactEvidenceValidationError>(wrapped.error())->Omitted, 904);
}

TEST(FactArtifact, Rules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::string name;
    std::function<void(FactArtifact&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](FactArtifact&) {}, "ok"},
      {"status", [](FactArtifact& a) { a.Status = "ready"; }, "invalid Fact Artifact identity"},
      {"hash", [](FactArtifact& a) { a.SourceContentHash = std::string(64, 'E'); }, "invalid Fact Artifact identity"},
      {"null facts", [](FactArtifact& a) { a.Facts = json::Value(); }, "Fact Artifact exceeds limits"},
      {"4097 evidence", [](FactArtifact& a) { a.Evidence.resize(4097, Quote("/total")); }, "Fact Artifact exceeds limits"},
      {"failed with a warning", [](FactArtifact& a) {
         a.Status = "failed";
         a.Facts = json::Value::Object();
         a.Evidence.clear();
         a.Warnings = {"could not read"};
       }, "ok"},
      {"failed with facts", [](FactArtifact& a) {
         a.Status = "failed";
         a.Warnings = {"could not read"};
       }, "failed Fact Artifact must contain only failure warnings"},
      {"ambiguous and empty", [](FactArtifact& a) {
         a.Status = "ambiguous";
         a.Facts = json::Value::Object();
         a.Evidence.clear();
       }, "ok"},
      {"path without slash", [](FactArtifact& a) { a.Evidence[1].FactPath = "lines"; },
       "invalid Fact Artifact evidence[1].factPath"},
      {"page", [](FactArtifact& a) { a.Evidence[0].Page = std::string(129, 'p'); },
       "invalid Fact Artifact evidence[0].page"},
      {"box of 3", [](FactArtifact& a) { a.Evidence[0].BoundingBox = {0, 0, 1}; },
       "invalid Fact Artifact evidence[0].boundingBox length"},
      {"box 1.5", [](FactArtifact& a) { a.Evidence[0].BoundingBox = {0, 0, 1.5, 1}; },
       "invalid Fact Artifact evidence[0].boundingBox coordinate"},
      {"box -0.1", [](FactArtifact& a) { a.Evidence[0].BoundingBox = {-0.1, 0, 1, 1}; },
       "invalid Fact Artifact evidence[0].boundingBox coordinate"},
      {"box NaN", [nan](FactArtifact& a) { a.Evidence[0].BoundingBox = {nan, 0, 1, 1}; },
       "invalid Fact Artifact evidence[0].boundingBox coordinate"},
      {"no anchor", [](FactArtifact& a) { a.Evidence[1].Quote.clear(); }, "Fact Artifact evidence[1] has no source anchor"},
      {"box as anchor", [](FactArtifact& a) {
         a.Evidence[1].Quote.clear();
         a.Evidence[1].BoundingBox = {0, 0, 1, 1};
       }, "ok"},
      {"blank warning", [](FactArtifact& a) { a.Warnings = {" "}; }, "invalid Fact Artifact warning"},
      {"missing evidence", [](FactArtifact& a) { a.Evidence.pop_back(); },
       "invalid Fact Artifact evidence: fact \"/lines/0/amount\" has no source evidence"},
  };
  for (const auto& c : cases) {
    FactArtifact a = Artifact();
    c.change(a);
    EXPECT_EQ(Outcome(ValidateFactArtifact(a)), c.want) << c.name;
  }
}

TEST(FactArtifact, ReadyFact) {
  ParserExtractionVersion parser;
  parser.ParserID = "parser-1";
  parser.SchemaVersion = "v1";
  parser.FactSchema = FactsJSON(
      R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"},)"
      R"("lines":{"type":"array","items":{"type":"object","additionalProperties":false,)"
      R"("properties":{"amount":{"type":"number"}}}}}})");
  EXPECT_EQ(Outcome(ValidateReadyFact(parser, Artifact())), "ok");
  FactArtifact ambiguous = Artifact();
  ambiguous.Status = "ambiguous";
  EXPECT_EQ(Outcome(ValidateReadyFact(parser, ambiguous)), "Fact Artifact does not match its Parser");
  FactArtifact otherVersion = Artifact();
  otherVersion.SchemaVersion = "v2";
  EXPECT_EQ(Outcome(ValidateReadyFact(parser, otherVersion)), "Fact Artifact does not match its Parser");
  FactArtifact wrongType = Artifact();
  wrongType.Facts = FactsJSON(R"({"total":"12","lines":[{"amount":5}]})");
  EXPECT_TRUE(Outcome(ValidateReadyFact(parser, wrongType)).starts_with("Fact Artifact does not match its schema: "));
}

}  // namespace factartifact_test
}  // namespace quillomar::portable
