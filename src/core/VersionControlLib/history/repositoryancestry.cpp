#include "core/VersionControlLib/history/repositoryancestry.h"

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/history/ancestry.h"
#include "core/base/utf8.h"

namespace quillomar::history {

Result<bool> IsAncestor(repository::Repository& repo, std::string_view ancestor, std::string_view descendant) {
  ancestor = TrimSpace(ancestor);
  descendant = TrimSpace(descendant);
  if (ancestor.empty() || ancestor == descendant) return true;
  if (descendant.empty()) return false;
  const Context bg = Context::Background();
  const GraphOpener opener = [&repo, &bg] { return commitgraph::openCommitGraph(bg, repo.db); };
  const CommitReader read = [&repo, &bg](const objects::ObjectId& id) -> Result<commit::SharedCommit> {
    commit::SharedCommit c;
    QUILLOMAR_TRY(commit::ReadCommit(bg, repo.objects, id, c));
    return c;
  };
  return ancestryReadingGraph(bg, ancestor, descendant, "", opener, read);
}

}  // namespace quillomar::history
