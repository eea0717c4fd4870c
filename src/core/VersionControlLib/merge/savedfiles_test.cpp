#include "core/VersionControlLib/merge/savedfiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/sha256.h"
#include "core/VersionControlLib/merge/merge_testing.h"

namespace quillomar::merge {
namespace savedfiles_test {

namespace fs = std::filesystem;

// One saved commit, recorded both as rows of the repository database (c1) and as commit
// and tree objects (canonicalCommit): Docs/Report.txt, an empty file, the folder Docs and a file whose tree entry
// records another size than its manifest.
class SavedFiles : public testing::DovezaFixture {
 protected:
  void SetUp() override {
    DovezaFixture::SetUp();
    reportManifest = Store(report);
    emptyManifest = Store("");
    exec("INSERT INTO commits (id, mode, kind, created_at, restorable) VALUES (?, 'controlled', 'user_commit', "
         "'now', 1)",
         c1);
    const char* insertRow =
        "INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, content_hash, "
        "manifest_hash, is_deleted, is_binary, entry_type, metadata_json) VALUES (?, ?, ?, ?, 'text', ?, ?, ?, 0, "
        "0, ?, '{}')";
    exec(insertRow, "v1", c1, "Docs/Report.txt", "docs/report.txt", static_cast<int64_t>(report.size()),
         Sha256Hex(report), reportManifest, "file");
    exec(insertRow, "v2", c1, "empty.txt", "empty.txt", int64_t{0}, Sha256Hex(""), emptyManifest, "file");
    exec(insertRow, "v3", c1, "Docs", "docs", int64_t{0}, "", "", "directory");

    std::vector<filetree::PortableFileEntry> entries = {
        Entry("Docs", "", "", true), Entry("Docs/Report.txt", report, reportManifest),
        Entry("empty.txt", "", emptyManifest)};
    auto wrongSize = Entry("Wrong.txt", report, reportManifest);
    wrongSize.SizeBytes += 1;
    entries.push_back(wrongSize);
    canonicalCommit = objects::ObjectIdOfCheckedText(Commit(entries));
  }

  // The row key a saved commit has: 64 lower-case hexadecimal digits.
  const std::string c1 = objects::ObjectId(Sha256Digest{0xc1}).Hex();
  const std::string report = "first line\nsecond line\n";
  std::string reportManifest;
  std::string emptyManifest;
  objects::ObjectId canonicalCommit;
};

TEST_F(SavedFiles, ReadFileAtCommitHonoursTheMaximum) {
  const auto size = static_cast<int64_t>(report.size());
  struct Case {
    const char* name;
    int64_t maximum;
    std::string content;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"maximum equal to the size", size, report, false},
      {"one byte smaller truncates", size - 1, report.substr(0, report.size() - 1), true},
      {"one byte", 1, "f", true},
      {"largest maximum reads the whole file", std::numeric_limits<int64_t>::max(), report, false},
  };
  for (const auto& c : cases) {
    auto got = ReadFileAtCommit(bg, *repo, c1, "docs/REPORT.txt", c.maximum);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Content, c.content) << c.name;
    EXPECT_EQ(got->Truncated, c.truncated) << c.name;
  }
  auto empty = ReadFileAtCommit(bg, *repo, c1, "empty.txt", 10);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Content, "");
  EXPECT_FALSE(empty->Truncated);
}

TEST_F(SavedFiles, ReadFileAtCommitRefusals) {
  std::string upper = c1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string commit;
    const char* path;
    int64_t maximum;
    std::string message;
  };
  const std::vector<Case> cases = {
      {c1, "Docs/Report.txt", 0, "maximum bytes must be positive"},
      {c1, "Docs/Report.txt", -5, "maximum bytes must be positive"},
      {c1, "Docs", 10, "Docs is a directory, not a saved file"},
      {c1, "none.txt", 10, "file none.txt was not present in commit " + c1},
      // Only the row key's own spelling names the commit.
      {"c1", "Docs/Report.txt", 10, "commit c1 not found"},
      {upper, "Docs/Report.txt", 10, "commit " + upper + " not found"},
  };
  for (const auto& c : cases) {
    auto got = ReadFileAtCommit(bg, *repo, c.commit, c.path, c.maximum);
    ASSERT_FALSE(got) << c.commit << " " << c.path;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Another mode is refused before the commit's text is looked at.
  repository::Repository adapted = *repo;
  adapted.config.Mode = "adapted";
  auto refused = ReadFileAtCommit(bg, adapted, "c1", "Docs/Report.txt", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "repository mode \"adapted\" is not controlled");
}

