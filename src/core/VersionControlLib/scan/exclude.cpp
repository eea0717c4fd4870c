#include "core/VersionControlLib/scan/exclude.h"

#include <string>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::scan {

namespace exclude_detail {

// One code point of UTF-8 text at `i`, advancing `i`; an invalid byte stands for itself.
char32_t NextRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  char32_t cp = b0;
  if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = b0 < 0xF0 ? 3 : 1;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(NextRune(s, i));
  return out;
}

// Whether every "[" opens a set that closes: a pattern with an unclosed one matches nothing.
bool WellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    size_t j = i + 1;
    if (j < p.size() && p[j] == U'^') ++j;
    while (j < p.size() && p[j] != U']') ++j;
    if (j >= p.size()) return false;
    i = j;
  }
  return true;
}

// Matches one character c against the set that starts at p[i] == '['; sets `end` to the index after its ']'.
bool SetMatches(const std::u32string& p, size_t i, char32_t c, size_t& end) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && p[j] == U'^') {
    negate = true;
    ++j;
  }
  bool found = false;
  while (p[j] != U']') {
    const char32_t lo = p[j];
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      found = found || (lo <= c && c <= p[j + 2]);
      j += 3;
    } else {
      found = found || lo == c;
      ++j;
    }
  }
  end = j + 1;
  return c != U'/' && found != negate;
}

}  // namespace exclude_detail

bool globMatch(std::string_view pattern, std::string_view text) {
  using namespace exclude_detail;
  const std::u32string p = Runes(pattern);
  const std::u32string t = Runes(text);
  if (!WellFormed(p)) return false;
  // Every element other than a literal "/" refuses "/", so the n-th "/" of the pattern meets the n-th "/" of the
  // text: only the latest "*" ever needs to give back characters, and never across a "/".
  size_t pi = 0, ti = 0;
  size_t starP = std::u32string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      const char32_t pc = p[pi];
      if (pc == U'*') {
        starP = pi++;
        starT = ti;
        continue;
      }
      if (pc == U'?' && t[ti] != U'/') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == U'[') {
        size_t end = 0;
        if (SetMatches(p, pi, t[ti], end)) {
          pi = end;
          ++ti;
          continue;
        }
      } else if (pc != U'?' && pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (starP == std::u32string::npos || t[starT] == U'/') return false;
    pi = starP + 1;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

std::string LiteralScanPathPattern(std::string_view relativePath) {
  std::string out(1, '\0');
  out += relativePath;
  return out;
}

std::pair<std::string, bool> LiteralScanPath(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '\0') return {std::string(pattern.substr(1)), true};
  return {std::string(pattern), false};
}

std::string literalScanPathKey(std::string_view relativePath) {
  return unicode::NFCFoldCase(platform::CleanPath(relativePath));
}

bool matchesScanPattern(std::string_view pattern, std::string_view entryKey, std::string_view name) {
  const std::string_view trimmed = TrimSpace(pattern);
  if (trimmed.empty()) return false;
  std::string p(trimmed);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.front() == '/') {
    std::string_view rest = p;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::string key = pathrules::NormalizeRelativePath(rest);
    return key == entryKey || globMatch(key, entryKey);
  }
  const std::string lowered = unicode::ToLower(p);
  const std::string lowerName = unicode::ToLower(name);
  return lowered == lowerName || lowered == entryKey || globMatch(lowered, lowerName) ||
         globMatch(lowered, entryKey);
}

ScanExcludeMatcher CompileScanExcludePatterns(const std::vector<std::string>& patterns) {
  ScanExcludeMatcher m;
  for (const std::string& pattern : patterns) {
    auto literal = LiteralScanPath(pattern);
    if (literal.second) {
      if (!m.literals) m.literals.emplace();
      m.literals->insert(literalScanPathKey(literal.first));
    } else if (!TrimSpace(pattern).empty()) {
      m.patterns.push_back(pattern);
    }
  }
  return m;
}

bool ScanExcludeMatcher::Matches(std::string_view relativePath, std::string_view name) const {
  if (literals && literals->contains(literalScanPathKey(relativePath))) return true;
  if (patterns.empty()) return false;
  const std::string key = pathrules::NormalizeRelativePath(relativePath);
  for (const std::string& pattern : patterns) {
    if (matchesScanPattern(pattern, key, name)) return true;
  }
  return false;
}

bool MatchesScanExcludePatterns(std::string_view relativePath, std::string_view name,
                                const std::vector<std::string>& patterns) {
  return CompileScanExcludePatterns(patterns).Matches(relativePath, name);
}

}  // namespace quillomar::scan
