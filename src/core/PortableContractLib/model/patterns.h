// The name sets and patterns that the record validators of the portable model share. They are fixed tables: the
// patterns are compiled once, on first use, and are read-only afterwards (safe on any thread).
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace quillomar::portable {

inline constexpr std::array<std::string_view, 6> kPresentationTemplates = {"count",     "amount",   "comparison",
                                                                           "checklist", "document", "finding"};
inline constexpr std::array<std::string_view, 10> kPresentationIcons = {
    "receipt", "building", "wallet", "globe", "check", "document", "search", "chart", "table", "briefcase"};
inline constexpr std::array<std::string_view, 6> kPresentationAccents = {"blue", "teal",  "amber",
                                                                         "indigo", "rose", "neutral"};
inline constexpr std::array<std::string_view, 9> kHandoverProblemReasons = {
    "too_large", "not_text", "missing", "not_saved", "directory", "copy_limit", "unreadable", "copy_failed",
    "not_declared"};
// Address ranges an App may never reach directly, in the order they are checked.
inline constexpr std::array<std::string_view, 9> kRefusedAddressRanges = {
    "0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "100.100.100.200/32", "224.0.0.0/3",
    "::/127",    "fe80::/10",   "fd00:ec2::254/128", "ff00::/8"};

// The shared patterns (RE2 syntax; a pattern without ^ and $ matches anywhere in the text).
enum class Pattern {
  kFrontEndElement,
  kFrontEndAddress,
  kFrontEndStyle,
  kHostName,
  kSecretName,
  kHexadecimal,
  kDependencyName,
  kToolName,
  kSnapshotStamp,
  kAppDataName,
  kAppDataIdentifier,
  kEnvironmentName,
  kSQLIdentifier,  // the same text as kEnvironmentName, kept as its own table
  kOperationName,
  kNpmPackageName,
  kPyPIPackageName,
  kResolvedVersion,
  kPresetColour,
  kDescriptionMention,
  kCitationColumn,
  kDebianArchivePath,
};

// The pattern's text.
std::string_view PatternText(Pattern p);
// Whether the pattern matches the text (anywhere, unless the pattern is anchored).
bool MatchPattern(Pattern p, std::string_view text);
// Every match from left to right without overlaps: the whole match, then each group (empty when it took no part).
std::vector<std::vector<std::string_view>> FindPatternMatches(Pattern p, std::string_view text);

}  // namespace quillomar::portable
