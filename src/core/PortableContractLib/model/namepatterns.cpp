#include "core/PortableContractLib/model/namepatterns.h"

#include <set>
#include <vector>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace namepatterns_impl {

const Error& ErrMalformedGlob() {
  static const Error err("the glob syntax is malformed once case is ignored");
  return err;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// One step of a glob element: a literal character, "?", "*" or a class.
struct GlobStep {
  enum class Kind { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters as c-c

  bool Takes(char32_t c) const {
    switch (kind) {
      case Kind::kLiteral:
        return c == literal;
      case Kind::kAny:
        return true;
      case Kind::kStar:
        return false;
      case Kind::kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (c >= lo && c <= hi) {
            in = true;
            break;
          }
        }
        return in != negated;
      }
    }
    return false;
  }
};

// The steps of a glob element, or ErrMalformedGlob: an unclosed or empty class, a class element beginning with "-"
// or "]", a range without its upper end.
Result<std::vector<GlobStep>> CompileGlob(std::string_view element) {
  const std::vector<char32_t> r = Runes(element);
  std::vector<GlobStep> steps;
  for (size_t i = 0; i < r.size();) {
    GlobStep step;
    if (r[i] == U'*') {
      step.kind = GlobStep::Kind::kStar;
      ++i;
    } else if (r[i] == U'?') {
      step.kind = GlobStep::Kind::kAny;
      ++i;
    } else if (r[i] == U'[') {
      step.kind = GlobStep::Kind::kClass;
      ++i;
      if (i < r.size() && r[i] == U'^') {
        step.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= r.size()) return Fail(ErrMalformedGlob());
        if (r[i] == U']') {
          if (step.ranges.empty()) return Fail(ErrMalformedGlob());
          ++i;
          break;
        }
        if (r[i] == U'-') return Fail(ErrMalformedGlob());
        const char32_t lo = r[i++];
        char32_t hi = lo;
        if (i < r.size() && r[i] == U'-') {
          if (i + 1 >= r.size() || r[i + 1] == U']') return Fail(ErrMalformedGlob());
          hi = r[i + 1];
          i += 2;
        }
        step.ranges.emplace_back(lo, hi);
      }
    } else {
      step.literal = r[i++];
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// Whether the steps match the whole element: greedy stars with a single backtracking point, which is exact because
// every other step consumes exactly one character.
bool MatchSteps(const std::vector<GlobStep>& steps, std::string_view element) {
  const std::vector<char32_t> s = Runes(element);
  size_t p = 0, i = 0;
  size_t starP = std::string::npos, starI = 0;
  while (i < s.size()) {
    if (p < steps.size() && steps[p].kind == GlobStep::Kind::kStar) {
      starP = p++;
      starI = i;
    } else if (p < steps.size() && steps[p].Takes(s[i])) {
      ++p;
      ++i;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < steps.size() && steps[p].kind == GlobStep::Kind::kStar) ++p;
  return p == steps.size();
}

// Whether a class range of the element runs backwards (its upper end below its lower end, by code point).
bool invertedClassRange(std::string_view element) {
  const std::vector<char32_t> r = Runes(element);
  size_t i = 0;
  while (i < r.size()) {
    if (r[i] != U'[') {
      ++i;
      continue;
    }
    ++i;
    if (i < r.size() && r[i] == U'^') ++i;
    while (i < r.size() && r[i] != U']') {
      if (i + 2 < r.size() && r[i + 1] == U'-' && r[i + 2] != U']') {
        if (r[i + 2] < r[i]) return true;
        i += 3;
      } else {
        ++i;
      }
    }
    ++i;
  }
  return false;
}

// The comparison key and the lower form of a path or pattern.
struct NameForms {
  std::string key;
  std::string lower;
};
NameForms nameForms(std::string_view text) {
  return {pathrules::NormalizeRelativePath(text), unicode::SimpleToLower(unicode::NFC(platform::CleanPath(text)))};
}

// Whether the pattern elements match the path elements as a whole: the reachable positions of the path advance
// element by element; "**" reaches every position from the first reachable one on.
Result<bool> matchNameSegments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  const size_t n = path.size();
  std::vector<bool> reach(n + 1, false);
  reach[0] = true;
  for (std::string_view element : pattern) {
    std::vector<bool> next(n + 1, false);
    if (element == "**") {
      size_t first = 0;
      while (first <= n && !reach[first]) ++first;
      for (size_t j = first; j <= n; ++j) next[j] = true;
    } else {
      auto steps = CompileGlob(element);
      if (!steps) return Fail(steps.error());
      for (size_t j = 0; j < n; ++j) {
        if (reach[j] && MatchSteps(*steps, path[j])) next[j + 1] = true;
      }
    }
    reach = std::move(next);
  }
  return static_cast<bool>(reach[n]);
}

std::string BackslashesToSlashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace namepatterns_impl

Status validateParserNamePattern(std::string_view pattern) {
  using namespace namepatterns_impl;
  if (pattern.empty() || pattern.size() > kMaxParserNamePatternBytes) {
    return Failf("it must be 1 to %d bytes", kMaxParserNamePatternBytes);
  }
  if (TrimSpace(pattern).size() != pattern.size()) return Fail(Error("it has surrounding spaces"));
  for (char c : pattern) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || b < 0x20 || b == 0x7F) return Fail(Error("it contains a backslash or control character"));
  }
  if (pattern.front() == '/') return Fail(Error("it must be relative to the Scope"));
  for (std::string_view element : SplitSlash(pattern)) {
    if (element.empty()) return Fail(Error("it has an empty path segment"));
    if (element == "." || element == "..") return Failf("it cannot contain %q segments", element);
    if (element != "**" && element.find("**") != std::string_view::npos) {
      return Fail(Error("** must be a whole path segment"));
    }
  }
  const NameForms forms = nameForms(pattern);
  for (const std::string* form : {&forms.key, &forms.lower}) {
    for (std::string_view element : SplitSlash(*form)) {
      if (element == "**") continue;
      if (!CompileGlob(element)) return Fail(ErrMalformedGlob());
      if (invertedClassRange(element)) return Fail(Error("a character range runs backwards once case is ignored"));
    }
  }
  return Ok();
}

