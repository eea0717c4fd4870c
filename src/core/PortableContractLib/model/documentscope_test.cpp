#include "core/PortableContractLib/model/documentscope.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace documentscope_test {

using testing::Outcome;

const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

ParserException Exception(std::string path, std::string hash = kHash) {
  return {std::move(path), std::move(hash), "not handled", "Ann", "2024-01-02T03:04:05Z"};
}

DocumentDataScope Scope(std::string root) {
  DocumentDataScope s;
  s.FormatVersion = 1;
  s.ID = *DocumentDataScopeID(root);
  s.RootPath = std::move(root);
  s.ParserID = "parser-1";
  s.AcknowledgedExceptions = std::vector<ParserException>{};
  return s;
}

Result<Summary> ValidateScope(const DocumentDataScope& s, std::string ref = "") {
  auto payload = EncodeCanonical(s);
  if (!payload) return Fail(payload.error());
  return validateDocumentDataScope(*payload, ref.empty() ? s.ID : ref);
}

TEST(DocumentDataScope, Identity) {
  EXPECT_EQ(*DocumentDataScopeID("."), "scope-cdb4ee2aea69cc6a83331bbe96dc2caa");
  EXPECT_EQ(*DocumentDataScopeID("Invoices/2024"), "scope-c9e8982c01c57726480849307c3b053f");
  EXPECT_EQ(*DocumentDataScopeID("invoices/2024"), "scope-c9e8982c01c57726480849307c3b053f");
  EXPECT_EQ(*DocumentDataScopeID("docs\\2024"), *DocumentDataScopeID("docs/2024"));
  for (std::string_view bad : {"docs/", "./docs", "/docs", "docs/../x", "", ".quillomar/x", "a//b"}) {
    EXPECT_EQ(Outcome(DocumentDataScopeID(bad)), "portable document Scope root is invalid") << bad;
  }
}

TEST(DocumentDataScope, OwnershipDepthAndResolution) {
  EXPECT_TRUE(DocumentDataScopeOwnsPath(".", "a.pdf"));
  EXPECT_TRUE(DocumentDataScopeOwnsPath(".", "x/y/z.pdf"));
  EXPECT_FALSE(DocumentDataScopeOwnsPath(".", "."));
  EXPECT_FALSE(DocumentDataScopeOwnsPath(".", ""));
  EXPECT_TRUE(DocumentDataScopeOwnsPath("Invoices", "invoices/2024/a.pdf"));
  EXPECT_TRUE(DocumentDataScopeOwnsPath("Invoices", " invoices\\a.pdf "));
  EXPECT_FALSE(DocumentDataScopeOwnsPath("Invoices", "Invoices"));
  EXPECT_FALSE(DocumentDataScopeOwnsPath("Invoices", "Invoices2/a.pdf"));
  EXPECT_EQ(DocumentDataScopeDepth("."), 0u);
  EXPECT_EQ(DocumentDataScopeDepth(""), 0u);
  EXPECT_EQ(DocumentDataScopeDepth("a/b/c"), 3u);

  const std::vector<DocumentDataScope> scopes = {Scope("."), Scope("docs"), Scope("Docs")};
  auto docs = ResolveDocumentDataScope(scopes, "docs/a.pdf");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->RootPath, "docs");  // deepest, and the earlier of two equally deep
  auto root = ResolveDocumentDataScope(scopes, "readme.md");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->RootPath, ".");
  EXPECT_FALSE(ResolveDocumentDataScope(std::vector<DocumentDataScope>{Scope("docs")}, "other/a.pdf"));
}

TEST(DocumentDataScope, Acknowledges) {
  DocumentDataScope s = Scope("docs");
  s.AcknowledgedExceptions->push_back(Exception("docs/a.pdf"));
  EXPECT_TRUE(DocumentDataScopeAcknowledges("Docs/A.PDF", kHash, s));
  EXPECT_FALSE(DocumentDataScopeAcknowledges("Docs/A.PDF", std::string(64, 'A'), s));
  EXPECT_FALSE(DocumentDataScopeAcknowledges("docs/b.pdf", kHash, s));
}

