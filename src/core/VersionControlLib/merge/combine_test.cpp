#include "core/VersionControlLib/merge/combine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/merge/linemerge.h"
#include "core/VersionControlLib/merge/merge_testing.h"
#include "core/VersionControlLib/merge/savedfiles.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/sha256.h"

namespace quillomar::merge {
namespace combine_test {

class Combine : public testing::DovezaFixture {
 protected:
  // Distinct lines of one tag, `bytes` long or a little more.
  static std::string Lines(const std::string& tag, size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; i++) out += tag + " line " + std::to_string(i) + "\n";
    return out;
  }
  Result<std::string> CombineThree(const filetree::sharedFileVersion* base, const filetree::sharedFileVersion* local,
                                   const filetree::sharedFileVersion* origin) {
    const filetree::sharedFileVersion none;
    return combineSharedFiles(bg, ws(), "Notes.txt", base != nullptr, local != nullptr, origin != nullptr,
                              base ? *base : none, local ? *local : none, origin ? *origin : none);
  }
  references::SyncWorkspace ws() const { return references::MutationWorkspace(*repo); }
};

TEST_F(Combine, CombinesWithAndWithoutABase) {
  const auto base = Version("Notes.txt", "a\nb\nc\n");
  const auto local = Version("Notes.txt", "a\nB\nc\n");
  const auto origin = Version("Notes.txt", "a\nb\nC\n");
  auto merged = CombineThree(&base, &local, &origin);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(*merged, "a\nB\nC\n");

  // A folder as the base counts as no base: origin lines the local text lacks are appended.
  filetree::sharedFileVersion folder;
  folder.Path = folder.NormalizedPath = "Notes.txt";
  folder.EntryType = "directory";
  auto withoutBase = CombineThree(&folder, &local, &origin);
  ASSERT_TRUE(withoutBase) << withoutBase.error().Message();
  EXPECT_EQ(*withoutBase, "a\nB\nc\nb\nC\n");
}

TEST_F(Combine, RefusalsWrapFileCannotBeCombined) {
  const auto text = Version("Notes.txt", "a\n");
  const auto binary = Version("Notes.txt", "a\n", true);
  const auto nul = Version("Notes.txt", std::string("a\0b\n", 4));
  const auto notUtf8 = Version("Notes.txt", "caf\xe9\n");
  const auto tooLarge = Version("Notes.txt", Lines("big", kMaxCombinableBytes + 1));
  auto lying = text;  // a tree entry that claims more than the limit is refused without a read
  lying.SizeBytes = kMaxCombinableBytes + 1;
  const auto halfLocal = Version("Notes.txt", Lines("local", 600000));
  const auto halfOrigin = Version("Notes.txt", Lines("origin", 600000));
  struct Case {
    const char* name;
    const filetree::sharedFileVersion* base;
    const filetree::sharedFileVersion* local;
    const filetree::sharedFileVersion* origin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"local deleted", &text, nullptr, &text, "Notes.txt: file cannot be combined because one side deleted it"},
      {"origin deleted", &text, &text, nullptr, "Notes.txt: file cannot be combined because one side deleted it"},
      {"binary local", nullptr, &binary, &text, "Notes.txt: file cannot be combined"},
      {"NUL in origin", nullptr, &text, &nul, "Notes.txt: file cannot be combined"},
      {"base not UTF-8", &notUtf8, &text, &text, "Notes.txt: file cannot be combined"},
      {"local over 1 MiB", nullptr, &tooLarge, &text, "Notes.txt: file cannot be combined"},
      {"entry size over 1 MiB", nullptr, &text, &lying, "Notes.txt: file cannot be combined"},
      {"combined text over 1 MiB", nullptr, &halfLocal, &halfOrigin,
       "Notes.txt: file cannot be combined because the combined text is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto got = CombineThree(c.base, c.local, c.origin);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrFileCannotBeCombined())) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST_F(Combine, ReadFailureOfASideIsWrappedWithThePath) {
  auto missing = Version("Notes.txt", "a\n");
  missing.ManifestHash = std::string(64, 'b');
  const auto text = Version("Notes.txt", "a\n");
  auto got = CombineThree(nullptr, &text, &missing);
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), ErrFileCannotBeCombined()));
  EXPECT_TRUE(got.error().Message().starts_with("Notes.txt: ")) << got.error().Message();
}

