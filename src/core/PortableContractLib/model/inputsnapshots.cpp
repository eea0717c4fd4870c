#include "core/PortableContractLib/model/inputsnapshots.h"

#include <set>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"

namespace quillomar::portable {

Status ValidateInputSnapshot(const InputSnapshot& snapshot, bool confirmed) {
  if (snapshot.Version != 1 || !ValidDigest(snapshot.BaseCommitID)) {
    return Fail(Error("invalid input snapshot identity or size"));
  }
  std::set<std::string_view> paths;
  for (const InputFile& f : snapshot.Files) {
    if (!validRelativePath(f.Path) || !ValidDigest(f.ContentHash) || f.SizeBytes < 0 || !paths.insert(f.Path).second) {
      return Fail(Error("invalid or duplicate input file"));
    }
    if (f.Storage == "object") {
      if (!ValidDigest(f.ObjectID)) return Fail(Error("materialized input requires a file object"));
    } else if (f.Storage == "deferred") {
      if (confirmed || !f.ObjectID.empty()) {
        return Fail(Error("deferred input cannot be confirmed or reference an object"));
      }
    } else {
      return Fail(Error("invalid input storage kind"));
    }
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(InputFile)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(InputSnapshot)

}  // namespace quillomar::portable