TEST_F(SavedFiles, ExportsAreNamedAfterTheSavedFileAndReplaceEarlierOnes) {
  const std::string dest = dir.Path("out/nested");
  auto first = ExportFileVersion(bg, *repo, dest, c1, "docs/report.txt");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, dest + "/Report.txt");
  EXPECT_EQ(dir.ReadText("out/nested/Report.txt"), report);

  dir.WriteText("out/nested/Report.txt", "stale");
  auto again = ExportCanonicalFile(bg, *repo, dest, canonicalCommit, "DOCS/report.txt");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, dest + "/Report.txt");
  EXPECT_EQ(dir.ReadText("out/nested/Report.txt"), report);
  EXPECT_EQ(Listing("out/nested"), (std::vector<std::string>{"Report.txt"})) << "no temporary or backup file";

  auto empty = ExportCanonicalFile(bg, *repo, dest, canonicalCommit, "empty.txt");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(dir.ReadText("out/nested/empty.txt"), "");
}

TEST_F(SavedFiles, ExportNamesThatNameNoFileBecomeFile) {
  auto chunks = repo->manifestChunks(bg, reportManifest);
  ASSERT_TRUE(chunks);
  for (const std::string path : {"a/..", "a/.", "a/ ", "\\"}) {
    filetree::FileVersion v;
    v.Path = path;
    v.SizeBytes = static_cast<int64_t>(report.size());
    auto got = exportFileChunks(bg, *repo, dir.Path("names"), *chunks, v);
    ASSERT_TRUE(got) << path << ": " << got.error().Message();
    EXPECT_EQ(*got, dir.Path("names") + "/file") << path;
  }
}

TEST_F(SavedFiles, ExportCanonicalFileRefusals) {
  const objects::ObjectId adapted =
      objects::ObjectIdOfCheckedText(Commit({Entry("a.txt", report, reportManifest)}, "files", "adapted", true));
  const objects::ObjectId unrestorable =
      objects::ObjectIdOfCheckedText(Commit({Entry("a.txt", report, reportManifest)}, "files", "controlled", false));
  struct Case {
    objects::ObjectId commit;
    const char* path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {canonicalCommit, "Wrong.txt", "captured manifest size does not match file"},
      {canonicalCommit, "Docs", "file is not in this save"},
      {canonicalCommit, "missing.txt", "file is not in this save"},
      {adapted, "a.txt", "this saved file can't be restored"},
      {unrestorable, "a.txt", "this saved file can't be restored"},
  };
  for (const auto& c : cases) {
    auto got = ExportCanonicalFile(bg, *repo, dir.Path("refused"), c.commit, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.message) << c.path;
  }
  EXPECT_TRUE(Listing("refused").empty()) << "a refused export writes nothing";
}

TEST_F(SavedFiles, FileContentAtOfASharedCommit) {
  const auto ws = references::MutationWorkspace(*repo);
  const auto size = static_cast<int64_t>(report.size());
  auto read = FileContentAt(bg, ws, canonicalCommit, "docs/report.TXT", size);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->Found);
  EXPECT_FALSE(read->TooLarge);
  EXPECT_EQ(read->SizeBytes, size);
  ASSERT_TRUE(read->Content.has_value());
  EXPECT_EQ(*read->Content, report);

  for (int64_t maximum : {size - 1, int64_t{0}}) {
    auto big = FileContentAt(bg, ws, canonicalCommit, "Docs/Report.txt", maximum);
    ASSERT_TRUE(big) << big.error().Message();
    EXPECT_TRUE(big->Found);
    EXPECT_TRUE(big->TooLarge);
    EXPECT_EQ(big->SizeBytes, size);
    EXPECT_FALSE(big->Content.has_value());
  }
  for (const char* absent : {"Docs", "missing.txt"}) {
    auto got = FileContentAt(bg, ws, canonicalCommit, absent, 100);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->Found) << absent;
    EXPECT_FALSE(got->Content.has_value());
  }
  auto wrong = FileContentAt(bg, ws, canonicalCommit, "Wrong.txt", 100);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "file manifest size does not match file");

  const objects::ObjectId other =
      objects::ObjectIdOfCheckedText(Commit({Entry("a.txt", report, reportManifest)}, "appdata", "controlled", true));
  auto invalid = FileContentAt(bg, ws, other, "a.txt", 100);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid file commit");
}

TEST_F(SavedFiles, SharedCommitReadsTheRecord) {
  auto got = SharedCommit(bg, *repo, canonicalCommit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Mode, "controlled");
  EXPECT_TRUE(got->Restorable);
}

}  // namespace savedfiles_test
}  // namespace quillomar::merge
