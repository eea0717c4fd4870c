#include "core/VersionControlLib/history/repositoryancestry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/objects/store.h"
#include "testing/tempdir.h"

namespace quillomar::history {
namespace repositoryancestry_test {

const Context& bg = Context::Background();

std::string Put(repository::Repository& repo, const std::vector<std::string>& parents, const std::string& salt) {
  commit::SharedCommit c;
  c.FormatVersion = 1;
  c.Domain = "files";
  c.Operation = "user_commit";
  c.Kind = "user_commit";
  c.TargetHash = std::string(64, 'a');
  c.ContentRoot = c.TargetHash;
  c.CreatedAt = "2025-03-01T09:30:00.000000000Z";
  c.Message = salt;
  c.Parents = parents;
  auto id = repo.objects.PutJSON(bg, objects::ObjectTypeCommit, c);
  EXPECT_TRUE(id) << id.error().Message();
  return id ? id->Hex() : std::string();
}

TEST(RepositoryIsAncestor, WalksTheRepositoryHistory) {
  testing::TempDir dir("repoancestry");
  std::filesystem::create_directories(dir.Path("doc"));
  auto repo = repository::OpenRepositoryWithMode(bg, dir.Path("doc"), dir.Path("home"), "controlled");
  ASSERT_TRUE(repo) << repo.error().Message();
  const std::string c1 = Put(*repo, {}, "one");
  const std::string c2 = Put(*repo, {c1}, "two");
  const std::string c3 = Put(*repo, {c2}, "three");
  const std::string other = Put(*repo, {}, "other");
  const std::string absent(64, 'e');

  struct Case {
    std::string ancestor, descendant;
    bool want;
  };
  const std::vector<Case> cases = {
      {c1, c3, true},  {c2, c3, true},  {c3, c1, false},  {other, c3, false},
      {absent, absent, true},  // equal ids answer without reading
      {absent, c3, false},
  };
  const auto id = [](const std::string& text) { return objects::ObjectIdOfCheckedText(text); };
  // Once without graph rows (a walk over the objects), once with rows for the whole line.
  for (bool withGraph : {false, true}) {
    if (withGraph) {
      ASSERT_TRUE(commitgraph::rebuildCommitGraphEntry(bg, repo->db, c1, std::vector<std::string>{}));
      ASSERT_TRUE(commitgraph::rebuildCommitGraphEntry(bg, repo->db, c2, std::vector<std::string>{c1}));
      ASSERT_TRUE(commitgraph::rebuildCommitGraphEntry(bg, repo->db, c3, std::vector<std::string>{c2}));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(withGraph ? "graph " : "walk ") + c.ancestor + " -> " + c.descendant);
      auto got = IsAncestor(*repo, id(c.ancestor), id(c.descendant));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A descendant that is not stored cannot be answered.
  EXPECT_FALSE(IsAncestor(*repo, id(c1), id(absent)));
  ASSERT_TRUE(repo->Close());
}

}  // namespace repositoryancestry_test
}  // namespace quillomar::history
