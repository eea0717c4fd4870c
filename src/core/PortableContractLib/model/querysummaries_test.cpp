#include "core/PortableContractLib/model/querysummaries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace querysummaries_test {

using testing::Outcome;

// The JSON of one cell as the summary keeps it.
std::string Cell(QueryCell cell) {
  QueryRow row;
  row["c"] = std::move(cell);
  QuerySummary s = NewQuerySummary("e", "select", {{"c", ""}}, 1, {row});
  if (s.Rows.size() != 1) return "<no row>";
  auto text = EncodeCanonical(s.Rows[0][0]);
  return text ? *text : "<unencodable>";
}

json::Value Num(std::string_view text) { return *json::Value::Number(text); }

TEST(QuerySummaryTest, CellRule) {
  EXPECT_EQ(Cell(int64_t{9007199254740993}), "\"9007199254740993\"");
  EXPECT_EQ(Cell(int64_t{9007199254740992}), "9007199254740992");
  EXPECT_EQ(Cell(uint64_t{18446744073709551615u}), "\"18446744073709551615\"");
  EXPECT_EQ(Cell(Num("0.1")), "0.1");
  EXPECT_EQ(Cell(Num("1.50")), "1.50");
  EXPECT_EQ(Cell(Num("1.234567890123456789012345")), "\"1.234567890123456789012345\"");
  EXPECT_EQ(Cell(Num("9007199254740993")), "\"9007199254740993\"");
  EXPECT_EQ(Cell(Num("1e400")), "\"1e400\"");
  EXPECT_EQ(Cell(int32_t{-7}), "-7");
  EXPECT_EQ(Cell(0.1f), "0.1");
  EXPECT_EQ(Cell(2.5), "2.5");
  EXPECT_EQ(Cell(true), "true");
  EXPECT_EQ(Cell(std::monostate{}), "null");
  EXPECT_EQ(Cell(std::string("x")), "\"x\"");
  EXPECT_EQ(Cell(json::Value::Array({json::Value::Int(1)})), "\"[1]\"");
  EXPECT_EQ(Cell(std::numeric_limits<double>::quiet_NaN()), "\"NaN\"");
  EXPECT_EQ(Cell(-std::numeric_limits<double>::infinity()), "\"-Inf\"");

  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";  // 200 two-byte characters
  EXPECT_EQ(Cell(e200), "\"" + e200 + "\"");
  std::string cut = Cell(std::string(201, 'x'));
  EXPECT_EQ(cut, "\"" + std::string(199, 'x') + "\xE2\x80\xA6\"");
}

TEST(QuerySummaryTest, NaNCellKeepsTheRows) {
  std::vector<QueryRow> rows(3);
  for (auto& r : rows) r["v"] = std::numeric_limits<double>::quiet_NaN();
  QuerySummary s = NewQuerySummary("e", "q", {{"v", "REAL"}}, 3, rows);
  EXPECT_EQ(s.Rows.size(), 3u);
  EXPECT_FALSE(s.RowsCut);
  EXPECT_EQ(Outcome(ValidateQuerySummaries({s}, 0)), "ok");
}

TEST(QuerySummaryTest, Bounds) {
  std::string query(8191, 'q');
  query += "\xC3\xA9";  // straddles byte 8192
  QuerySummary s = NewQuerySummary("e", query, {}, 0, {});
  EXPECT_EQ(s.Query, std::string(8191, 'q'));
  EXPECT_TRUE(s.QueryClipped);
  EXPECT_FALSE(NewQuerySummary("e", std::string(8192, 'q'), {}, 0, {}).QueryClipped);

  std::vector<QueryColumn> columns;
  QueryRow row;
  for (int i = 0; i < 150; ++i) {
    columns.push_back({"c" + std::to_string(i), ""});
    row["c" + std::to_string(i)] = int32_t{i};
  }
  std::vector<QueryRow> rows(50, row);
  s = NewQuerySummary("e", "q", columns, 0, rows);
  EXPECT_EQ(s.Columns.size(), 100u);
  EXPECT_EQ(s.ColumnCount, 150);
  EXPECT_EQ(s.RowCount, 50);
  EXPECT_EQ(s.Rows.size(), 20u);
  EXPECT_TRUE(s.RowsCut);
  for (const auto& r : s.Rows) EXPECT_EQ(r.size(), 100u);
  EXPECT_EQ(Outcome(ValidateQuerySummaries({s}, 0)), "ok");
}

TEST(QuerySummaryTest, LaterRowsShareTheirByteBudget) {
  std::vector<QueryColumn> columns;
  QueryRow bigRow;
  for (int i = 0; i < 100; ++i) {
    columns.push_back({"c" + std::to_string(i), ""});
    bigRow["c" + std::to_string(i)] = std::string(300, '<');  // 199 escaped characters of 6 bytes each
  }
  QueryRow small;
  for (int i = 0; i < 3; ++i) small["c" + std::to_string(i)] = std::string(300, '<');
  std::vector<QueryRow> rows = {bigRow};
  for (int i = 0; i < 19; ++i) rows.push_back(small);
  QuerySummary s = NewQuerySummary("e", "q", columns, 0, rows);
  auto first = EncodeCanonical(s.Rows[0]);
  ASSERT_TRUE(first);
  EXPECT_GT(first->size(), 102400u);
  auto later = EncodeCanonical(s.Rows[1]);
  ASSERT_TRUE(later);
  EXPECT_EQ(s.Rows.size(), 1 + 16384 / later->size());
  EXPECT_TRUE(s.RowsCut);
}

