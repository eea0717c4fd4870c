// Exclude patterns of Doveza scans, also used by listings of other subsystems (the file browser, App and sandbox
// inputs).
//
// Two kinds of pattern share one list:
// - a literal path pattern: U+0000 followed by a Doveza-relative path; it excludes exactly the entry with that path,
//   compared by literal key (cleaned, NFC, full case folding), and is never trimmed;
// - a glob: "*" matches a run of characters other than "/", "?" one character other than "/", "[...]" one listed
//   character or range ("[^...]" one not listed; a set never matches "/"); every other character matches itself and
//   there is no escape character ("\" is read as "/"). A glob beginning with "/" is anchored at the Doveza root and
//   matches the entry's whole relative path; any other glob is compared, lower-cased, with the entry's name and with
//   its whole relative path. A pattern with an unclosed "[" matches nothing; a blank pattern is ignored.
// The matcher is iterative: its cost is bounded by the product of the pattern and text lengths whatever the
// pattern, so "*a*a*a*b" cannot make it backtrack exponentially.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillomar::scan {

// Operating-system clutter that default scans leave out, in this order.
inline constexpr std::string_view OSMetadataPatterns[] = {".DS_Store", "._*", "Thumbs.db", "ehthumbs.db",
                                                          "desktop.ini"};

// The pattern that excludes exactly one Doveza-relative path: U+0000 followed by the path.
std::string LiteralScanPathPattern(std::string_view relativePath);
// For a pattern beginning with U+0000, the path after it and true; otherwise the pattern and false.
std::pair<std::string, bool> LiteralScanPath(std::string_view pattern);
// The key literal patterns compare: the path cleaned, then NFC, then full case folding ("\" stays a character).
std::string literalScanPathKey(std::string_view relativePath);

// One glob prepared once for many entries: trimmed, "\" read as "/", and either anchored (leading and trailing "/"
// removed, then keyed) or lower-cased, as code points.
struct compiledScanPattern {
  bool anchored = false;
  bool wellFormed = true;
  bool glob = false;  // holds "*", "?" or "[": otherwise only equality can match
  std::string utf8;
  std::u32string text;
};
compiledScanPattern compileScanPattern(std::string_view pattern);

// A compiled set of exclude patterns. Read-only once built; safe to share between threads.
struct ScanExcludeMatcher {
  std::optional<std::unordered_set<std::string>> literals;  // literal keys, when there are any
  std::vector<std::string> patterns;                         // non-blank globs as given, in order
  std::vector<compiledScanPattern> compiled;                 // the same globs, prepared
  // Whether the entry (its Doveza-relative path with "/" and its own name) is excluded.
  bool Matches(std::string_view relativePath, std::string_view name) const;
  // The same for a caller that has the entry's comparison key already.
  bool MatchesKeyed(std::string_view relativePath, std::string_view entryKey, std::string_view name) const;
};
ScanExcludeMatcher CompileScanExcludePatterns(const std::vector<std::string>& patterns);
// Compiles and tests in one call.
bool MatchesScanExcludePatterns(std::string_view relativePath, std::string_view name,
                                const std::vector<std::string>& patterns);

// One glob against an entry: see the header comment. The entry key is the comparison key of the relative path.
bool matchesScanPattern(std::string_view pattern, std::string_view entryKey, std::string_view name);
// The glob itself: the whole text must match.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace quillomar::scan
