#include "core/PortableContractLib/model/documentparser.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/model_testing.h"
#include "core/base/sha256.h"

namespace quillomar::portable {
namespace documentparser_test {

using testing::Outcome;

json::Value ParseJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

ParserExtractionVersion Extraction() {
  ParserExtractionVersion v;
  v.FormatVersion = 1;
  v.RuntimeVersion = 1;
  v.ParserID = "parser-1";
  v.Definition.Kind = "python";
  v.Definition.PythonCode = "def run(doc):\n\treturn {}\n";
  v.Definition.Prompt = "Read the invoice.";
  v.Definition.CapabilityPolicy = "read_only";
  v.Definition.TimeoutSeconds = 60;
  v.Definition.ResultSchema = DocumentParserResultSchema();
  v.Definition.Policy = {"structured", "read_only", "none"};
  v.FactSchema = ParseJSON(
      R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"}}})");
  v.SchemaVersion = "v1";
  v.InputPolicy.Extensions = std::vector<std::string>{".pdf"};
  return v;
}

definitioncore::LLMExecutionPolicy LLMPolicy() {
  definitioncore::LLMExecutionPolicy p;
  p.MaxCallsPerExecution = 1;
  p.MaxBatchItems = 1;
  p.MaxInputBytes = 1024;
  p.MaxOutputTokens = 1024;
  p.ResponseSchema = ParseJSON(R"({"type":"object"})");
  return p;
}

std::string Check(const ParserExtractionVersion& v) { return Outcome(ValidateParserExtraction("parser-1", v)); }

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

DocumentParserResource Resource() {
  DocumentParserResource r;
  r.FormatVersion = 1;
  r.ID = "parser-1";
  r.Title = "Invoices";
  r.CurrentExtractionVersion = std::string(64, 'c');
  return r;
}

std::string CheckResource(const DocumentParserResource& r) {
  return Outcome(validateDocumentParser(*EncodeCanonical(r), "parser-1"));
}

TEST(DocumentParser, ResultSchemaIsPinned) {
  auto text = json::Canonical(DocumentParserResultSchema());
  ASSERT_TRUE(text);
  EXPECT_EQ(Sha256Hex(*text), "c9394698f48eaea19e1b2ffbc866c0d4997eebc2822ac17034c249ff5144d832");
}

TEST(DocumentParser, ResultSchemaTellsAnswersApart) {
  const json::Value schema = DocumentParserResultSchema();
  const struct {
    std::string answer;
    bool valid;
  } cases[] = {
      {R"({"parserStatus":"ready_for_review","facts":{"total":1},"evidence":[{"factPath":"/total","page":"1",)"
       R"("boundingBox":[0,0,1,1]}],"warnings":[]})", true},
      {R"({"parserStatus":"unsupported","facts":{},"evidence":[],"warnings":["scanned image"]})", true},
      {R"({"parserStatus":"ambiguous","facts":{"total":1},"evidence":[],"warnings":[]})", false},
      {R"({"parserStatus":"unsupported","facts":{},"evidence":[{"factPath":"/x"}],"warnings":[]})", false},
      {R"({"parserStatus":"ready_for_review","facts":{},"evidence":[],"warnings":[],"extra":1})", false},
      {R"({"parserStatus":"ready_for_review","facts":{},"evidence":[{"page":"1"}],"warnings":[]})", false},
      {R"({"parserStatus":"done","facts":{},"evidence":[],"warnings":[]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonschema::ValidateJSONSchemaInstance(schema, ParseJSON(c.answer)).has_value(), c.valid) << c.answer;
  }
}

TEST(DocumentParser, ExtractionRules) {
  const std::string modules = "portable document Parser Python module is invalid: ";
  const struct {
    std::string name;
    std::function<void(ParserExtractionVersion&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](ParserExtractionVersion&) {}, "ok"},
      {"other identity", [](ParserExtractionVersion& v) { v.ParserID = "parser-2"; },
       "portable identity does not match ref parser-1"},
      {"format", [](ParserExtractionVersion& v) { v.RuntimeVersion = 2; }, "portable document Parser identity is invalid"},
      {"blank schema version", [](ParserExtractionVersion& v) { v.SchemaVersion = " "; },
       "portable document Parser identity is invalid"},
      {"kind", [](ParserExtractionVersion& v) { v.Definition.Kind = "js"; }, "portable document Parser runtime is invalid"},
      {"blank prompt", [](ParserExtractionVersion& v) { v.Definition.Prompt = "\n"; },
       "portable document Parser runtime is invalid"},
      {"functions", [](ParserExtractionVersion& v) { v.Definition.PythonFunctions.emplace_back(); },
       "portable document Parser runtime is invalid"},
      {"policy", [](ParserExtractionVersion& v) { v.Definition.Policy.Approval = "ask"; },
       "portable document Parser runtime is invalid"},
      {"timeout 0", [](ParserExtractionVersion& v) { v.Definition.TimeoutSeconds = 0; },
       "document Parser runtime.timeoutSeconds must be between 1 and 7200 (got 0)"},
      {"timeout 7200", [](ParserExtractionVersion& v) { v.Definition.TimeoutSeconds = 7200; }, "ok"},
      {"timeout 7201", [](ParserExtractionVersion& v) { v.Definition.TimeoutSeconds = 7201; },
       "document Parser runtime.timeoutSeconds must be between 1 and 7200 (got 7201)"},
      {"python with LLM policy", [](ParserExtractionVersion& v) { v.Definition.LLMPolicy = LLMPolicy(); },
       "portable Python document Parser cannot declare an LLM policy"},
      {"llm without policy", [](ParserExtractionVersion& v) { v.Definition.Kind = "llm"; },
       "portable document Parser LLM policy is invalid"},
      {"llm with policy", [](ParserExtractionVersion& v) {
         v.Definition.Kind = "llm";
         v.Definition.LLMPolicy = LLMPolicy();
       }, "ok"},
      {"llm response schema not an object schema", [](ParserExtractionVersion& v) {
         v.Definition.Kind = "llm";
         v.Definition.LLMPolicy = LLMPolicy();
         v.Definition.LLMPolicy->ResponseSchema = ParseJSON(R"({"type":"array"})");
       }, "portable document Parser LLM policy is invalid"},
      {"no fact schema", [](ParserExtractionVersion& v) { v.FactSchema = json::Value(); },
       "portable document Parser Fact schema is invalid"},
      {"open fact schema", [](ParserExtractionVersion& v) { v.FactSchema = ParseJSON(R"({"type":"object"})"); },
       "portable document Parser Fact schema is invalid"},
      {"nested open object", [](ParserExtractionVersion& v) {
         v.FactSchema = ParseJSON(R"({"type":"object","additionalProperties":false,)"
                                  R"("properties":{"lines":{"type":"array","items":{"type":"object"}}}})");
       }, "portable document Parser Fact schema is invalid: $.properties[\"lines\"].items.additionalProperties: Parser "
          "objects must explicitly set additionalProperties to false"},
      {"no result schema", [](ParserExtractionVersion& v) { v.Definition.ResultSchema = json::Value(); },
       "portable document Parser result schema is invalid"},
      {"result schema with 0.0", [](ParserExtractionVersion& v) {
         auto text = *json::Canonical(DocumentParserResultSchema());
         text.replace(text.find("\"maxItems\":0"), 12, "\"maxItems\":0.0");
         v.Definition.ResultSchema = ParseJSON(text);
       }, "portable document Parser result schema is invalid"},
      {"no extensions", [](ParserExtractionVersion& v) { v.InputPolicy.Extensions->clear(); },
       "portable document Parser input policy is invalid"},
      {"extension repeated", [](ParserExtractionVersion& v) { v.InputPolicy.Extensions = {{".pdf", ".pdf"}}; },
       "portable document Parser extension is invalid"},
      {"extension upper case", [](ParserExtractionVersion& v) { v.InputPolicy.Extensions = {{".PDF"}}; },
       "portable document Parser extension is invalid"},
      {"extension without dot", [](ParserExtractionVersion& v) { v.InputPolicy.Extensions = {{"pdf"}}; },
       "portable document Parser extension is invalid"},
      {"extension dot", [](ParserExtractionVersion& v) { v.InputPolicy.Extensions = {{"."}}; }, "ok"},
      {"mime", [](ParserExtractionVersion& v) { v.InputPolicy.MIMETypes = {{"application/pdf"}}; }, "ok"},
      {"mime without slash", [](ParserExtractionVersion& v) { v.InputPolicy.MIMETypes = {{"pdf"}}; },
       "portable document Parser MIME type is invalid"},
      {"mime upper case", [](ParserExtractionVersion& v) { v.InputPolicy.MIMETypes = {{"Application/pdf"}}; },
       "portable document Parser MIME type is invalid"},
      {"name pattern", [](ParserExtractionVersion& v) { v.InputPolicy.NamePatterns = {"[Z-a]"}; },
       "portable document Parser name pattern \"[Z-a]\" is invalid: a character range runs backwards once case is "
       "ignored"},
      {"module with CRLF", [](ParserExtractionVersion& v) { v.Definition.PythonFiles["src/a.py"] = "x = 1\r\n"; },
       modules + "src/a.py"},
      {"empty __init__", [](ParserExtractionVersion& v) { v.Definition.PythonFiles["src/pkg/__init__.py"] = ""; }, "ok"},
      {"empty module", [](ParserExtractionVersion& v) { v.Definition.PythonFiles["src/main.py"] = ""; },
       modules + "src/main.py"},
  };
  for (const auto& c : cases) {
    ParserExtractionVersion v = Extraction();
    c.change(v);
    EXPECT_EQ(Check(v), c.want) << c.name;
  }
}

TEST(DocumentParser, ModulePathsAndBundleSize) {
  for (std::string_view bad : {"src/a.b.py", "src/1st.py", "lib/x.py", "src/./x.py", "src/x.PY", "src/.py",
                               "src//x.py", "src\\x.py", "src/\xC3\xA9.py", "src/a-b.py"}) {
    std::map<std::string, std::string> files = {{std::string(bad), "x = 1\n"}};
    EXPECT_EQ(Outcome(ValidateDocumentParserPythonSourceBundle("code", files)),
              "portable document Parser Python module is invalid: " + std::string(bad));
  }
  std::map<std::string, std::string> good = {{"src/pkg/_x1.py", "x = 1\n"}, {"src/main.py", "y\n"}};
  EXPECT_EQ(Outcome(ValidateDocumentParserPythonSourceBundle("code", good)), "ok");

  const std::string path = "src/big.py";
  const std::string code = "print(1)\n";
  std::map<std::string, std::string> exact = {
      {path, std::string(kMaxParserSourceBundleBytes - code.size() - path.size(), 'x')}};
  EXPECT_EQ(Outcome(ValidateDocumentParserPythonSourceBundle(code, exact)), "ok");
  exact[path].push_back('x');
  EXPECT_EQ(Outcome(ValidateDocumentParserPythonSourceBundle(code, exact)),
            "portable document Parser Python source bundle is too large");
}

TEST(DocumentParser, DecodeExtraction) {
  const std::string payload = *json::Marshal(Extraction());
  auto decoded = DecodeParserExtraction(payload, "parser-1");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*json::Marshal(*decoded), payload);
  EXPECT_EQ(Outcome(DecodeParserExtraction(payload, "parser-2")), "portable identity does not match ref parser-2");

