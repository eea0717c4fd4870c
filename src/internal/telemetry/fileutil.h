// Small file helpers of the log directory's code.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::telemetry {

// Creates or truncates path (0600) and writes data.
Status WriteFileInPlace(std::string_view path, std::string_view data);

}  // namespace quillomar::telemetry

namespace quillomar::telemetry {

// Writes data to a temporary sibling (".tmp-" and a random id, 0600), flushes, closes and renames it over path, then
// flushes the directory.
Status WriteFileAtomic(std::string_view path, std::string_view data);

}  // namespace quillomar::telemetry