TEST(QuerySummaryTest, Locator) {
  std::string locator = QueryLocator("exec-1", "rev", "2024-01-02T03:04:05Z");
  EXPECT_EQ(locator, R"({"datasourceRevision":"rev","executionId":"exec-1","observedAt":"2024-01-02T03:04:05Z"})");
  AppSourceRef ref;
  ref.ID = "db";
  ref.Kind = "datasource";
  ref.Locator = locator;
  EXPECT_EQ(QueryExecutionID(ref), "exec-1");
  ref.Locator = R"({"executionId":"  padded ","extra":1})";
  EXPECT_EQ(QueryExecutionID(ref), "padded");
  ref.Locator = "line 4";
  EXPECT_EQ(QueryExecutionID(ref), "");
  ref.Locator = locator;
  ref.Kind = "file";
  EXPECT_EQ(QueryExecutionID(ref), "");
}

TEST(QuerySummariesTest, AddOnceWithinCapAndBytes) {
  QuerySummaries list;
  QuerySummary a = NewQuerySummary("a", "q", {}, 0, {});
  EXPECT_TRUE(list.Add(a));
  EXPECT_FALSE(list.Add(a));
  EXPECT_EQ(list.Omitted(), 0);
  for (int i = 0; i < 100; ++i) list.Add(NewQuerySummary("x" + std::to_string(i), "q", {}, 0, {}));
  EXPECT_EQ(list.List().size(), 100u);
  EXPECT_EQ(list.Omitted(), 1);

  QuerySummaries one;
  one.Limit = 1;
  EXPECT_TRUE(one.Add(a));
  QuerySummary b = NewQuerySummary("b", "q", {}, 0, {});
  EXPECT_FALSE(one.Add(b));
  EXPECT_FALSE(one.Add(b));
  EXPECT_EQ(one.Omitted(), 1);
  one.AddAll({b, NewQuerySummary("c", "q", {}, 0, {})}, 5);
  EXPECT_EQ(one.Omitted(), 7);

  // 1 MiB of JSON: summaries of one wide row (about 20 KiB each) run out of bytes before the cap.
  std::vector<QueryColumn> wide;
  QueryRow row;
  for (int i = 0; i < 100; ++i) {
    wide.push_back({"c" + std::to_string(i), ""});
    row["c" + std::to_string(i)] = std::string(300, 'w');
  }
  QuerySummaries bytes;
  size_t total = 0;
  for (int i = 0; i < 80; ++i) {
    QuerySummary s = NewQuerySummary("w" + std::to_string(i), "q", wide, 1, {row});
    if (bytes.Add(s)) total += EncodeCanonical(s)->size();
  }
  EXPECT_GT(bytes.List().size(), 40u);
  EXPECT_LT(bytes.List().size(), 80u);
  EXPECT_LE(total, kMaxQuerySummariesBytes);
  EXPECT_EQ(bytes.Omitted(), static_cast<int64_t>(80 - bytes.List().size()));
}

TEST(QuerySummariesTest, Validate) {
  auto good = [] { return NewQuerySummary("e", "q", {{"a", ""}}, 2, {QueryRow{{"a", int32_t{1}}}}); };
  struct Case {
    const char* name;
    std::function<void(std::vector<QuerySummary>&, int64_t&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"good", [](auto&, auto&) {}, "ok"},
      {"negative omitted", [](auto&, int64_t& o) { o = -1; }, "query summaries exceed limit"},
      {"101 summaries", [](auto& l, auto&) { l.resize(101, l[0]); }, "query summaries exceed limit"},
      {"duplicate execution", [&](auto& l, auto&) { l.push_back(good()); }, "invalid query summary"},
      {"blank execution", [](auto& l, auto&) { l[0].ExecutionID = " "; }, "invalid query summary"},
      {"rowsCut false", [](auto& l, auto&) { l[0].RowsCut = false; }, "invalid query summary"},
      {"rowCount below rows", [](auto& l, auto&) { l[0].RowCount = 0; }, "invalid query summary"},
      {"columnCount below columns", [](auto& l, auto&) { l[0].ColumnCount = 0; }, "invalid query summary"},
      {"invalid UTF-8 query", [](auto& l, auto&) { l[0].Query = "\xFF"; }, "invalid query summary"},
      {"short row", [](auto& l, auto&) { l[0].Rows[0].clear(); }, "invalid query summary row"},
  };
  for (const Case& c : cases) {
    std::vector<QuerySummary> list = {good()};
    int64_t omitted = 0;
    c.edit(list, omitted);
    EXPECT_EQ(Outcome(ValidateQuerySummaries(list, omitted)), c.want) << c.name;
  }
}

}  // namespace querysummaries_test
}  // namespace quillomar::portable