  // A repeated key is allowed; the last value wins.
  std::string repeated = payload;
  repeated.replace(repeated.find("\"schemaVersion\":\"v1\""), 20, R"("schemaVersion":" ","schemaVersion":"v2")");
  auto last = DecodeParserExtraction(repeated, "parser-1");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->SchemaVersion, "v2");

  EXPECT_EQ(Outcome(DecodeParserExtraction(Nested(65), "parser-1")),
            "decode portable payload: JSON nesting exceeds portable limit");
  std::string deep = payload;
  deep.replace(deep.find("\"factSchema\":{"), 14, "\"factSchema\":{\"x\":" + Nested(63) + ",");
  EXPECT_EQ(Outcome(DecodeParserExtraction(deep, "parser-1")),
            "decode portable payload: JSON nesting exceeds portable limit");
  EXPECT_NE(Outcome(DecodeParserExtraction(Nested(64), "parser-1")),
            "decode portable payload: JSON nesting exceeds portable limit");
  EXPECT_EQ(Outcome(DecodeParserExtraction(payload + "{}", "parser-1")), "portable payload has trailing JSON");
  EXPECT_EQ(Outcome(DecodeParserExtraction(R"({"other":1})", "parser-1")).rfind("decode portable payload: ", 0), 0u);
}