TEST(DocumentDataScope, Validation) {
  const struct {
    std::string name;
    std::function<void(DocumentDataScope&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](DocumentDataScope&) {}, "ok"},
      {"backslash root", [](DocumentDataScope& s) { s.RootPath = "docs\\2024"; },
       "portable document Scope root is invalid"},
      {"receipt", [](DocumentDataScope& s) { s.InstallationRequestDigest = "ABC"; },
       "portable installation receipt is invalid"},
      {"suspended alone", [](DocumentDataScope& s) { s.Suspended = true; },
       "portable document Scope suspension is invalid"},
      {"archive without commit", [](DocumentDataScope& s) { s.Suspended = true; s.SuspendedByArchive = "op-1"; },
       "portable document Scope suspension is invalid"},
      {"suspended well", [](DocumentDataScope& s) {
         s.Suspended = true;
         s.SuspendedByArchive = "op-1";
         s.SuspendedSourceCommitID = kHash;
       }, "ok"},
      {"format", [](DocumentDataScope& s) { s.FormatVersion = 2; }, "portable document Scope binding is invalid"},
      {"id of other root", [](DocumentDataScope& s) { s.RootPath = "other"; },
       "portable document Scope binding is invalid"},
      {"parser", [](DocumentDataScope& s) { s.ParserID = "a/b"; }, "portable document Scope binding is invalid"},
      {"512 exceptions", [](DocumentDataScope& s) {
         for (int i = 0; i < 512; ++i) s.AcknowledgedExceptions->push_back(Exception("docs/" + std::to_string(i)));
       }, "ok"},
      {"513 exceptions", [](DocumentDataScope& s) {
         for (int i = 0; i < 513; ++i) s.AcknowledgedExceptions->push_back(Exception("docs/" + std::to_string(i)));
       }, "portable document Scope binding is invalid"},
      {"exception at the root", [](DocumentDataScope& s) { s.AcknowledgedExceptions->push_back(Exception("docs")); },
       "portable document Scope exception is invalid"},
      {"exception outside", [](DocumentDataScope& s) { s.AcknowledgedExceptions->push_back(Exception("x/a.pdf")); },
       "portable document Scope exception is invalid"},
      {"exception without time", [](DocumentDataScope& s) {
         auto e = Exception("docs/a.pdf");
         e.AcknowledgedAt = "";
         s.AcknowledgedExceptions->push_back(e);
       }, "portable document Scope exception is invalid"},
      {"duplicate ignoring case", [](DocumentDataScope& s) {
         s.AcknowledgedExceptions->push_back(Exception("docs/A.pdf"));
         s.AcknowledgedExceptions->push_back(Exception("docs/a.pdf"));
       }, "portable document Scope exception is duplicated"},
      {"same path, other content", [](DocumentDataScope& s) {
         s.AcknowledgedExceptions->push_back(Exception("docs/a.pdf"));
         s.AcknowledgedExceptions->push_back(Exception("docs/a.pdf", kOtherHash));
       }, "ok"},
  };
  for (const auto& c : cases) {
    DocumentDataScope s = Scope("docs");
    c.change(s);
    EXPECT_EQ(Outcome(ValidateScope(s, *DocumentDataScopeID("docs"))), c.want) << c.name;
  }
  for (std::string_view root : {"docs/", "./docs", "/docs", "docs/../docs"}) {
    DocumentDataScope s = Scope("docs");
    s.RootPath = root;
    EXPECT_EQ(Outcome(ValidateScope(s, s.ID)), "portable document Scope root is invalid") << root;
  }
  EXPECT_EQ(Outcome(ValidateScope(Scope("docs"), "other")), "portable identity does not match ref other");
  EXPECT_EQ(Outcome(validateDocumentDataScope(R"({"formatVersion":1,"extra":1})", "x")).rfind("decode portable payload: ", 0),
            0u);
}

TEST(DocumentDataScope, Summary) {
  DocumentDataScope s = Scope("docs");
  s.Suspended = true;
  s.SuspendedByArchive = "op-1";
  s.SuspendedSourceCommitID = kHash;
  s.AcknowledgedExceptions->push_back(Exception("docs/b.pdf"));
  s.AcknowledgedExceptions->push_back(Exception("docs/a.pdf"));
  auto summary = ValidateScope(s);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->Domain, "document-data-scopes");
  EXPECT_EQ(summary->Identity, s.ID);
  EXPECT_EQ(summary->Kind, "definition");
  EXPECT_TRUE(summary->Enabled);
  EXPECT_TRUE(summary->ScopeSuspended);
  EXPECT_EQ(summary->PinnedDomain, "document-parsers");
  EXPECT_EQ(summary->PinnedID, "parser-1");
  EXPECT_EQ(summary->ScopeRootPath, "docs");
  ASSERT_EQ(summary->ScopeExceptions.size(), 2u);
  EXPECT_EQ(summary->ScopeExceptions[0].RelativePath, "docs/a.pdf");
  EXPECT_EQ(summary->ScopeExceptions[1].RelativePath, "docs/b.pdf");
}

}  // namespace documentscope_test
}  // namespace quillomar::portable
