// Citations and references of a saved Item: where the statements of a file a Delivery Chat saved come from. A
// citation quotes a source (a file, a draft, a submitted Delivery, outside content or a chat message); a reference
// points at a source without quoting it (a database query included). Both may carry excerpts of the source and of
// the saved file to show beside them.
//
// Excerpt lines are single lines of at most 120 characters (40 in a table cell), each character at most 4 bytes. A
// table excerpt holds 1 to 6 columns named A to ZZZ and 1 to 9 rows with strictly rising row numbers, one of them
// cited; it replaces the line members. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appsources.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

// Who did something, and when.
struct ItemTouch {
  std::string By;
  std::string Name;
  std::string At;
};
constexpr auto FieldsOf(RecordTag<ItemTouch>) {
  return FieldTable{Field("by", &ItemTouch::By), FieldOmitEmpty("name", &ItemTouch::Name), Field("at", &ItemTouch::At)};
}

struct CitationExcerptRow {
  int64_t Row = 0;
  std::vector<std::string> Cells;
  bool Cited = false;
};
constexpr auto FieldsOf(RecordTag<CitationExcerptRow>) {
  return FieldTable{Field("row", &CitationExcerptRow::Row), Field("cells", &CitationExcerptRow::Cells),
                    FieldOmitEmpty("cited", &CitationExcerptRow::Cited)};
}

struct CitationExcerptTable {
  std::vector<std::string> Columns;
  std::vector<CitationExcerptRow> Rows;
  bool MoreColumns = false;
};
constexpr auto FieldsOf(RecordTag<CitationExcerptTable>) {
  return FieldTable{Field("columns", &CitationExcerptTable::Columns), Field("rows", &CitationExcerptTable::Rows),
                    FieldOmitEmpty("moreColumns", &CitationExcerptTable::MoreColumns)};
}

struct CitationExcerpt {
  std::string TableHeader;
  std::vector<std::string> Before;
  std::string Lead;
  std::string Tail;
  std::vector<std::string> After;
  bool MoreBefore = false;
  bool MoreAfter = false;
  std::optional<CitationExcerptTable> Table;
};
constexpr auto FieldsOf(RecordTag<CitationExcerpt>) {
  return FieldTable{FieldOmitEmpty("tableHeader", &CitationExcerpt::TableHeader),
                    FieldOmitEmpty("before", &CitationExcerpt::Before),
                    FieldOmitEmpty("lead", &CitationExcerpt::Lead),
                    FieldOmitEmpty("tail", &CitationExcerpt::Tail),
                    FieldOmitEmpty("after", &CitationExcerpt::After),
                    FieldOmitEmpty("moreBefore", &CitationExcerpt::MoreBefore),
                    FieldOmitEmpty("moreAfter", &CitationExcerpt::MoreAfter),
                    FieldOmitEmpty("table", &CitationExcerpt::Table)};
}

struct ItemCitation {
  std::string Text;
  std::string Context;
  std::string Locator;
  AppSourceRef Source;
  std::string SourceText;
  std::string SourceLocator;
  std::string Note;
  std::optional<ItemTouch> Said;
  std::optional<CitationExcerpt> Excerpt;
  std::string TextHeading;
  std::optional<CitationExcerpt> TextExcerpt;
};
constexpr auto FieldsOf(RecordTag<ItemCitation>) {
  return FieldTable{Field("text", &ItemCitation::Text),
                    FieldOmitEmpty("context", &ItemCitation::Context),
                    FieldOmitEmpty("locator", &ItemCitation::Locator),
                    Field("source", &ItemCitation::Source),
                    Field("sourceText", &ItemCitation::SourceText),
                    FieldOmitEmpty("sourceLocator", &ItemCitation::SourceLocator),
                    FieldOmitEmpty("note", &ItemCitation::Note),
                    FieldOmitEmpty("said", &ItemCitation::Said),
                    FieldOmitEmpty("excerpt", &ItemCitation::Excerpt),
                    FieldOmitEmpty("textHeading", &ItemCitation::TextHeading),
                    FieldOmitEmpty("textExcerpt", &ItemCitation::TextExcerpt)};
}

struct ItemReference {
  std::string Text;
  std::string Context;
  std::string Locator;
  AppSourceRef Source;
  std::string SourceLocator;
  std::string SourceAnchor;
  std::optional<CitationExcerpt> Excerpt;
  std::string Note;
  std::string TextHeading;
  std::optional<CitationExcerpt> TextExcerpt;
};
constexpr auto FieldsOf(RecordTag<ItemReference>) {
  return FieldTable{Field("text", &ItemReference::Text),
                    FieldOmitEmpty("context", &ItemReference::Context),
                    FieldOmitEmpty("locator", &ItemReference::Locator),
                    Field("source", &ItemReference::Source),
                    FieldOmitEmpty("sourceLocator", &ItemReference::SourceLocator),
                    FieldOmitEmpty("sourceAnchor", &ItemReference::SourceAnchor),
                    FieldOmitEmpty("excerpt", &ItemReference::Excerpt),
                    Field("note", &ItemReference::Note),
                    FieldOmitEmpty("textHeading", &ItemReference::TextHeading),
                    FieldOmitEmpty("textExcerpt", &ItemReference::TextExcerpt)};
}

inline constexpr size_t kMaxItemCitations = 100;

// A single line (no newline, no tab) of at most maxChars characters and 4 x maxChars bytes, not blank when required.
bool excerptLine(std::string_view text, size_t maxChars, bool required);
bool validCitationExcerpt(const std::optional<CitationExcerpt>& excerpt);
// A heading line and an excerpt of the saved file, which is never a table.
bool validTextPlace(std::string_view heading, const std::optional<CitationExcerpt>& excerpt);
// Together at most 100 ("Item citations exceed limit"); the references first ("invalid Item reference"), then the
// citations ("invalid Item citation").
Status validateItemCitations(const std::vector<ItemCitation>& citations, const std::vector<ItemReference>& references);

QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemTouch)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CitationExcerptRow)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CitationExcerptTable)
QUILLOMAR_PORTABLE_RECORD_EXTERN(CitationExcerpt)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemCitation)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemReference)

}  // namespace quillomar::portable
