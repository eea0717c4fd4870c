#include "core/VersionControlLib/pathrules/pathrules.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::pathrules {

namespace pathrules_detail {

// "CONOUT$" and "CONIN$" in characters.
constexpr size_t kLongestDeviceName = 7;

// Lexical cleaning with "/" as separator, in place; returns the new length. Runs of "/" collapse, "." elements go,
// ".." removes the element before it (above a leading "/" it just goes; at the front of a relative path it stays),
// and a trailing "/" goes. The cleaned form of what has been read is never longer than what has been read, less the
// separator before the next element, so writing at w never overtakes reading at r.
size_t CleanInPlace(char* b, size_t n) {
  if (n == 0) return 0;
  const bool rooted = b[0] == '/';
  size_t r = 0;
  size_t w = 0;
  size_t dotdot = 0;  // b[:dotdot] can no longer be taken back by ".."
  if (rooted) {
    r = w = dotdot = 1;
  }
  while (r < n) {
    if (b[r] == '/') {
      ++r;
    } else if (b[r] == '.' && (r + 1 == n || b[r + 1] == '/')) {
      ++r;
    } else if (b[r] == '.' && b[r + 1] == '.' && (r + 2 == n || b[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        --w;
        while (w > dotdot && b[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) b[w++] = '/';
        b[w++] = '.';
        b[w++] = '.';
        dotdot = w;
      }
    } else {
      if (w != (rooted ? 1u : 0u)) b[w++] = '/';
      // Elements are short: a plain loop beats memchr here.
      if (w == r) {
        while (r < n && b[r] != '/') ++r;
        w = r;
      } else {
        while (r < n && b[r] != '/') b[w++] = b[r++];
      }
    }
  }
  return w;
}

// Reads "\\" as "/" and folds ASCII letters in place (the full case folding of an ASCII character is its ASCII lower
// case); returns false, leaving the bytes partly changed, when a byte is outside ASCII. Eight bytes at a time: for a
// byte below 0x80, adding 0x80 - c' sets its top bit exactly when it is at least c', and no carry crosses into the
// next byte; bytes at or above 0x80 are garbled, but then the caller starts again from the original.
bool FoldAsciiInPlace(char* b, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, sizeof w);
    seen |= w;
    const uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
    const uint64_t diff = w ^ (kOnes * '\\');
    const uint64_t backslash = ~(((diff & ~kHigh) + ~kHigh) | diff) & kHigh;  // top bit set where diff is zero
    w |= upper >> 2;                              // 0x80 >> 2 = 0x20: 'A' -> 'a'
    w ^= (backslash >> 7) * ('\\' ^ '/');          // '\\' -> '/'
    std::memcpy(b + i, &w, sizeof w);
  }
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(b[i]);
    seen |= u;
    if (u == '\\') {
      b[i] = '/';
    } else if (u >= 'A' && u <= 'Z') {
      b[i] = static_cast<char>(u + ('a' - 'A'));
    }
  }
  return (seen & kHigh) == 0;
}

void FinishClean(std::string& s) {
  s.resize(CleanInPlace(s.data(), s.size()));
  if (s.empty()) s.push_back('.');
}

// The characters no component may hold: the seven Windows refuses in names, and "\\", which every device that reads
// the path back takes for a separator.
constexpr std::array<bool, 256> ComponentRefusedTable() {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("<>:\"|?*\\")) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kComponentRefused = ComponentRefusedTable();