TEST(DocumentParser, Resource) {
  EXPECT_EQ(CheckResource(Resource()), "ok");
  auto summary = validateDocumentParser(*EncodeCanonical(Resource()), "parser-1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Name, "Invoices");
  EXPECT_TRUE(summary->Enabled);
  EXPECT_EQ(summary->PinnedDomain, "document-parsers");
  EXPECT_EQ(summary->PinnedID, "parser-1");
  EXPECT_EQ(summary->PinnedRevisionID, std::string(64, 'c'));

  DocumentParserResource archived = Resource();
  archived.ArchivedAt = "2024-01-02T03:04:05Z";
  EXPECT_EQ(CheckResource(archived), "invalid Parser resource");
  archived.ArchiveOperationID = "op-1";
  auto archivedSummary = validateDocumentParser(*EncodeCanonical(archived), "parser-1");
  ASSERT_TRUE(archivedSummary);
  EXPECT_FALSE(archivedSummary->Enabled);

  DocumentParserResource opOnly = Resource();
  opOnly.ArchiveOperationID = "op-1";
  EXPECT_EQ(CheckResource(opOnly), "ok");

  DocumentParserResource twice = Resource();
  twice.ArchivedInstallationIDs = {"scope-a", "scope-a"};
  EXPECT_EQ(CheckResource(twice), "invalid Parser archive installation");
  DocumentParserResource badHash = Resource();
  badHash.CurrentExtractionVersion = std::string(64, 'C');
  EXPECT_EQ(CheckResource(badHash), "invalid Parser resource");
  EXPECT_EQ(Outcome(validateDocumentParser(*EncodeCanonical(Resource()), "parser-2")),
            "portable identity does not match ref parser-2");
}

TEST(DocumentParser, AcceptsPath) {
  ParserInputPolicy byMIME;
  byMIME.Extensions = std::vector<std::string>{".txt"};
  byMIME.MIMETypes = std::vector<std::string>{" Application/PDF "};
  EXPECT_TRUE(DocumentParserAcceptsPath(byMIME, ".", "Reports/Q1.PDF"));
  EXPECT_TRUE(DocumentParserAcceptsPath(byMIME, ".", "notes.TXT"));
  EXPECT_FALSE(DocumentParserAcceptsPath(byMIME, ".", "README"));
  EXPECT_FALSE(DocumentParserAcceptsPath(byMIME, ".", "a.docx"));

  ParserInputPolicy dot;
  dot.Extensions = std::vector<std::string>{"."};
  EXPECT_TRUE(DocumentParserAcceptsPath(dot, ".", "odd."));
  EXPECT_FALSE(DocumentParserAcceptsPath(dot, ".", "README"));

  ParserInputPolicy patterns;
  patterns.Extensions = std::vector<std::string>{".pdf"};
  patterns.NamePatterns = {"invoices/**"};
  EXPECT_TRUE(DocumentParserAcceptsPath(patterns, "docs", "docs\\Invoices\\2024\\a.pdf"));
  EXPECT_FALSE(DocumentParserAcceptsPath(patterns, "docs", "docs/receipts/a.pdf"));
  patterns.NamePatterns = {"[bad"};
  EXPECT_FALSE(DocumentParserAcceptsPath(patterns, "docs", "docs/x.pdf"));
}

}  // namespace documentparser_test
}  // namespace quillomar::portable
