// Line merge of text files: combines two edits of one text against their common ancestor without conflict markers.
// Where both sides changed the same lines differently, the local lines come first and the origin lines after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillomar::merge {

// The one error every refusal to combine a file wraps; callers recognise a refusal by identity.
const Error& ErrFileCannotBeCombined();  // "file cannot be combined"

// Texts larger than this are never combined, and neither is a combined text that would grow beyond it.
inline constexpr int64_t kMaxCombinableBytes = 1048576;

// Above this many table cells the changed middle of a side becomes one hunk: the table is 32-bit counts, so this
// bounds it near 16 MB.
inline constexpr uint64_t kMaxLineTableCells = 4000000;

// One changed region between the base and one side, as half-open line ranges. side is 0 for the local text and 1
// for the origin text.
struct lineHunk {
  size_t baseStart = 0;
  size_t baseEnd = 0;
  size_t sideStart = 0;
  size_t sideEnd = 0;
  int side = 0;

  bool operator==(const lineHunk&) const = default;
};

// Cuts text after every newline byte; bytes after the last newline form a final line. The lines are slices of text.
std::vector<std::string_view> splitMergeLines(std::string_view text);

// The line without one trailing newline and then one trailing carriage return.
std::string_view trimLineEnding(std::string_view line);

// The hunks that turn base into side, lines compared byte for byte.
std::vector<lineHunk> lineHunks(const std::vector<std::string_view>& base, const std::vector<std::string_view>& side,
                                int sideIndex = 0);

// The base lines [start, end) with the given hunks of one side (all inside the range, in base order) applied.
std::string regionText(const std::vector<std::string_view>& base, size_t start, size_t end,
                       const std::vector<lineHunk>& hunks, const std::vector<std::string_view>& side);

// The combined text of local and origin; without a base, the origin lines the local text lacks are appended.
std::string CombineTextLines(std::string_view base, std::string_view local, std::string_view origin, bool hasBase);

}  // namespace quillomar::merge
