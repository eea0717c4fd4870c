#include "core/VersionControlLib/history/repositoryancestry.h"

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/history/ancestry.h"

namespace quillomar::history {

Result<bool> IsAncestor(repository::Repository& repo, const objects::ObjectId& ancestor,
                        const objects::ObjectId& descendant) {
  if (ancestor == descendant) return true;
  const Context bg = Context::Background();
  const GraphOpener opener = [&repo, &bg] { return commitgraph::openCommitGraph(bg, repo.db); };
  const CommitReader read = [&repo, &bg](const objects::ObjectId& id) -> Result<commit::SharedCommit> {
    commit::SharedCommit c;
    QUILLOMAR_TRY(commit::ReadCommit(bg, repo.objects, id, c));
    return c;
  };
  return ancestryReadingGraph(bg, ancestor.Hex(), descendant.Hex(), "", opener, read);
}

}  // namespace quillomar::history
