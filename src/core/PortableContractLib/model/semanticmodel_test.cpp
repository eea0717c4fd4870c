#include "core/PortableContractLib/model/semanticmodel.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace semanticmodel_test {

using testing::Outcome;

SemanticFieldDefinition Column(std::string id, std::string name) {
  SemanticFieldDefinition f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.Source = "col_" + f.ID;
  f.Type = "text";
  return f;
}

SemanticModelDefinition View() {
  SemanticModelDefinition m;
  m.FormatVersion = 1;
  m.ID = "view-1";
  m.CapabilityID = "db-1";
  m.Name = "sales";
  m.Category = "default";
  m.Kind = "base";
  m.Enabled = true;
  m.Source = {"main", "sales"};
  m.Fields = {Column("f1", "amount"), Column("f2", "region")};
  m.SourceContract.Tables = {{"db-1", "main", "sales", {{"amount", "DECIMAL"}, {"region", "TEXT"}}}};
  return m;
}

SemanticModelDefinition MergeView() {
  SemanticModelDefinition m = View();
  m.Kind = "merge";
  m.Category = "additional";
  m.Source = {};
  m.Fields.clear();
  m.Merge = SemanticMergeDefinition{"all", {{"db-1", "view-a"}, {"db-2", "view-b"}}};
  return m;
}

Result<Summary> Validate(const SemanticModelDefinition& m) {
  return validateSemanticModel(*EncodeCanonical(m), "view-1");
}

