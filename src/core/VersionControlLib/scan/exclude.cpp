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

namespace exclude_detail {

// The glob over UTF-8 text, decoded as it goes. Every element other than a literal "/" refuses "/", so the n-th "/"
// of the pattern meets the n-th "/" of the text: only the latest "*" ever needs to give back characters, and never
// across a "/". The cost is at most the product of the two lengths.
bool GlobText(const std::u32string& p, std::string_view t) {
  size_t pi = 0, ti = 0;
  size_t starP = std::u32string::npos, starT = 0;
  while (ti < t.size()) {
    size_t next = ti;
    const char32_t c = NextRune(t, next);
    if (pi < p.size()) {
      const char32_t pc = p[pi];
      if (pc == U'*') {
        starP = pi++;
        starT = ti;
        continue;
      }
      if (pc == U'?' && c != U'/') {
        ++pi;
        ti = next;
        continue;
      }
      if (pc == U'[') {
        size_t end = 0;
        if (SetMatches(p, pi, c, end)) {
          pi = end;
          ti = next;
          continue;
        }
      } else if (pc != U'?' && pc == c) {
        ++pi;
        ti = next;
        continue;
      }
    }
    if (starP == std::u32string::npos || t[starT] == '/') return false;
    pi = starP + 1;
    NextRune(t, starT);
    ti = starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// An entry's forms that the globs compare, each computed once per entry.
struct EntryForms {
  std::string_view key;
  std::string lowerName;
};

bool MatchesCompiled(const compiledScanPattern& p, const EntryForms& e) {
  if (!p.wellFormed) return false;  // an unclosed set: the pattern matches nothing
  if (p.anchored) return p.utf8 == e.key || (p.glob && GlobText(p.text, e.key));
  if (p.utf8 == e.lowerName || p.utf8 == e.key) return true;
  return p.glob && (GlobText(p.text, e.lowerName) || GlobText(p.text, e.key));
}

}  // namespace exclude_detail

bool globMatch(std::string_view pattern, std::string_view text) {
  using namespace exclude_detail;
  const std::u32string p = Runes(pattern);
  if (!WellFormed(p)) return false;
  return GlobText(p, text);
}

compiledScanPattern compileScanPattern(std::string_view pattern) {
  compiledScanPattern c;
  std::string p(TrimSpace(pattern));
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  if (!p.empty() && p.front() == '/') {
    std::string_view rest = p;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    c.anchored = true;
    c.utf8 = pathrules::NormalizeRelativePath(rest);
  } else {
    c.utf8 = unicode::ToLower(p);
  }
  c.text = exclude_detail::Runes(c.utf8);
  c.wellFormed = exclude_detail::WellFormed(c.text);
  c.glob = c.utf8.find_first_of("*?[") != std::string::npos;
  return c;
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
  if (TrimSpace(pattern).empty()) return false;
  const exclude_detail::EntryForms forms{entryKey, unicode::ToLower(name)};
  return exclude_detail::MatchesCompiled(compileScanPattern(pattern), forms);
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
      // A pattern listed twice (the default options list the clutter twice) is tested once.
      compiledScanPattern c = compileScanPattern(pattern);
      bool known = false;
      for (const compiledScanPattern& k : m.compiled) known = known || (k.anchored == c.anchored && k.utf8 == c.utf8);
      if (!known) m.compiled.push_back(std::move(c));
    }
  }
  return m;
}

bool ScanExcludeMatcher::Matches(std::string_view relativePath, std::string_view name) const {
  if (literals && literals->contains(literalScanPathKey(relativePath))) return true;
  if (compiled.empty()) return false;
  return MatchesKeyed(relativePath, pathrules::NormalizeRelativePath(relativePath), name);
}

bool ScanExcludeMatcher::MatchesKeyed(std::string_view relativePath, std::string_view entryKey,
                                      std::string_view name) const {
  if (literals && literals->contains(literalScanPathKey(relativePath))) return true;
  if (compiled.empty()) return false;
  const exclude_detail::EntryForms forms{entryKey, unicode::ToLower(name)};
  for (const compiledScanPattern& p : compiled) {
    if (exclude_detail::MatchesCompiled(p, forms)) return true;
  }
  return false;
}

bool MatchesScanExcludePatterns(std::string_view relativePath, std::string_view name,
                                const std::vector<std::string>& patterns) {
  return CompileScanExcludePatterns(patterns).Matches(relativePath, name);
}

}  // namespace quillomar::scan
