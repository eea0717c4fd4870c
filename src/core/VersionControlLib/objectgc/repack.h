// The repack step that ends a full collection. Packing is switched off by the process-wide flag objectPacking, which
// is off from start-up and which nothing in the program turns on; while it is off the step reports all zeros at once,
// creates no directory and touches no file. Writing packs is not part of this build: with the flag on, the step fails
// instead of pretending to have packed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::objectgc {

// What the repack step reports.
struct ObjectRepackResult {
  int64_t PackedObjects = 0;
  int64_t PrunedLooseObjects = 0;
  int64_t RetiredPacks = 0;
  int64_t LoosenedObjects = 0;
  int64_t LeftoversKept = 0;

  friend bool operator==(const ObjectRepackResult&, const ObjectRepackResult&) = default;
};

enum objectRepackMode : int {
  repackAuto = 0,
  repackIncremental = 1,
  repackFull = 2,
};

// Whether packs are written; off from start-up.
extern std::atomic<bool> objectPacking;

class GCWorkspace;

// The repack step over a completed collection walk, with the number of reachable loose objects the sweep counted.
Result<ObjectRepackResult> repackObjects(const Context& ctx, const GCWorkspace& ws, traversal::ObjectTraversal& walk,
                                         int64_t reachableLoose, objectRepackMode mode);

}  // namespace quillomar::objectgc
