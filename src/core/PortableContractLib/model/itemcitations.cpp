#include "core/PortableContractLib/model/itemcitations.h"

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/querysummaries.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace itemcitations_impl {

constexpr size_t kLineChars = 120;
constexpr size_t kCellChars = 40;

bool ValidColumnName(std::string_view c) {
  if (c.empty() || c.size() > 3) return false;
  for (char ch : c) {
    if (ch < 'A' || ch > 'Z') return false;
  }
  return true;
}

bool ValidLines(const std::vector<std::string>& lines) {
  if (lines.size() > 2) return false;
  for (const std::string& line : lines) {
    if (!excerptLine(line, kLineChars, true)) return false;
  }
  return true;
}

bool ValidTable(const CitationExcerptTable& t) {
  if (t.Columns.empty() || t.Columns.size() > 6 || t.Rows.empty() || t.Rows.size() > 9) return false;
  for (const std::string& c : t.Columns) {
    if (!ValidColumnName(c)) return false;
  }
  int64_t previous = 0;
  bool cited = false;
  for (const CitationExcerptRow& row : t.Rows) {
    if (row.Row <= previous || row.Cells.size() != t.Columns.size()) return false;
    previous = row.Row;
    for (const std::string& cell : row.Cells) {
      if (!excerptLine(cell, kCellChars, false)) return false;
    }
    cited = cited || row.Cited;
  }
  return cited;
}

bool HasFile(const AppSourceRef& s) { return !s.Path.empty() && !s.ContentHash.empty(); }
bool FileKind(std::string_view kind) { return kind == "file" || kind == "draft" || kind == "delivery"; }

bool ValidReference(const ItemReference& r) {
  if (!ValidText(r.Text, 1000, true) || !ValidText(r.Context, 1000, false) || !ValidText(r.Locator, 4096, false) ||
      !ValidText(r.SourceLocator, 4096, false) || !ValidText(r.SourceAnchor, 1000, false) ||
      !ValidText(r.Note, 1000, false)) {
    return false;
  }
  if (!ValidAppSourceRef(r.Source) || !validCitationExcerpt(r.Excerpt) || !validTextPlace(r.TextHeading, r.TextExcerpt)) {
    return false;
  }
  const std::string& kind = r.Source.Kind;
  if (kind == "chat" || kind == "external") return true;
  if (FileKind(kind)) return r.Source.Locator.empty() && HasFile(r.Source);
  if (kind == "datasource") return !QueryExecutionID(r.Source).empty();
  return false;
}

bool ValidCitation(const ItemCitation& c) {
  if (!ValidText(c.Text, 1000, true) || !ValidText(c.Context, 1000, false) || !ValidText(c.SourceText, 1000, true) ||
      !ValidText(c.Locator, 4096, false) || !ValidText(c.SourceLocator, 4096, false) || !ValidText(c.Note, 400, false)) {
    return false;
  }
  if (!ValidAppSourceRef(c.Source) || !c.Source.Locator.empty()) return false;
  if (!validCitationExcerpt(c.Excerpt) || !validTextPlace(c.TextHeading, c.TextExcerpt)) return false;
  const std::string& kind = c.Source.Kind;
  if (kind == "chat") {
    return !c.SourceLocator.empty() && c.Said && ValidText(c.Said->By, 4096, true) &&
           ValidText(c.Said->Name, 4096, false) && !c.Said->At.empty() && ValidTime(c.Said->At, true) &&
           (!c.Excerpt || !c.Excerpt->Table);
  }
  if (FileKind(kind)) return HasFile(c.Source) && !c.Said;
  if (kind == "external") return !c.Said;
  return false;
}

}  // namespace itemcitations_impl

bool excerptLine(std::string_view text, size_t maxChars, bool required) {
  return ValidText(text, 4 * maxChars, required) && RuneCount(text) <= maxChars &&
         text.find_first_of("\n\t") == std::string_view::npos;
}

bool validCitationExcerpt(const std::optional<CitationExcerpt>& excerpt) {
  using namespace itemcitations_impl;
  if (!excerpt) return true;
  const CitationExcerpt& e = *excerpt;
  if (!excerptLine(e.TableHeader, kLineChars, false) || !ValidLines(e.Before) || !ValidLines(e.After) ||
      !excerptLine(e.Lead, kLineChars, false) || !excerptLine(e.Tail, kLineChars, false)) {
    return false;
  }
  if (!e.Table) return true;
  if (!e.Before.empty() || !e.After.empty() || !e.Lead.empty() || !e.Tail.empty() || e.MoreBefore) return false;
  return ValidTable(*e.Table);
}

bool validTextPlace(std::string_view heading, const std::optional<CitationExcerpt>& excerpt) {
  return excerptLine(heading, itemcitations_impl::kLineChars, false) && validCitationExcerpt(excerpt) &&
         (!excerpt || !excerpt->Table);
}

Status validateItemCitations(const std::vector<ItemCitation>& citations, const std::vector<ItemReference>& references) {
  using namespace itemcitations_impl;
  if (citations.size() + references.size() > kMaxItemCitations) return Fail(Error("Item citations exceed limit"));
  for (const ItemReference& r : references) {
    if (!ValidReference(r)) return Fail(Error("invalid Item reference"));
  }
  for (const ItemCitation& c : citations) {
    if (!ValidCitation(c)) return Fail(Error("invalid Item citation"));
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemTouch)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CitationExcerptRow)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CitationExcerptTable)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(CitationExcerpt)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemCitation)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemReference)

}  // namespace quillomar::portable
