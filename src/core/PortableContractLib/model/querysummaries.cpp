#include "core/PortableContractLib/model/querysummaries.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/PortableContractLib/jsonschema/decimal.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace querysummaries_impl {

// At most 200 characters whole; a longer text becomes its first 199 characters and "…".
std::string ClipCellText(std::string_view text) {
  size_t pos = 0;
  size_t count = 0;
  size_t cut = 0;
  while (pos < text.size()) {
    if (count == kMaxQueryCellChars - 1) cut = pos;
    if (count == kMaxQueryCellChars) return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
    pos += DecodeRune(text.substr(pos)).size;
    ++count;
  }
  return std::string(text);
}

// A number whose decimal text T a double holds exactly (T equals the double's shortest form in value) stays a
// number with T as its text; otherwise the cell is T as text, so no digit is lost.
json::Value ExactNumber(const std::string& text) {
  auto d = json::ParseDouble(text);
  if (d && json::IsNumberText(text)) {
    auto written = jsonschema::ParseDecimal(text);
    auto shortest = jsonschema::DecimalFromDouble(*d);
    if (written && shortest && *written == *shortest) {
      if (auto number = json::Value::Number(text)) return *number;
    }
  }
  return json::Value::String(ClipCellText(text));
}

json::Value FloatCell(double v, bool narrow) {
  if (std::isnan(v)) return json::Value::String("NaN");
  if (std::isinf(v)) return json::Value::String(v > 0 ? "+Inf" : "-Inf");
  std::string text;
  if (narrow) {
    json::AppendFloat(text, static_cast<float>(v));
  } else {
    json::AppendDouble(text, v);
  }
  auto number = json::Value::Number(text);
  return number ? *number : json::Value::String(text);
}

json::Value JSONCell(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
    case json::Value::Kind::kBool:
      return v;
    case json::Value::Kind::kString:
      return json::Value::String(ClipCellText(v.Text()));
    case json::Value::Kind::kNumber:
      return ExactNumber(v.Text());
    default: {
      auto text = EncodeCanonical(v);
      return json::Value::String(ClipCellText(text ? *text : std::string(v.KindName())));
    }
  }
}

json::Value QueryValue(const QueryCell& cell) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return json::Value();
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::Value::Bool(v);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return json::Value::Int(v);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          return json::Value::Uint(v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return ExactNumber(std::to_string(v));
        } else if constexpr (std::is_same_v<T, float>) {
          return FloatCell(v, true);
        } else if constexpr (std::is_same_v<T, double>) {
          return FloatCell(v, false);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::Value::String(ClipCellText(v));
        } else {
          return JSONCell(v);
        }
      },
      cell);
}

}  // namespace querysummaries_impl

std::string QueryLocator(std::string_view executionID, std::string_view datasourceRevision,
                         std::string_view observedAt) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Key("datasourceRevision");
  w.String(datasourceRevision);
  w.Key("executionId");
  w.String(executionID);
  w.Key("observedAt");
  w.String(observedAt);
  w.EndObject();
  (void)w.Finish();  // texts only: nothing can fail
  return out;
}

std::string QueryExecutionID(const AppSourceRef& ref) {
  if (ref.Kind != "datasource" || ref.Locator.empty()) return "";
  auto value = json::Parse(ref.Locator);
  if (!value || !value->IsObject()) return "";
  const json::Value* id = value->Find("executionId");
  if (id == nullptr || id->IsNull()) return "";
  if (!id->IsString()) return "";
  return std::string(TrimSpace(id->Text()));
}

QuerySummary NewQuerySummary(std::string_view executionID, std::string_view query,
                             const std::vector<QueryColumn>& columns, int64_t rowCount, const std::vector<QueryRow>& rows) {
  using namespace querysummaries_impl;
  QuerySummary s;
  s.ExecutionID = std::string(executionID);
  s.ColumnCount = static_cast<int64_t>(columns.size());
  s.RowCount = std::max(rowCount, static_cast<int64_t>(rows.size()));
  if (query.size() <= kMaxQueryTextBytes) {
    s.Query = std::string(query);
  } else {
    size_t cut = kMaxQueryTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0) == 0x80) --cut;
    s.Query = std::string(query.substr(0, cut));
    s.QueryClipped = true;
  }
  for (size_t i = 0; i < columns.size() && i < kMaxQueryColumns; ++i) {
    s.Columns.push_back({ClipCellText(columns[i].Name), ClipCellText(columns[i].Type)});
  }
  size_t total = 0;
  for (const QueryRow& given : rows) {
    if (s.Rows.size() >= kMaxQueryRows) break;
    std::vector<json::Value> row;
    row.reserve(s.Columns.size());
    for (const QueryColumn& column : s.Columns) {
      auto it = given.find(column.Name);
      row.push_back(it == given.end() ? json::Value() : QueryValue(it->second));
    }
    auto text = EncodeCanonical(row);
    if (!text) break;
    if (!s.Rows.empty()) {
      total += text->size();
      if (total > kMaxQueryRowBytes) break;
    }
    s.Rows.push_back(std::move(row));
  }
  s.RowsCut = static_cast<int64_t>(s.Rows.size()) < s.RowCount;
  return s;
}

bool QuerySummaries::Add(const QuerySummary& summary) {
  if (!seen_.insert(summary.ExecutionID).second) return false;
  size_t cap = Limit >= 1 && Limit < static_cast<int>(kMaxQuerySummaries) ? static_cast<size_t>(Limit)
                                                                          : kMaxQuerySummaries;
  auto text = EncodeCanonical(summary);
  if (!text || kept_.size() >= cap || bytes_ + text->size() > kMaxQuerySummariesBytes) {
    ++omitted_;
    return false;
  }
  bytes_ += text->size();
  kept_.push_back(summary);
  return true;
}

void QuerySummaries::AddAll(const std::vector<QuerySummary>& summaries, int64_t omitted) {
  for (const QuerySummary& s : summaries) Add(s);
  omitted_ += omitted;
}

Status ValidateQuerySummaries(const std::vector<QuerySummary>& summaries, int64_t omitted) {
  if (summaries.size() > kMaxQuerySummaries || omitted < 0) return Fail(Error("query summaries exceed limit"));
  std::unordered_set<std::string_view> seen;
  for (const QuerySummary& s : summaries) {
    const auto rows = static_cast<int64_t>(s.Rows.size());
    bool ok = ValidText(s.ExecutionID, 4096, true) && seen.insert(s.ExecutionID).second &&
              s.Query.size() <= kMaxQueryTextBytes && ValidUTF8(s.Query) && s.Columns.size() <= kMaxQueryColumns &&
              s.ColumnCount >= static_cast<int64_t>(s.Columns.size()) && s.Rows.size() <= kMaxQueryRows &&
              s.RowCount >= rows && s.RowsCut == (rows < s.RowCount);
    if (!ok) return Fail(Error("invalid query summary"));
    for (const auto& row : s.Rows) {
      if (row.size() != s.Columns.size()) return Fail(Error("invalid query summary row"));
    }
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(QueryColumn)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(QuerySummary)

}  // namespace quillomar::portable
