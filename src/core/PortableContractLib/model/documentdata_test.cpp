#include "core/PortableContractLib/model/documentdata.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace documentdata_test {

using testing::Outcome;

const std::string kScopeHash(64, 'a');
const std::string kParserHash(64, 'b');
const std::string kFacts(64, 'c');

DocumentDataRef Ready() { return {"ready", "scope-1", kScopeHash, "parser-1", kParserHash, kFacts}; }

}  // namespace documentdata_test

using namespace documentdata_test;

TEST(DocumentData, Validation) {
  const struct {
    std::string name;
    std::function<void(DocumentDataRef&)> change;
    std::string want;
  } cases[] = {
      {"ready", [](auto&) {}, "ok"},
      {"acknowledged", [](auto& r) { r.Status = "unsupported_acknowledged"; }, "ok"},
      {"upper-case scope hash", [](auto& r) { r.ScopeDefinitionHash = std::string(64, 'A'); }, "ok"},
      {"ready without facts", [](auto& r) { r.FactObjectHash.clear(); },
       "saveable document data has invalid provenance"},
      {"ready with a bad scope id", [](auto& r) { r.ScopeID = "a/b"; },
       "saveable document data has invalid provenance"},
      {"not applicable", [](auto& r) { r.Status = "not_applicable"; r.FactObjectHash.clear(); }, "ok"},
      {"not applicable with facts", [](auto& r) { r.Status = "not_applicable"; },
       "not-applicable document data has invalid configuration"},
      {"unassigned", [](auto& r) { r = {"unassigned", "", "", "", "", ""}; }, "ok"},
      {"unassigned with scope", [](auto& r) { r = {"unassigned", "scope-1", "", "", "", ""}; },
       "unassigned document data cannot reference configuration or Facts"},
      {"empty status", [](auto& r) { r.Status.clear(); }, "unsupported document data status \"\""},
  };
  for (const auto& c : cases) {
    DocumentDataRef r = Ready();
    c.change(r);
    EXPECT_EQ(Outcome(ValidateDocumentDataRef(r)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(ValidateDocumentDataRef(std::nullopt)), "document data is required");
}

TEST(DocumentData, EncodeAndDecode) {
  auto m = EncodeDocumentData(Ready());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, "quillomar.document-data.v1");
  EXPECT_EQ(m->Objects, (std::vector<std::string>{kScopeHash, kParserHash, kFacts}));
  EXPECT_EQ(m->Data, R"({"status":"ready","scopeId":"scope-1","scopeDefinitionHash":")" + kScopeHash +
                         R"(","parserId":"parser-1","parserDefinitionHash":")" + kParserHash +
                         R"(","factObjectHash":")" + kFacts + R"("})");
  auto back = DecodeDocumentData(*m);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == Ready());

  DocumentDataRef same = Ready();
  same.ParserDefinitionHash = same.FactObjectHash = same.ScopeDefinitionHash;
  EXPECT_EQ(EncodeDocumentData(same)->Objects, (std::vector<std::string>{kScopeHash}));
  DocumentDataRef na = Ready();
  na.Status = "not_applicable";
  na.FactObjectHash.clear();
  EXPECT_EQ(EncodeDocumentData(na)->Objects, (std::vector<std::string>{kScopeHash, kParserHash}));
  EXPECT_EQ(Outcome(EncodeDocumentData(DocumentDataRef{})), "unsupported document data status \"\"");

  EXPECT_EQ(DecodeDocumentData(std::nullopt)->Status, "unassigned");
  EXPECT_EQ(DecodeDocumentData(filetree::FileMetadata{})->Status, "unassigned");
}

TEST(DocumentData, DecodeFailures) {
  const auto metadata = [](std::string data, std::vector<std::string> objects) {
    return filetree::FileMetadata{"quillomar.document-data.v1", std::move(data), std::move(objects)};
  };
  const std::string good = EncodeDocumentData(Ready())->Data;
  EXPECT_EQ(Outcome(DecodeDocumentData(metadata(good, {kFacts, kParserHash, kScopeHash}))),
            "file metadata references must be valid, unique and sorted");
  EXPECT_EQ(Outcome(DecodeDocumentData(metadata(good, {kScopeHash, kParserHash}))),
            "document metadata object references do not match its provenance");
  EXPECT_EQ(Outcome(DecodeDocumentData(metadata(good, {kScopeHash, kParserHash, kFacts, std::string(64, 'd')}))),
            "document metadata object references do not match its provenance");
  EXPECT_EQ(Outcome(DecodeDocumentData(filetree::FileMetadata{"other.v1", "{}", {}})),
            "unsupported document metadata schema \"other.v1\"");
  std::string extra = good;
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  EXPECT_TRUE(Outcome(DecodeDocumentData(metadata(extra, {kScopeHash, kParserHash, kFacts})))
                  .starts_with("decode portable payload: "));
  EXPECT_EQ(Outcome(DecodeDocumentData(metadata(R"({"status":"unassigned","status":"unassigned"})", {}))),
            "invalid JSON: JSON object key \"status\" is duplicated");
  EXPECT_EQ(Outcome(DecodeDocumentData(metadata(R"({"status":"ready"})", {}))),
            "saveable document data has invalid provenance");
}

}  // namespace quillomar::portable
