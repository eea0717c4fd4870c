// Sandbox exclusion patterns: the lines people write to hide parts of a Doveza from sandboxes, their translation into
// a matching rule, and the check a list must pass before it is stored.
//
// The language is gitignore-like: "*" matches within one path segment, "?" one character other than "/", "**" anything
// including slashes and "**/" zero or more whole directories; a "/" at the start or inside anchors the pattern at the
// Doveza root (otherwise it matches an entry of that name at any depth); a trailing "/" matches the entry and
// everything below it. Matching ignores letter case. A rule is tested against a Doveza-relative path with forward
// slashes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::sandboxexclusion {

// The regular expression (RE2 syntax) of one pattern; nothing for a blank line or a "#" comment. Fails with
// "sandbox exclusions cannot negate a global rule: %s" for a pattern beginning with "!" and with
// "invalid sandbox exclusion %q: %w" when the expression does not compile.
Result<std::optional<std::string>> exclusionRegexp(std::string_view pattern);

// Checks a list a person is about to store, in order; returns the first failure:
// "sandbox exclusions must be portable Doveza-relative patterns: %q" (blank, surrounding white space, a backslash, a
// leading "#" or any ":"), "sandbox exclusion escapes the Doveza: %q" (a "." or ".." segment), or a translation
// failure.
Status ValidateExclusionPatterns(std::span<const std::string> patterns);

// Whether any pattern hides the path (one leading "./" removed, backslashes read as slashes). Only the path itself is
// tested, not its parents. Patterns that give no rule or fail translation are skipped.
bool PathExcluded(std::span<const std::string> patterns, std::string_view path);

}  // namespace quillomar::sandboxexclusion
