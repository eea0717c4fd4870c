#include "core/VersionControlLib/pathrules/filekind.h"

#include "core/base/unicode.h"

namespace quillomar::pathrules {

std::string Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return std::string();
  return unicode::ToLower(path.substr(dot));
}

std::string_view FileType(std::string_view path) {
  const std::string ext = Extension(path);
  if (ext == ".md" || ext == ".txt") return "Text";
  if (ext == ".csv") return "CSV";
  if (ext == ".doc" || ext == ".docx") return "Word";
  if (ext == ".ppt" || ext == ".pptx") return "PowerPoint";
  if (ext == ".xls" || ext == ".xlsx") return "Excel";
  if (ext == ".pdf") return "PDF";
  return "File";
}

std::string_view FileKind(std::string_view path) {
  const std::string ext = Extension(path);
  if (ext == ".csv") return "csv";
  if (ext == ".pdf") return "pdf";
  if (ext == ".xls" || ext == ".xlsx") return "excel";
  return "file";
}

bool IsBinaryFile(std::string_view path) {
  static constexpr std::string_view kTextExtensions[] = {
      ".css", ".csv", ".go",  ".html", ".js",  ".json", ".md",  ".py",
      ".sql", ".ts",  ".tsx", ".txt",  ".xml", ".yaml", ".yml",
  };
  const std::string ext = Extension(path);
  for (const std::string_view text : kTextExtensions) {
    if (ext == text) return false;
  }
  return true;
}

}  // namespace quillomar::pathrules
