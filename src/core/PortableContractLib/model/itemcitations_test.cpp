#include "core/PortableContractLib/model/itemcitations.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/model/querysummaries.h"

namespace quillomar::portable {
namespace itemcitations_test {

using testing::Outcome;

const std::string kDigest(64, 'a');

AppSourceRef FileSource() {
  AppSourceRef s;
  s.ID = "f";
  s.Kind = "file";
  s.Path = "docs/a.md";
  s.ContentHash = kDigest;
  return s;
}
AppSourceRef ChatSource() {
  AppSourceRef s;
  s.ID = "chat-1";
  s.Kind = "chat";
  return s;
}
AppSourceRef DataSource(std::string locator) {
  AppSourceRef s;
  s.ID = "db";
  s.Kind = "datasource";
  s.Locator = std::move(locator);
  return s;
}
ItemCitation Cite(AppSourceRef source = FileSource()) {
  ItemCitation c;
  c.Text = "revenue grew";
  c.Source = std::move(source);
  c.SourceText = "revenue grew 4%";
  return c;
}
ItemCitation ChatCite() {
  ItemCitation c = Cite(ChatSource());
  c.SourceLocator = "message 4";
  c.Said = ItemTouch{"user-1", "Ana", "2024-01-02T03:04:05Z"};
  return c;
}
ItemReference Ref(AppSourceRef source = FileSource()) {
  ItemReference r;
  r.Text = "see the sales table";
  r.Source = std::move(source);
  return r;
}
CitationExcerptTable Table(std::vector<std::string> columns, std::vector<int64_t> rows, int64_t cited) {
  CitationExcerptTable t;
  t.Columns = columns;
  for (int64_t n : rows) t.Rows.push_back({n, std::vector<std::string>(columns.size(), "1"), n == cited});
  return t;
}
std::optional<CitationExcerpt> WithTable(CitationExcerptTable t) {
  CitationExcerpt e;
  e.Table = std::move(t);
  return e;
}

TEST(ItemCitationsTest, Count) {
  std::vector<ItemCitation> cites(60, Cite());
  EXPECT_EQ(Outcome(validateItemCitations(cites, std::vector<ItemReference>(40, Ref()))), "ok");
  EXPECT_EQ(Outcome(validateItemCitations(cites, std::vector<ItemReference>(41, Ref()))), "Item citations exceed limit");
}

TEST(ItemCitationsTest, Rules) {
  const std::string locator = QueryLocator("exec-1", "rev", "2024-01-02T03:04:05Z");
  struct Case {
    const char* name;
    std::function<ItemCitation()> cite;
    std::function<ItemReference()> ref;
    const char* want;
  };
  const Case cases[] = {
      {"file citation", [] { return Cite(); }, nullptr, "ok"},
      {"chat citation", [] { return ChatCite(); }, nullptr, "ok"},
      {"datasource citation", [&] { return Cite(DataSource(locator)); }, nullptr, "invalid Item citation"},
      {"datasource reference", nullptr, [&] { return Ref(DataSource(locator)); }, "ok"},
      {"datasource reference without execution", nullptr, [] { return Ref(DataSource("line 4")); },
       "invalid Item reference"},
      {"citation source with locator", [] { auto c = Cite(); c.Source.Locator = "p. 2"; return c; }, nullptr,
       "invalid Item citation"},
      {"reference file source with locator", nullptr, [] { auto r = Ref(); r.Source.Locator = "p. 2"; return r; },
       "invalid Item reference"},
      {"file source without content", [] { auto c = Cite(); c.Source.ContentHash.clear(); return c; }, nullptr,
       "invalid Item citation"},
      {"file citation said", [] { auto c = Cite(); c.Said = ItemTouch{"u", "", "2024-01-02T03:04:05Z"}; return c; },
       nullptr, "invalid Item citation"},
      {"chat said without time", [] { auto c = ChatCite(); c.Said->At.clear(); return c; }, nullptr,
       "invalid Item citation"},
      {"chat without source locator", [] { auto c = ChatCite(); c.SourceLocator.clear(); return c; }, nullptr,
       "invalid Item citation"},
      {"chat with table excerpt", [] { auto c = ChatCite(); c.Excerpt = WithTable(Table({"A"}, {1}, 1)); return c; },
       nullptr, "invalid Item citation"},
      {"note 401 bytes", [] { auto c = Cite(); c.Note = std::string(401, 'n'); return c; }, nullptr,
       "invalid Item citation"},
      {"blank source text", [] { auto c = Cite(); c.SourceText = " "; return c; }, nullptr, "invalid Item citation"},
      {"other source kind", nullptr, [] { auto r = Ref(); r.Source.Kind = "note"; return r; }, "invalid Item reference"},
      {"reference to chat", nullptr, [] { return Ref(ChatSource()); }, "ok"},
      {"text place with table", [] { auto c = Cite(); c.TextExcerpt = WithTable(Table({"A"}, {1}, 1)); return c; },
       nullptr, "invalid Item citation"},
  };
  for (const Case& c : cases) {
    std::vector<ItemCitation> cites;
    std::vector<ItemReference> refs;
    if (c.cite) cites.push_back(c.cite());
    if (c.ref) refs.push_back(c.ref());
    EXPECT_EQ(Outcome(validateItemCitations(cites, refs)), c.want) << c.name;
  }
}

TEST(ItemCitationsTest, ReferencesAreCheckedFirst) {
  ItemCitation badCite = Cite();
  badCite.Text.clear();
  ItemReference badRef = Ref();
  badRef.Text.clear();
  EXPECT_EQ(Outcome(validateItemCitations({badCite}, {badRef})), "invalid Item reference");
}

TEST(ItemCitationsTest, Excerpts) {
  std::string four120;
  for (int i = 0; i < 120; ++i) four120 += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(excerptLine(four120, 120, true));
  EXPECT_FALSE(excerptLine(four120 + "x", 120, true));
  EXPECT_FALSE(excerptLine("a\tb", 120, false));
  EXPECT_FALSE(excerptLine("a\nb", 120, false));
  EXPECT_FALSE(excerptLine(" ", 120, true));

  auto lines = [](std::vector<std::string> before) {
    CitationExcerpt e;
    e.Before = std::move(before);
    return std::optional<CitationExcerpt>(e);
  };
  EXPECT_TRUE(validCitationExcerpt(std::nullopt));
  EXPECT_TRUE(validCitationExcerpt(lines({"one", "two"})));
  EXPECT_FALSE(validCitationExcerpt(lines({"one", "two", "three"})));
  EXPECT_FALSE(validCitationExcerpt(lines({" "})));

  EXPECT_TRUE(validCitationExcerpt(WithTable(Table({"A", "AA"}, {3, 7}, 7))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A", "AA"}, {7, 3}, 7))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A", "AA"}, {3, 7}, 0))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"a"}, {1}, 1))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A1"}, {1}, 1))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"AAAA"}, {1}, 1))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A", "B", "C", "D", "E", "F", "G"}, {1}, 1))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1))));
  EXPECT_FALSE(validCitationExcerpt(WithTable(Table({"A"}, {0}, 0))));
  auto t = WithTable(Table({"A"}, {1}, 1));
  t->MoreAfter = true;
  EXPECT_TRUE(validCitationExcerpt(t));
  t->MoreBefore = true;
  EXPECT_FALSE(validCitationExcerpt(t));
  t = WithTable(Table({"A"}, {1}, 1));
  t->Lead = "x";
  EXPECT_FALSE(validCitationExcerpt(t));
  t = WithTable(Table({"A"}, {1}, 1));
  t->Table->Rows[0].Cells[0] = std::string(41, 'c');
  EXPECT_FALSE(validCitationExcerpt(t));
  t->Table->Rows[0].Cells.push_back("");
  EXPECT_FALSE(validCitationExcerpt(t));
}

}  // namespace itemcitations_test
}  // namespace quillomar::portable
