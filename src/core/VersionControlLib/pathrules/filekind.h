// What a Doveza file is, judged by its extension: the file type shown to people, the kind that picks a viewer, and
// whether the content counts as binary.
//
// The extension is the suffix of the path from the last "." after the last "/" or "\", dot included, lower-cased
// (Unicode lower case); a final element without a "." has none. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillomar::pathrules {

// The lower-cased extension of a path: ".md" for "notes.MD", ".gz" for "archive.tar.gz", "" for "dir.old/readme".
std::string Extension(std::string_view path);

// "Text" (.md, .txt), "CSV", "Word" (.doc, .docx), "PowerPoint" (.ppt, .pptx), "Excel" (.xls, .xlsx), "PDF", or
// "File" for any other extension and none.
std::string_view FileType(std::string_view path);
// "csv", "pdf", "excel" (.xls, .xlsx), or "file" for any other extension and none.
std::string_view FileKind(std::string_view path);
// False exactly for the text extensions .css .csv .go .html .js .json .md .py .sql .ts .tsx .txt .xml .yaml .yml;
// true for every other extension and for a path without one.
bool IsBinaryFile(std::string_view path);

}  // namespace quillomar::pathrules
