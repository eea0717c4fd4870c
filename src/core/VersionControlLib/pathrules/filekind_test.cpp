#include "core/VersionControlLib/pathrules/filekind.h"

#include <string>

#include <gtest/gtest.h>

namespace quillomar::pathrules {
namespace filekind_test {

TEST(FileKindTest, ClassificationsByExtension) {
  struct Case {
    std::string path;
    std::string type;
    std::string kind;
    bool binary;
  };
  const Case cases[] = {
      {"Report.DOCX", "Word", "file", true},
      {"old/letter.doc", "Word", "file", true},
      {"archive.tar.gz", "File", "file", true},
      {"dir.old/readme", "File", "file", true},  // the dot lies in a directory name
      {"dir.old\\readme", "File", "file", true},
      {"notes.MD", "Text", "file", false},
      {"a/b.txt", "Text", "file", false},
      {"data.tsv", "File", "file", true},
      {"Makefile", "File", "file", true},
      {"table.CSV", "CSV", "csv", false},
      {"paper.pdf", "PDF", "pdf", true},
      {"book.xls", "Excel", "excel", true},
      {"Book.XLSX", "Excel", "excel", true},
      {"deck.ppt", "PowerPoint", "file", true},
      {"deck.pptx", "PowerPoint", "file", true},
      {".md", "Text", "file", false},  // a name that is all extension
      {"trailing.", "File", "file", true},
      {"", "File", "file", true},
      {"x.markdown", "File", "file", true},
      {"x.mdx", "File", "file", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileType(c.path), c.type) << c.path;
    EXPECT_EQ(FileKind(c.path), c.kind) << c.path;
    EXPECT_EQ(IsBinaryFile(c.path), c.binary) << c.path;
  }
}

TEST(FileKindTest, ExactlyFifteenTextExtensions) {
  for (const char* ext : {".css", ".csv", ".go", ".html", ".js", ".json", ".md", ".py", ".sql", ".ts", ".tsx",
                          ".txt", ".xml", ".yaml", ".yml"}) {
    EXPECT_FALSE(IsBinaryFile(std::string("src/file") + ext)) << ext;
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_FALSE(IsBinaryFile("FILE" + upper)) << upper;
  }
  for (const char* ext : {".htm", ".jsx", ".c", ".h", ".rs", ".sh", ".toml", ".ini", ".log", ".svg", ".yamll"}) {
    EXPECT_TRUE(IsBinaryFile(std::string("file") + ext)) << ext;
  }
}

TEST(FileKindTest, ExtensionIsUnicodeLowerCased) {
  EXPECT_EQ(Extension("notes.MD"), ".md");
  EXPECT_EQ(Extension("a.b/c"), "");
  EXPECT_EQ(Extension("x.\xC3\x89T\xC3\x89"), ".\xC3\xA9t\xC3\xA9");  // .ÉTÉ -> .été
  EXPECT_EQ(Extension("archive.tar.GZ"), ".gz");
}

}  // namespace filekind_test
}  // namespace quillomar::pathrules
