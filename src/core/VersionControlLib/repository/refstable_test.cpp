#include "core/VersionControlLib/repository/refstable.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/timefmt.h"
#include "testing/tempdir.h"

namespace quillomar::repository {
namespace {

TEST(RefsTable, RowsAndLatestCommit) {
  const Context bg = Context::Background();
  testing::TempDir dir("refstable");
  std::filesystem::create_directories(dir.Path("doc"));
  auto repo = OpenRepositoryWithMode(bg, dir.Path("doc"), dir.Path("home"), "controlled");
  ASSERT_TRUE(repo) << repo.error().Message();

  auto none = LatestCommitID(bg, *repo);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->commitID);
  EXPECT_EQ(optionalObjectIdHex(none->commitID), "");
  const std::string older(64, 'a'), newer(64, 'b');
  for (const auto& [id, at] : {std::pair{older, "2025-03-01T09:30:00.000000000Z"},
                               std::pair{newer, "2025-03-02T09:30:00.000000000Z"}}) {
    ASSERT_TRUE(repo->db.ExecContext(bg,
                                     "INSERT INTO commits (id, mode, kind, created_at) VALUES (?, 'controlled', "
                                     "'user_commit', ?)",
                                     id, at));
  }
  // No HEAD row: the newest commit by time.
  auto latest = LatestCommitID(bg, *repo);
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->commitID);
  EXPECT_EQ(optionalObjectIdHex(latest->commitID), newer);
  EXPECT_EQ(*CurrentFilesHead(bg, *repo), std::nullopt);

  auto tx = repo->db.BeginTx(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(updateRefTx(bg, *tx, "HEAD", *objects::ParseObjectId(newer), Time::Now()));
  ASSERT_TRUE(updateRefTx(bg, *tx, "HEAD", *objects::ParseObjectId(older), Time::Now()));  // a second write replaces
                                                                                          // the row
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*CurrentFilesHead(bg, *repo), objects::ParseObjectId(older));
  EXPECT_EQ(optionalObjectIdHex(LatestCommitID(bg, *repo)->commitID), older);  // controlled: the HEAD row decides
  auto observed = refCommitID(bg, *repo, "OBSERVED");
  ASSERT_TRUE(observed);
  EXPECT_FALSE(observed->commitID);
  // A row is parsed where it is read: a damaged one fails there instead of travelling on as text.
  ASSERT_TRUE(repo->db.ExecContext(bg,
                                   "INSERT INTO commits (id, mode, kind, created_at) VALUES ('not an id', "
                                   "'controlled', 'user_commit', '2025-03-03T09:30:00.000000000Z')"));
  ASSERT_TRUE(repo->db.ExecContext(
      bg, "INSERT INTO refs (name, commit_id, updated_at) VALUES ('OBSERVED', 'not an id', '2025-03-01')"));
  auto damaged = refCommitID(bg, *repo, "OBSERVED");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "invalid object hash");
  ASSERT_TRUE(repo->Close());
}

}  // namespace
}  // namespace quillomar::repository
