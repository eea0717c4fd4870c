#include "core/VersionControlLib/objectgc/repack.h"

namespace quillomar::objectgc {

std::atomic<bool> objectPacking{false};

Result<ObjectRepackResult> repackObjects(const Context& ctx, const GCWorkspace& ws, traversal::ObjectTraversal& walk,
                                         int64_t reachableLoose, objectRepackMode mode) {
  (void)ws;
  (void)walk;
  (void)reachableLoose;
  (void)mode;
  if (!objectPacking.load()) return ObjectRepackResult{};
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(Error("object packing is not available in this build"));
}

}  // namespace quillomar::objectgc
