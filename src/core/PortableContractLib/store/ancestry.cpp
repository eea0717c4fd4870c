#include "core/PortableContractLib/store/snapshot.h"

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/history/mergebases.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {
namespace ancestry {

// The Doveza commit `id` read through the resolver and proved; anything that is not a decodable "files" commit fails
// with `refusal` (a decoding failure is not reported on its own: to the caller it is just not a Doveza commit).
Result<commit::SharedCommit> readFolderCommit(const ObjectResolver& resolver, std::string_view id,
                                              std::string_view refusal) {
  auto object = readImmutableObject(resolver, id);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeCommit) return Fail(Error(std::string(refusal)));
  auto c = commit::DecodeSharedCommit(object->Payload);
  if (!c || c->Domain != commit::FilesDomain) return Fail(Error(std::string(refusal)));
  return c;
}

}  // namespace ancestry

Result<std::shared_ptr<FolderStateSnapshot>> FolderStateSnapshot::snapshotAtFolderCommit(
    std::string_view commitID, const ObjectResolver& resolver) const {
  auto c = ancestry::readFolderCommit(resolver, commitID, "history requires a Doveza snapshot");
  if (!c) return Fail(c.error());
  return NewFolderStateSnapshot(tree_, std::move(c->StateRoot));
}

Result<std::shared_ptr<FolderStateSnapshot>> FolderStateSnapshot::folderMergeBase(
    const Context& ctx, std::string_view left, std::string_view right, const ObjectResolver& resolver) const {
  const history::CommitReader read = history::CommitReader::OfText([&resolver](std::string_view id) {
    return ancestry::readFolderCommit(resolver, id, "merge ancestry requires a Doveza snapshot");
  });
  auto bases = history::FindMergeBases(ctx, left, right, read);
  if (!bases) return Fail(bases.error());
  if (bases->size() != 1) return Fail(Error("merge requires one proven common ancestor"));
  return snapshotAtFolderCommit(bases->front(), resolver);
}

}  // namespace quillomar::store
