// Query summaries: a small, bounded picture of one database query a piece of work rested on (the query text, the
// first columns and rows, the counts), kept instead of the result itself, and `QuerySummaries`, the bounded list that
// takes each execution once and counts what does not fit.
//
// Bounds of a built summary: 8192 bytes of query text, 100 columns, 20 rows, cells and column names of at most 200
// characters, and at most 16384 bytes of row JSON beyond the first row. A list: 100 summaries and 1 MiB of JSON.
//
// The query locator of a "datasource" source reference is the compact JSON
//   {"datasourceRevision":"...","executionId":"...","observedAt":"..."}
// Pure functions; a QuerySummaries value belongs to the one caller that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/PortableContractLib/model/appsources.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

struct QueryColumn {
  std::string Name;
  std::string Type;
};
constexpr auto FieldsOf(RecordTag<QueryColumn>) {
  return FieldTable{Field("name", &QueryColumn::Name), FieldOmitEmpty("type", &QueryColumn::Type)};
}

struct QuerySummary {
  std::string ExecutionID;
  std::string Query;
  bool QueryClipped = false;
  std::vector<QueryColumn> Columns;
  int64_t ColumnCount = 0;
  int64_t RowCount = 0;
  std::vector<std::vector<json::Value>> Rows;
  bool RowsCut = false;
};
constexpr auto FieldsOf(RecordTag<QuerySummary>) {
  return FieldTable{Field("executionId", &QuerySummary::ExecutionID),
                    Field("query", &QuerySummary::Query),
                    FieldOmitEmpty("queryClipped", &QuerySummary::QueryClipped),
                    Field("columns", &QuerySummary::Columns),
                    Field("columnCount", &QuerySummary::ColumnCount),
                    Field("rowCount", &QuerySummary::RowCount),
                    Field("rows", &QuerySummary::Rows),
                    FieldOmitEmpty("rowsCut", &QuerySummary::RowsCut)};
}

inline constexpr size_t kMaxQuerySummaries = 100;
inline constexpr size_t kMaxQuerySummariesBytes = 1048576;
inline constexpr size_t kMaxQueryTextBytes = 8192;
inline constexpr size_t kMaxQueryColumns = 100;
inline constexpr size_t kMaxQueryRows = 20;
inline constexpr size_t kMaxQueryRowBytes = 16384;
inline constexpr size_t kMaxQueryCellChars = 200;

// One value of a query result as the database driver hands it over: absent, a yes/no value, an integer or floating
// point number of the driver's width, text, or any JSON value (a number there is held as its exact decimal text).
using QueryCell = std::variant<std::monostate, bool, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string,
                               json::Value>;
using QueryRow = std::map<std::string, QueryCell>;

std::string QueryLocator(std::string_view executionID, std::string_view datasourceRevision,
                         std::string_view observedAt);
// The trimmed "executionId" of a "datasource" reference's locator; empty for other kinds or an unreadable locator.
std::string QueryExecutionID(const AppSourceRef& ref);

// Never fails: what does not fit is cut or left out. Cells keep their type where JSON holds them exactly; an integer
// or decimal a double would round, and every other value, becomes text. A non-finite floating point cell becomes
// the text "NaN", "+Inf" or "-Inf": JSON has no such number, and refusing the row would silently drop it and every
// row after it.
QuerySummary NewQuerySummary(std::string_view executionID, std::string_view query,
                             const std::vector<QueryColumn>& columns, int64_t rowCount, const std::vector<QueryRow>& rows);

class QuerySummaries {
 public:
  // 1 to 99 is the cap itself; anything else means 100.
  int Limit = 0;

  // True when kept. An execution seen before changes nothing; one that does not fit is counted as omitted and is
  // not taken later either.
  bool Add(const QuerySummary& summary);
  void AddAll(const std::vector<QuerySummary>& summaries, int64_t omitted);

  const std::vector<QuerySummary>& List() const { return kept_; }
  int64_t Omitted() const { return omitted_; }

 private:
  std::vector<QuerySummary> kept_;
  std::unordered_set<std::string> seen_;
  size_t bytes_ = 0;
  int64_t omitted_ = 0;
};

// "query summaries exceed limit", "invalid query summary", "invalid query summary row".
Status ValidateQuerySummaries(const std::vector<QuerySummary>& summaries, int64_t omitted);

QUILLOMAR_PORTABLE_RECORD_EXTERN(QueryColumn)
QUILLOMAR_PORTABLE_RECORD_EXTERN(QuerySummary)

}  // namespace quillomar::portable