// The rules of validatePortableFilePath. Cleanliness and the refusal of "/a", ".", "..", "../a" need no cleaning
// pass: a path is clean and relative and stays inside exactly when no component is empty, "." or "..", and the
// component rules refuse all three (they are empty or end with ".").
bool PortablePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPortablePathBytes) return false;
  bool ascii = true;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Component characters are checked here for the whole path at once.
    if (c < 0x20 || c == 0x7F || kComponentRefused[c]) return false;
    if (c >= 0x80) ascii = false;
  }
  if (!ascii && !ValidUTF8(path)) return false;
  if (IsWhiteSpace(DecodeRune(path).rune) || IsWhiteSpace(DecodeLastRune(path).rune)) return false;

  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t slash = path.find('/', start);
    const std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (first && unicode::EqualFold(comp, kSharedDirName)) return false;
    if (comp.empty() || comp.back() == '.' || comp.back() == ' ' || IsWindowsReservedName(comp)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsPortableFileNameDash(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The last element of a path: "." for the empty path, "/" for a path of slashes only.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

// The lexical relative path from base to target, or nothing when there is none.
std::optional<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = platform::CleanPath(basePath);
  const std::string targ = platform::CleanPath(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted) return std::nullopt;

  // Advance over the common leading elements: base[b0:bi] and targ[t0:ti] end up at the first elements that differ.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: climb out of each before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out.append("/..");
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace pathrules_detail

std::string NormalizeRelativePath(std::string_view path) {
  std::string key(path);
  if (pathrules_detail::FoldAsciiInPlace(key.data(), key.size())) {
    pathrules_detail::FinishClean(key);
    return key;
  }
  // Composition must see the letters as written (NFC first, then folding), so start again from the path.
  key.assign(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  pathrules_detail::FinishClean(key);
  return unicode::NFCFoldCase(key);
}

const Error& ErrInvalidPortableFilePath() {
  static const Error e = NewSentinel("invalid portable file path");
  return e;
}

Result<std::string> validatePortableFilePath(std::string_view path) {
  if (!pathrules_detail::PortablePath(path)) return Fail(ErrInvalidPortableFilePath());
  return NormalizeRelativePath(path);
}

Status ValidatePortablePath(std::string_view path) {
  if (!pathrules_detail::PortablePath(path)) return Fail(ErrInvalidPortableFilePath());
  return Ok();
}

bool portablePathComponent(std::string_view component) {
  if (component.empty() || component.back() == '.' || component.back() == ' ') return false;
  for (const char c : component) {
    if (pathrules_detail::kComponentRefused[static_cast<unsigned char>(c)]) return false;
  }
  return !IsWindowsReservedName(component);
}

bool IsWindowsReservedName(std::string_view name) {
  // Most names are ruled out by length, before the device test upper-cases anything: a device name has at most seven
  // characters, and a character whose upper case is ASCII takes at most two bytes per upper-case letter (a-z, the
  // dotless i, the long s, the Latin ligatures), so a part before the first "." longer than 14 bytes once trailing
  // blanks are left aside is never one.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() > 2 * pathrules_detail::kLongestDeviceName) return false;
  return sharedfile::IsWindowsReservedName(name);
}

std::string windowsUnkeepablePart(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!comp.empty() && comp != "." && comp != "..") {
      if (comp.back() == '.' || comp.back() == ' ' || comp.find('\\') != std::string_view::npos ||
          IsWindowsReservedName(comp)) {
        return std::string(comp);
      }
    }
    if (slash == std::string_view::npos) return std::string();
    start = slash + 1;
  }
}

std::string WindowsUnkeepableNameError::Message() const {
  return Format(
      "%q can't be saved: Windows can't keep the name %q (a device name such as CON, or a name ending in a dot or "
      "space); rename it, then save again",
      Path, Name);
}

Error NewWindowsUnkeepableNameError(std::string_view path, std::string_view name) {
  auto detail = std::make_shared<WindowsUnkeepableNameError>();
  detail->Path = std::string(path);
  detail->Name = std::string(name);
  std::string message = detail->Message();
  return Error(std::move(message)).WithDetail(std::move(detail));
}

Status RefuseWindowsUnkeepableName(std::string_view path) {
  const std::string part = windowsUnkeepablePart(path);
  if (part.empty()) return Ok();
  return Fail(NewWindowsUnkeepableNameError(path, part));
}

Status RefuseWindowsUnusableName(std::string_view path) {
  const std::string part = windowsUnkeepablePart(path);
  if (part.empty()) return Ok();
  return Fail(Errorf(
      "%q can't be opened: Windows can't use the name %q (a device name such as CON, or a name ending in a dot or "
      "space); rename it",
      path, part));
}

std::string PortableFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x80) {
      out.push_back(pathrules_detail::IsPortableFileNameDash(c) ? '-' : static_cast<char>(c));
      name.remove_prefix(1);
      continue;
    }
    // Names are made for other devices, whose file systems hold Unicode text: a byte that is not UTF-8 becomes U+FFFD.
    const DecodedRune r = DecodeRune(name);
    if (r.rune == kReplacementChar && r.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(name.substr(0, r.size));
    }
    name.remove_prefix(r.size);
  }

  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && (out[begin] == ' ' || out[begin] == '.')) ++begin;
  while (end > begin && (out[end - 1] == ' ' || out[end - 1] == '.')) --end;
  out = out.substr(begin, end - begin);

  if (IsWindowsReservedName(out)) {
    // The device test reads only the part before the first ".", so the mark goes there: CON -> CON-, but also
    // con.txt -> con-.txt, which a "-" at the very end would leave a device name.
    const size_t dot = out.find('.');
    out.insert(dot == std::string::npos ? out.size() : dot, 1, '-');
  }
  return out;
}

std::string relativeName(std::string_view root, std::string_view path) {
  if (auto rel = pathrules_detail::Rel(root, path)) return *rel;
  return pathrules_detail::BaseName(path);
}

std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view LastOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace quillomar::pathrules
