// Unicode text operations over UTF-8 (normalization, case mapping, character properties, scripts, grapheme
// clusters), backed by ICU 72, which implements Unicode 15.0.
//
// Text operations accept any bytes: each maximal run of valid UTF-8 is transformed, and invalid bytes are copied
// through unchanged (they also act as boundaries: a combining mark after an invalid byte does not combine with what
// came before it). So two distinct byte strings that are not valid UTF-8 never collapse into one replacement form.
// Every function is safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::unicode {

// The Unicode version of the character data, "15.0" for ICU 72.
std::string UnicodeVersion();

// Normalization forms.
std::string NFC(std::string_view s);
std::string NFD(std::string_view s);
std::string NFKC(std::string_view s);
// True when NFC(s) == s.
bool IsNFC(std::string_view s);

// Full case folding (CaseFolding.txt statuses C and F, no Turkic mappings): "Straße" -> "strasse".
std::string FoldCase(std::string_view s);
// NFC, then full case folding, without normalising again: FoldCase(NFC(s)) in one pass.
std::string NFCFoldCase(std::string_view s);
// Simple case folding (statuses C and S): each code point maps to one code point, so lengths in runes are kept.
std::string SimpleFoldCase(std::string_view s);
char32_t SimpleFold(char32_t r);
// Whether a and b are equal under simple case folding (invalid bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);

// Simple lower-case mapping: each code point to its one-code-point lower case ("İ" stays one code point, "ẞ" -> "ß").
std::string SimpleToLower(std::string_view s);
char32_t SimpleLower(char32_t r);

// Full upper- and lower-case mapping in the root locale: "ß" -> "SS".
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

enum class GeneralCategory {
  kLu, kLl, kLt, kLm, kLo,
  kMn, kMc, kMe,
  kNd, kNl, kNo,
  kPc, kPd, kPs, kPe, kPi, kPf, kPo,
  kSm, kSc, kSk, kSo,
  kZs, kZl, kZp,
  kCc, kCf, kCs, kCo, kCn,
};

GeneralCategory CategoryOf(char32_t r);
// The two-letter alias: "Lu", "Nd", "Cn".
std::string_view CategoryName(GeneralCategory c);

bool IsLetter(char32_t r);   // L*
bool IsMark(char32_t r);     // M*
bool IsNumber(char32_t r);   // N*
bool IsDigit(char32_t r);    // Nd
bool IsPunct(char32_t r);    // P*
bool IsSymbol(char32_t r);   // S*
bool IsControl(char32_t r);  // Cc
bool IsSpace(char32_t r);    // the White_Space property

enum class Property {
  kWhiteSpace,
  kAlphabetic,
  kUppercase,
  kLowercase,
  kDefaultIgnorable,  // Default_Ignorable_Code_Point
  kNoncharacter,      // Noncharacter_Code_Point
  kBidiControl,
  kJoinControl,
  kVariationSelector,
  kEmoji,
  kEmojiPresentation,
  kExtendedPictographic,
  kRegionalIndicator,
  kPatternSyntax,
  kPatternWhiteSpace,
  kIdStart,
  kIdContinue,
};

bool HasProperty(char32_t r, Property p);

// The Script property: the long name ("Latin", "Han", "Common", "Inherited", "Unknown") and the ISO 15924 code
// ("Latn", "Hani", "Zyyy", "Zinh", "Zzzz").
std::string_view ScriptName(char32_t r);
std::string_view ScriptCode(char32_t r);

// Extended grapheme clusters (UAX #29). Boundaries are byte offsets into s, from 0 to s.size() inclusive (just {0}
// for empty text). Invalid bytes count as U+FFFD.
std::vector<size_t> GraphemeBoundaries(std::string_view s);
std::vector<std::string_view> Graphemes(std::string_view s);
size_t GraphemeCount(std::string_view s);

}  // namespace quillomar::unicode
