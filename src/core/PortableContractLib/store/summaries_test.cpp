#include "core/PortableContractLib/store/summaries.h"

#include <gtest/gtest.h>

namespace quillomar::store {
namespace summaries_test {

portable::Summary SummaryOf(std::string domain, std::string name) {
  portable::Summary s;
  s.Domain = std::move(domain);
  s.Identity = "x";
  s.Kind = "definition";
  s.Name = std::move(name);
  return s;
}
portable::Summary ItemSummary(std::string kind, std::string name, std::string space = "") {
  portable::Summary s = SummaryOf("capabilities", std::move(name));
  s.CapabilityKind = std::move(kind);
  s.SQLNamespace = std::move(space);
  return s;
}
portable::Summary ViewSummary(std::string datasource, std::string name) {
  portable::Summary s = SummaryOf("semantic-models", std::move(name));
  s.PrimaryCapabilityID = std::move(datasource);
  return s;
}
portable::Summary ScopeSummary(std::string root) {
  portable::Summary s = SummaryOf("document-data-scopes", "");
  s.ScopeRootPath = std::move(root);
  return s;
}

std::vector<std::string> Values(const portable::Summary& s) {
  std::vector<std::string> out;
  for (const uniqueName& key : definitionNameKeys(s)) out.push_back(key.value);
  return out;
}

}  // namespace summaries_test

using namespace summaries_test;

TEST(DefinitionNameKeys, KeysByDomain) {
  const auto item = definitionNameKeys(ItemSummary("database", "Sales", "Sales_EU"));
  ASSERT_EQ(item.size(), 2u);
  EXPECT_EQ(item[0].value, std::string("name\0database\0sales", 19));
  EXPECT_TRUE(item[0].rename);
  EXPECT_EQ(item[0].Clash("a", "b").Message(), "Data & skills items a and b have the same name; rename one");
  EXPECT_EQ(item[1].value, std::string("namespace\0sales_eu", 18));
  EXPECT_FALSE(item[1].rename);
  EXPECT_EQ(item[1].Clash("a", "b").Message(), "Data & skills items a and b use SQL namespace sales_eu; change one");

  const auto view = definitionNameKeys(ViewSummary("db", "Orders"));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].value, std::string("db\0orders", 9));
  EXPECT_EQ(view[0].Clash("a", "b").Message(), "Views a and b have the same name on one Datasource; rename one");

  const auto parser = definitionNameKeys(SummaryOf("document-parsers", " Invoices "));
  ASSERT_EQ(parser.size(), 1u);
  EXPECT_EQ(parser[0].value, "invoices");
  EXPECT_EQ(parser[0].Clash("a", "b").Message(), "document Parsers a and b have the same name; rename one");

  // The root path is the key as it stands, and shows unchanged in the message, "%" included.
  const auto scope = definitionNameKeys(ScopeSummary("Docs/100% Done"));
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0].value, "Docs/100% Done");
  EXPECT_FALSE(scope[0].rename);
  EXPECT_EQ(scope[0].Clash("a", "b").Message(), "document Scopes a and b own the same directory Docs/100% Done");

  EXPECT_TRUE(definitionNameKeys(SummaryOf("apps", "Sales")).empty());
  EXPECT_TRUE(definitionNameKeys(SummaryOf("folder-settings", "Sales")).empty());
}

TEST(DefinitionNameKeys, WhatClashesAndWhatDoesNot) {
  // Namespaces differing only in letter case clash; an item without a namespace (archived, or no database part)
  // claims none.
  EXPECT_EQ(Values(ItemSummary("database", "A", "Sales"))[1], Values(ItemSummary("database", "B", "SALES"))[1]);
  EXPECT_EQ(Values(ItemSummary("database", "A")).size(), 1u);
  // Same name: a clash within one kind, not across kinds.
  EXPECT_EQ(Values(ItemSummary("mcp", "Sales"))[0], Values(ItemSummary("mcp", "SALES"))[0]);
  EXPECT_NE(Values(ItemSummary("mcp", "Sales"))[0], Values(ItemSummary("skill", "Sales"))[0]);
  // Views: one name per Datasource.
  EXPECT_EQ(Values(ViewSummary("db", "Orders")), Values(ViewSummary("db", "orders")));
  EXPECT_NE(Values(ViewSummary("db", "Orders")), Values(ViewSummary("db2", "Orders")));
  // Scope roots are compared as written.
  EXPECT_NE(Values(ScopeSummary("Docs")), Values(ScopeSummary("docs")));
}

}  // namespace quillomar::store
