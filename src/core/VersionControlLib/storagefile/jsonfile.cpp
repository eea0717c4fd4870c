#include "core/VersionControlLib/storagefile/jsonfile.h"

namespace quillomar::storagefile {

Status writeJSONAtomic(std::string_view target, const json::Value& value, uint32_t perm) {
  auto text = json::Write(value, json::kFile);
  if (!text) return Fail(text.error());
  return writeAtomic(target, *text, perm);
}

}  // namespace quillomar::storagefile
