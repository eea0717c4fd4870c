#include "core/VersionControlLib/commit/commit.h"

#include <utility>

#include "core/VersionControlLib/objects/store.h"

namespace quillomar::commit {

Status ReadCommit(const Context& ctx, const objects::ObjectStore& store, const objects::ObjectId& id,
                  SharedCommit& out) {
  out = SharedCommit{};
  objects::CountObjectCommitRead(store.root);
  auto object = store.Get(ctx, id);
  if (!object) return Fail(std::move(object).error());
  if (object->type != objects::ObjectTypeCommit) return Failf("object %s is not a commit", id.Hex());
  auto c = DecodeSharedCommit(object->payload);
  if (!c) return Failf("decode commit %s: %w", id.Hex(), c.error());
  out = std::move(*c);
  return Ok();
}

}  // namespace quillomar::commit
