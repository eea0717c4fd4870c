// Name patterns of document Parsers: shell-style globs over a file's path relative to the Scope root, matched element
// by element without regard to letter case.
//
// A pattern is 1 to 256 bytes of "/"-separated elements. The element "**" stands for any number of path elements
// (none included); any other element is a glob matching exactly one path element:
//   *        any run of characters within the element
//   ?        any one character (code point)
//   [...]    one of the listed characters or ranges lo-hi; "[^...]" negates; the class is never empty, an element of
//            it never begins with "-" or "]", and a range has both ends
//   other    itself; there is no escape character ("\" is refused)
//
// Letter case is ignored by comparing two forms of both sides, each with its own kind: the comparison key
// (pathrules::NormalizeRelativePath: NFC, then full case folding, not recomposed) and the lower form (cleaned, NFC,
// then simple per-code-point lower case). A pattern must be well formed in both forms, because a range that reads
// forwards as written may read backwards once folded. Pure functions, safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr size_t kMaxParserNamePatterns = 32;
inline constexpr size_t kMaxParserNamePatternBytes = 256;

// At most 32 patterns ("portable document Parser has more than %d name patterns"), each valid ("portable document
// Parser name pattern %q is invalid: %w") and none sharing a comparison key with an earlier one ("portable document
// Parser name pattern %q is repeated").
Status ValidateParserNamePatterns(std::span<const std::string> patterns);

// The reason one pattern is invalid: "it must be 1 to %d bytes", "it has surrounding spaces", "it contains a
// backslash or control character", "it must be relative to the Scope", "it has an empty path segment", "it cannot
// contain %q segments", "** must be a whole path segment", "the glob syntax is malformed once case is ignored",
// "a character range runs backwards once case is ignored".
Status validateParserNamePattern(std::string_view pattern);

// Whether the file (Doveza-relative) below the Scope root matches one of the patterns; no patterns match every file,
// a file outside the root matches none. A malformed glob (only in patterns that were never validated) fails with
// "name pattern %q: %w".
Result<bool> parserNamePatternsMatch(std::span<const std::string> patterns, std::string_view scopeRoot,
                                     std::string_view filePath);

}  // namespace quillomar::portable
