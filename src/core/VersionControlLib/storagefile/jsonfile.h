// Atomic writes of JSON records: the record's fields in the order its ToJSON writes them, indented by two spaces,
// with a final newline.
#pragma once

#include <string_view>
#include <type_traits>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/json/json.h"

namespace quillomar::storagefile {

template <class T>
  requires(!std::is_same_v<T, json::Value>)
Status writeJSONAtomic(std::string_view target, const T& record, uint32_t perm) {
  auto text = json::Marshal(record, json::kFile);
  if (!text) return Fail(text.error());
  return writeAtomic(target, *text, perm);
}

}  // namespace quillomar::storagefile