TEST_F(Combine, CombinedVersionHasTheManifestASaveMakes) {
  // Over 512 KiB, so that the content may be cut into more than one chunk.
  const std::string text = Lines("combined", 1000000);
  auto origin = Version("Docs/Notes.txt", "old\n");
  origin.ID = "origin-id";
  origin.FileType = "text";
  origin.ModifiedAt = "2025-01-02T03:04:05Z";
  origin.IsBinary = true;
  origin.Metadata = filetree::FileMetadata{};

  auto computed = combinedFileVersion(bg, ws(), text, false, origin);
  ASSERT_TRUE(computed) << computed.error().Message();
  EXPECT_EQ(computed->ContentHash, Sha256Hex(text));
  EXPECT_EQ(computed->SizeBytes, static_cast<int64_t>(text.size()));
  EXPECT_FALSE(computed->IsBinary);
  EXPECT_EQ(computed->EntryType, "file");
  EXPECT_FALSE(computed->Metadata.has_value());
  EXPECT_EQ(computed->ID, "origin-id");
  EXPECT_EQ(computed->Path, "Docs/Notes.txt");
  EXPECT_EQ(computed->ModifiedAt, "2025-01-02T03:04:05Z");
  EXPECT_FALSE(ws().HasObject(bg, objects::ObjectIdOfCheckedText(computed->ManifestHash)))
      << "computing stores nothing";

  auto stored = combinedFileVersion(bg, ws(), text, true, origin);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ManifestHash, computed->ManifestHash);
  EXPECT_EQ(Store(text), computed->ManifestHash) << "a Save of the same content makes the same manifest";
  auto back = readSharedFileContent(bg, ws(), kMaxCombinableBytes, *stored);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->Content.has_value());
  EXPECT_EQ(*back->Content, text);

  auto empty = combinedFileVersion(bg, ws(), "", false, origin);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->ManifestHash, Store(""));
}

TEST_F(Combine, CombinedFileContentLooksThePathUpInThreeCommits) {
  const std::string baseText = "a\nb\nc\n", localText = "a\nX\nc\n", originText = "a\nY\nc\n";
  auto entry = [&](const std::string& content) { return Entry("Notes/Plan.txt", content, Store(content)); };
  const auto dirEntry = Entry("Notes", "", "", true);
  const auto base = objects::ParseObjectId(Commit({dirEntry, entry(baseText)}));
  const auto local = objects::ParseObjectId(Commit({dirEntry, entry(localText)}));
  const auto origin = objects::ParseObjectId(Commit({dirEntry, entry(originText)}));
  auto got = CombinedFileContent(bg, ws(), base, local, origin, "notes/PLAN.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "a\nX\nY\nc\n");

  auto noBase = CombinedFileContent(bg, ws(), std::nullopt, local, origin, "Notes/Plan.txt");
  ASSERT_TRUE(noBase) << noBase.error().Message();
  EXPECT_EQ(*noBase, "a\nX\nc\nY\n");

  auto deleted = CombinedFileContent(bg, ws(), base, std::nullopt, origin, "Notes/Plan.txt");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "Notes/Plan.txt: file cannot be combined because one side deleted it");

  auto badCommit = CombinedFileContent(bg, ws(), base, objects::ParseObjectId(std::string(64, 'c')), origin,
                                       "Notes/Plan.txt");
  ASSERT_FALSE(badCommit);
}

}  // namespace combine_test
}  // namespace quillomar::merge
