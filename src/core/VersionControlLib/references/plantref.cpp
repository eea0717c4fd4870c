#include <cstdio>
#include <cstdlib>

#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::references {

namespace plantref_cpp {

// Removes the ref (a missing one is left missing) the way every writer changes refs: under the workspace mutation
// lock and the per-ref lock, as a stamped change.
Status removeNamedRef(const std::string& refPath, const std::string& refLock) {
  auto workspace = refs::acquireWorkspaceMutationLockForRef(refLock);
  if (!workspace) return Fail(workspace.error());
  Status result = [&]() -> Status {
    auto perRef = filelock::Try(refLock);
    if (!perRef) return Fail(perRef.error());
    Status removed = [&]() -> Status {
      auto current = refs::readRefValue(refPath);
      if (!current) return Fail(current.error());
      if (!current->present) return Ok();
      return refs::restoreRefValueWhileLocked(refPath, current->value, "");
    }();
    auto released = (*perRef)();
    if (removed && !released) return released;
    return removed;
  }();
  auto released = (*workspace)();
  if (result && !released) return released;
  return result;
}

}  // namespace plantref_cpp

void SyncWorkspace::PlantNamedRefForTests(const TestFailure& test, std::string_view domain, std::string_view name,
                                          std::string_view hash) const {
  if (!test) {
    // Planting refs behind the history's back is only ever right inside a test; anywhere else it is a bug that
    // must not get to change a Doveza.
    std::fputs("PlantNamedRefForTests called outside a test\n", stderr);
    std::abort();
  }
  if (!commit::validDefinitionDomain(domain) || !commit::validEntityID(name)) {
    test(Errorf("invalid named ref %s/%s", domain, name));
    return;
  }
  if (auto made = platform::MkdirAll(layout_.RefsRoot + "/" + std::string(domain), 0755); !made) {
    test(made.error());
    return;
  }
  const std::string refPath = refs::refFilePath(layout_, domain, name);
  const std::string refLock = refs::refLockPath(layout_.LocalRoot, domain, name);
  Status st;
  if (TrimSpace(hash).empty()) {
    st = plantref_cpp::removeNamedRef(refPath, refLock);
  } else {
    auto current = refs::readRefValue(refPath);
    if (!current) {
      st = Fail(current.error());
    } else {
      st = refs::compareAndSwapRef(refPath, refLock, current->present ? current->value : "", hash);
    }
  }
  if (!st) test(st.error());
}

}  // namespace quillomar::references
