#include "core/VersionControlLib/merge/linemerge.h"

#include <algorithm>
#include <unordered_set>

namespace quillomar::merge {
namespace linemerge {

using Lines = std::vector<std::string_view>;

bool EndsWithNewline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// Appends the two versions of a conflicting region: local, a separating newline only when the local version lacks
// its own final one, then origin.
void AppendBoth(std::string& out, std::string_view local, std::string_view origin) {
  out.append(local);
  if (!local.empty() && !origin.empty() && !EndsWithNewline(local)) out.push_back('\n');
  out.append(origin);
}

void AppendLines(std::string& out, const Lines& lines, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) out.append(lines[i]);
}

std::string CombineWithoutBase(std::string_view local, std::string_view origin) {
  const Lines localLines = splitMergeLines(local);
  const Lines originLines = splitMergeLines(origin);
  std::unordered_set<std::string_view> present;
  present.reserve(localLines.size());
  for (auto line : localLines) present.insert(trimLineEnding(line));
  std::string collected;
  for (auto line : originLines) {
    if (present.count(trimLineEnding(line)) == 0) collected.append(line);
  }
  std::string out;
  out.reserve(local.size() + collected.size() + 1);
  AppendBoth(out, local, collected);
  return out;
}

// Whether a hunk joins the group [start, end) under construction.
bool JoinsGroup(const lineHunk& h, size_t start, size_t end) {
  const bool insertion = h.baseStart == h.baseEnd;
  if (h.baseStart < end && h.baseEnd > start) return true;
  if (insertion && h.baseStart > start && h.baseStart < end) return true;
  return start == end && insertion && h.baseStart == start;
}

std::string CombineWithBase(std::string_view baseText, std::string_view localText, std::string_view originText) {
  const Lines base = splitMergeLines(baseText);
  const Lines local = splitMergeLines(localText);
  const Lines origin = splitMergeLines(originText);
  std::vector<lineHunk> hunks = lineHunks(base, local, 0);
  std::vector<lineHunk> originHunks = lineHunks(base, origin, 1);
  hunks.insert(hunks.end(), originHunks.begin(), originHunks.end());
  std::stable_sort(hunks.begin(), hunks.end(), [](const lineHunk& a, const lineHunk& b) {
    if (a.baseStart != b.baseStart) return a.baseStart < b.baseStart;
    if (a.baseEnd != b.baseEnd) return a.baseEnd < b.baseEnd;
    return a.side < b.side;
  });

  std::string out;
  out.reserve(localText.size() + originText.size());
  size_t copied = 0;
  size_t next = 0;
  std::vector<lineHunk> sideHunks[2];
  while (next < hunks.size()) {
    const size_t start = hunks[next].baseStart;
    size_t end = hunks[next].baseEnd;
    sideHunks[0].clear();
    sideHunks[1].clear();
    sideHunks[hunks[next].side].push_back(hunks[next]);
    next++;
    while (next < hunks.size() && JoinsGroup(hunks[next], start, end)) {
      end = std::max(end, hunks[next].baseEnd);
      sideHunks[hunks[next].side].push_back(hunks[next]);
      next++;
    }
    AppendLines(out, base, copied, start);
    copied = end;
    const bool hasLocal = !sideHunks[0].empty();
    const bool hasOrigin = !sideHunks[1].empty();
    const std::string localVersion = hasLocal ? regionText(base, start, end, sideHunks[0], local) : std::string();
    const std::string originVersion = hasOrigin ? regionText(base, start, end, sideHunks[1], origin) : std::string();
    if (hasLocal && hasOrigin && localVersion != originVersion) {
      AppendBoth(out, localVersion, originVersion);
    } else if (hasLocal) {
      out.append(localVersion);
    } else {
      out.append(originVersion);
    }
  }
  AppendLines(out, base, copied, base.size());
  return out;
}

}  // namespace linemerge

const Error& ErrFileCannotBeCombined() {
  static const Error err = NewSentinel("file cannot be combined");
  return err;
}

std::vector<std::string_view> splitMergeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view trimLineEnding(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<lineHunk> lineHunks(const std::vector<std::string_view>& base, const std::vector<std::string_view>& side,
                                int sideIndex) {
  const size_t n = base.size();
  const size_t m = side.size();
  size_t p = 0;
  while (p < n && p < m && base[p] == side[p]) p++;
  size_t q = 0;
  while (q < n - p && q < m - p && base[n - 1 - q] == side[m - 1 - q]) q++;
  const size_t nb = n - p - q;
  const size_t ns = m - p - q;
  std::vector<lineHunk> hunks;
  if (nb == 0 && ns == 0) return hunks;
  // 64-bit product: two 1 MiB texts of empty lines would overflow 32 bits.
  const uint64_t cells = (static_cast<uint64_t>(nb) + 1) * (static_cast<uint64_t>(ns) + 1);
  if (nb == 0 || ns == 0 || cells > kMaxLineTableCells) {
    hunks.push_back(lineHunk{p, p + nb, p, p + ns, sideIndex});
    return hunks;
  }
  const size_t width = ns + 1;
  std::vector<uint32_t> table(static_cast<size_t>(cells), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * width + j]; };
  for (size_t i = nb; i-- > 0;) {
    for (size_t j = ns; j-- > 0;) {
      if (base[p + i] == side[p + j]) {
        at(i, j) = at(i + 1, j + 1) + 1;
      } else {
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
      }
    }
  }
  size_t i = 0;
  size_t j = 0;
  bool open = false;
  size_t openI = 0;
  size_t openJ = 0;
  while (i < nb || j < ns) {
    if (i < nb && j < ns && base[p + i] == side[p + j]) {
      if (open) {
        hunks.push_back(lineHunk{p + openI, p + i, p + openJ, p + j, sideIndex});
        open = false;
      }
      i++;
      j++;
      continue;
    }
    if (!open) {
      open = true;
      openI = i;
      openJ = j;
    }
    if (j >= ns) {
      i++;
    } else if (i >= nb) {
      j++;
    } else if (at(i, j + 1) > at(i + 1, j)) {
      j++;
    } else {
      i++;
    }
  }
  if (open) hunks.push_back(lineHunk{p + openI, p + nb, p + openJ, p + ns, sideIndex});
  return hunks;
}

std::string regionText(const std::vector<std::string_view>& base, size_t start, size_t end,
                       const std::vector<lineHunk>& hunks, const std::vector<std::string_view>& side) {
  std::string out;
  size_t pos = start;
  for (const auto& h : hunks) {
    linemerge::AppendLines(out, base, pos, h.baseStart);
    linemerge::AppendLines(out, side, h.sideStart, h.sideEnd);
    pos = h.baseEnd;
  }
  linemerge::AppendLines(out, base, pos, end);
  return out;
}

std::string CombineTextLines(std::string_view base, std::string_view local, std::string_view origin, bool hasBase) {
  if (!hasBase) return linemerge::CombineWithoutBase(local, origin);
  return linemerge::CombineWithBase(base, local, origin);
}

}  // namespace quillomar::merge