Status ValidateParserNamePatterns(std::span<const std::string> patterns) {
  if (patterns.size() > kMaxParserNamePatterns) {
    return Failf("portable document Parser has more than %d name patterns", kMaxParserNamePatterns);
  }
  std::set<std::string> keys;
  for (const std::string& pattern : patterns) {
    if (auto st = validateParserNamePattern(pattern); !st) {
      return Failf("portable document Parser name pattern %q is invalid: %w", pattern, st.error());
    }
    if (!keys.insert(pathrules::NormalizeRelativePath(pattern)).second) {
      return Failf("portable document Parser name pattern %q is repeated", pattern);
    }
  }
  return Ok();
}

Result<bool> parserNamePatternsMatch(std::span<const std::string> patterns, std::string_view scopeRoot,
                                     std::string_view filePath) {
  using namespace namepatterns_impl;
  if (patterns.empty()) return true;
  const std::string file = BackslashesToSlashes(TrimSpace(BackslashesToSlashes(filePath)));
  const NameForms fileForms = nameForms(file);
  const NameForms rootForms = nameForms(BackslashesToSlashes(scopeRoot));
  // The file's path relative to the root, in each form.
  std::string relative[2];
  const std::string* fileForm[2] = {&fileForms.key, &fileForms.lower};
  const std::string* rootForm[2] = {&rootForms.key, &rootForms.lower};
  for (int k = 0; k < 2; ++k) {
    if (*rootForm[k] == "." || rootForm[k]->empty()) {
      relative[k] = *fileForm[k];
      continue;
    }
    const std::string prefix = *rootForm[k] + "/";
    if (!fileForm[k]->starts_with(prefix)) return false;
    relative[k] = fileForm[k]->substr(prefix.size());
  }
  const std::vector<std::string_view> pathElements[2] = {SplitSlash(relative[0]), SplitSlash(relative[1])};
  for (const std::string& pattern : patterns) {
    const NameForms patternForms = nameForms(pattern);
    const std::string* patternForm[2] = {&patternForms.key, &patternForms.lower};
    for (int k = 0; k < 2; ++k) {
      auto matched = matchNameSegments(SplitSlash(*patternForm[k]), pathElements[k]);
      if (!matched) return Fail(Errorf("name pattern %q: %w", pattern, matched.error()));
      if (*matched) return true;
    }
  }
  return false;
}

}  // namespace quillomar::portable