TEST(SemanticModel, Rules) {
  const struct {
    std::string name;
    std::function<void(SemanticModelDefinition&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](SemanticModelDefinition&) {}, "ok"},
      {"name starting with a digit", [](SemanticModelDefinition& m) { m.Name = "2024_sales"; },
       "portable Semantic Model identity is invalid"},
      {"reserved name", [](SemanticModelDefinition& m) { m.Name = "Table"; },
       "portable Semantic Model identity is invalid"},
      {"category", [](SemanticModelDefinition& m) { m.Category = "extra"; }, "portable Semantic Model kind is invalid"},
      {"no fields", [](SemanticModelDefinition& m) { m.Fields.clear(); }, "portable base Semantic Model source is invalid"},
      {"blank table", [](SemanticModelDefinition& m) { m.Source.Table = " "; },
       "portable base Semantic Model source is invalid"},
      {"field Select", [](SemanticModelDefinition& m) { m.Fields[0].Name = "Select"; },
       "portable Semantic Model field is invalid"},
      {"field selected", [](SemanticModelDefinition& m) { m.Fields[0].Name = "selected"; }, "ok"},
      {"Amount and amount", [](SemanticModelDefinition& m) { m.Fields[1].Name = "Amount"; },
       "portable Semantic Model field is invalid"},
      {"repeated field id", [](SemanticModelDefinition& m) { m.Fields[1].ID = "f1"; },
       "portable Semantic Model field is invalid"},
      {"source and expression", [](SemanticModelDefinition& m) { m.Fields[0].Expression = "1"; },
       "portable Semantic Model field mapping is ambiguous"},
      {"no mapping", [](SemanticModelDefinition& m) { m.Fields[0].Source.clear(); },
       "portable Semantic Model field mapping is ambiguous"},
      {"bad lookup", [](SemanticModelDefinition& m) {
         m.Fields[0].Source.clear();
         m.Fields[0].Lookup = SemanticLookupConfig{"db-2", "view-2", "f1", "", "v"};
       }, "portable Semantic Model lookup is invalid"},
      {"enum without label", [](SemanticModelDefinition& m) { m.Fields[0].Enum = {{"a", ""}}; },
       "portable Semantic Model enum is invalid"},
      {"enum repeated", [](SemanticModelDefinition& m) { m.Fields[0].Enum = {{"a", "A"}, {"a", "B"}}; },
       "portable Semantic Model enum is invalid"},
      {"Europe/Berlin", [](SemanticModelDefinition& m) { m.Fields[0].Timezone = SemanticTimezoneConfig{"UTC", "Europe/Berlin"}; },
       "ok"},
      {"Local", [](SemanticModelDefinition& m) { m.Fields[0].Timezone = SemanticTimezoneConfig{"Local", ""}; }, "ok"},
      {"Mars/Base", [](SemanticModelDefinition& m) { m.Fields[0].Timezone = SemanticTimezoneConfig{"", "Mars/Base"}; },
       "portable Semantic Model timezone is invalid"},
      {"key in other case", [](SemanticModelDefinition& m) { m.PrimaryKey = {"AMOUNT"}; }, "ok"},
      {"key of no field", [](SemanticModelDefinition& m) { m.PrimaryKey = {"missing"}; },
       "portable Semantic Model primary key is invalid"},
      {"key repeated", [](SemanticModelDefinition& m) { m.PrimaryKey = {"amount", "Amount"}; },
       "portable Semantic Model primary key is invalid"},
      {"join type left", [](SemanticModelDefinition& m) { m.Joins = {{"j1", "db-2", "", "main", "t", "left", "a = b"}}; },
       "portable Semantic Model join is invalid"},
      {"physical join", [](SemanticModelDefinition& m) { m.Joins = {{"j1", "db-2", "", "main", "t", "LEFT", "a = b"}}; },
       "ok"},
      {"physical join without table", [](SemanticModelDefinition& m) {
         m.Joins = {{"j1", "db-2", "", "main", "", "LEFT", "a = b"}};
       }, "portable Semantic Model physical join is invalid"},
      {"View join with table", [](SemanticModelDefinition& m) {
         m.Joins = {{"j1", "db-2", "view-2", "", "t", "INNER", "a = b"}};
       }, "portable Semantic Model join target is invalid"},
      {"contract tables differing in case", [](SemanticModelDefinition& m) {
         m.SourceContract.Tables.push_back({"db-1", "main", "Sales", {}});
       }, "ok"},
      {"contract table repeated", [](SemanticModelDefinition& m) {
         m.SourceContract.Tables.push_back({"db-1", "main", "sales", {}});
       }, "portable Semantic Model source contract is duplicated"},
      {"column repeated in other case", [](SemanticModelDefinition& m) {
         m.SourceContract.Tables[0].Columns.push_back({"REGION", ""});
       }, "portable Semantic Model source column contract is invalid"},
      {"filter blank", [](SemanticModelDefinition& m) { m.Filters = {{"x1", " "}}; },
       "portable Semantic Model filter is invalid"},
      {"merge member on a base View", [](SemanticModelDefinition& m) { m.Merge = SemanticMergeDefinition{"all", {}}; },
       "portable base Semantic Model source is invalid"},
  };
  for (const auto& c : cases) {
    SemanticModelDefinition m = View();
    c.change(m);
    EXPECT_EQ(Outcome(Validate(m)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(validateSemanticModel(*EncodeCanonical(View()), "view-2")),
            "portable identity does not match ref view-2");
}

TEST(SemanticModel, MergeViews) {
  const struct {
    std::string name;
    std::function<void(SemanticModelDefinition&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](SemanticModelDefinition&) {}, "ok"},
      {"category default", [](SemanticModelDefinition& m) { m.Category = "default"; },
       "portable merge Semantic Model contract is invalid"},
      {"with a field", [](SemanticModelDefinition& m) { m.Fields = {Column("f1", "a")}; },
       "portable merge Semantic Model contract is invalid"},
      {"no sources", [](SemanticModelDefinition& m) { m.Merge->Sources.clear(); },
       "portable merge Semantic Model contract is invalid"},
      {"union", [](SemanticModelDefinition& m) { m.Merge->Operation = "union"; },
       "portable Semantic Model merge operation is invalid"},
      {"source repeated", [](SemanticModelDefinition& m) { m.Merge->Sources.push_back({"db-1", "view-a"}); },
       "portable Semantic Model merge source is invalid"},
  };
  for (const auto& c : cases) {
    SemanticModelDefinition m = MergeView();
    c.change(m);
    EXPECT_EQ(Outcome(Validate(m)), c.want) << c.name;
  }
}

TEST(SemanticModel, SummaryRelations) {
  SemanticModelDefinition m = View();
  m.Fields[1].Source.clear();
  m.Fields[1].Lookup = SemanticLookupConfig{"db-2", "view-2", "f1", "r1", "v1"};
  m.Joins = {{"j1", "db-2", "view-2", "", "", "LEFT", "a = b"}, {"j2", "db-3", "", "main", "t", "FULL", "c = d"}};
  m.Enabled = false;
  auto summary = Validate(m);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*EncodeCanonical(*summary),
            R"({"domain":"semantic-models","identity":"view-1","kind":"definition","primaryCapabilityId":"db-1",)"
            R"("semanticRelations":[{"capabilityId":"db-2","modelId":"view-2"},{"capabilityId":"db-2","modelId":"view-2"},)"
            R"({"capabilityId":"db-3"},{"capabilityId":"db-1"}],"name":"sales"})");
  auto merged = Validate(MergeView());
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->SemanticRelations.size(), 3u);
  EXPECT_EQ(merged->SemanticRelations[2].ModelID, "view-b");
}

}  // namespace semanticmodel_test
}  // namespace quillomar::portable
