// The facade over ICU: the rest of the program reaches Unicode data and algorithms through these functions.
#include "core/base/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/uversion.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/base/utf8.h"

namespace quillomar::unicode {

namespace unicode_detail {

// ICU's character data is linked into the program, so the only failure that can happen at run time is running out of
// memory. Anything else means a broken build; there is no sensible value to return.
[[noreturn]] void IcuFailure(UErrorCode err) {
  if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  std::fprintf(stderr, "fatal: ICU failure: %s\n", u_errorName(err));
  std::abort();
}

void Check(UErrorCode err) {
  if (U_FAILURE(err)) IcuFailure(err);
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

int32_t Length32(size_t n) {
  // A single valid run longer than this cannot be addressed by ICU's 32-bit lengths.
  if (n > static_cast<size_t>(INT32_MAX) / 4) throw std::bad_alloc();
  return static_cast<int32_t>(n);
}

// Length of the longest valid UTF-8 prefix of s.
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kReplacementChar && r.size == 1) break;
    i += r.size;
  }
  return i;
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out(s.size(), u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), Length32(out.size()), &len, s.data(), Length32(s.size()), &err);
  Check(err);
  out.resize(static_cast<size_t>(len));
  return out;
}

void AppendUtf8(std::string& out, const std::u16string& s) {
  const size_t base = out.size();
  out.resize(base + s.size() * 3);
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data() + base, Length32(s.size() * 3), &len, reinterpret_cast<const UChar*>(s.data()),
              Length32(s.size()), &err);
  Check(err);
  out.resize(base + static_cast<size_t>(len));
}

// Runs an ICU UTF-16 string function of the usual preflighting shape, growing the output until it fits.
template <class F>
std::u16string Grow(const std::u16string& src, F&& fn) {
  std::u16string out(src.size() + src.size() / 2 + 8, u'\0');
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = fn(reinterpret_cast<UChar*>(out.data()), Length32(out.size()),
                           reinterpret_cast<const UChar*>(src.data()), Length32(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), u'\0');
      continue;
    }
    Check(err);
    out.resize(static_cast<size_t>(len));
    return out;
  }
}

// Applies fn (UTF-16 to UTF-16) to each valid run of s and copies invalid bytes through.
template <class F>
std::string Transform(std::string_view s, F&& fn) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t valid = ValidPrefix(s);
    if (valid > 0) {
      AppendUtf8(out, fn(ToUtf16(s.substr(0, valid))));
      s.remove_prefix(valid);
      continue;
    }
    out.push_back(s[0]);
    s.remove_prefix(1);
  }
  return out;
}

std::string Normalize(std::string_view s, const UNormalizer2* (*instance)(UErrorCode*)) {
  if (IsAscii(s)) return std::string(s);  // ASCII is unchanged by every normalization form
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n2 = instance(&err);
  Check(err);
  return Transform(s, [n2](const std::u16string& src) {
    return Grow(src, [n2](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
      return unorm2_normalize(n2, in, len, dest, cap, e);
    });
  });
}

std::string AsciiMap(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The character break iterator of this thread (creating one costs far more than a short text's iteration).
struct ThreadBreakIterator {
  UBreakIterator* bi = nullptr;
  ~ThreadBreakIterator() {
    if (bi != nullptr) ubrk_close(bi);
  }
  UBreakIterator* Get() {
    if (bi == nullptr) {
      UErrorCode err = U_ZERO_ERROR;
      bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
      Check(err);
    }
    return bi;
  }
};

thread_local ThreadBreakIterator tlsBreakIterator;

constexpr std::string_view kCategoryNames[] = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

UProperty ToUProperty(Property p) {
  switch (p) {
    case Property::kWhiteSpace: return UCHAR_WHITE_SPACE;
    case Property::kAlphabetic: return UCHAR_ALPHABETIC;
    case Property::kUppercase: return UCHAR_UPPERCASE;
    case Property::kLowercase: return UCHAR_LOWERCASE;
    case Property::kDefaultIgnorable: return UCHAR_DEFAULT_IGNORABLE_CODE_POINT;
    case Property::kNoncharacter: return UCHAR_NONCHARACTER_CODE_POINT;
    case Property::kBidiControl: return UCHAR_BIDI_CONTROL;
    case Property::kJoinControl: return UCHAR_JOIN_CONTROL;
    case Property::kVariationSelector: return UCHAR_VARIATION_SELECTOR;
    case Property::kEmoji: return UCHAR_EMOJI;
    case Property::kEmojiPresentation: return UCHAR_EMOJI_PRESENTATION;
    case Property::kExtendedPictographic: return UCHAR_EXTENDED_PICTOGRAPHIC;
    case Property::kRegionalIndicator: return UCHAR_REGIONAL_INDICATOR;
    case Property::kPatternSyntax: return UCHAR_PATTERN_SYNTAX;
    case Property::kPatternWhiteSpace: return UCHAR_PATTERN_WHITE_SPACE;
    case Property::kIdStart: return UCHAR_ID_START;
    case Property::kIdContinue: return UCHAR_ID_CONTINUE;
  }
  return UCHAR_INVALID_CODE;
}

UChar32 ToUChar32(char32_t r) { return r > kMaxRune ? static_cast<UChar32>(-1) : static_cast<UChar32>(r); }

// Maps each code point to one code point; invalid bytes are copied through.
std::string MapEachRune(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (r.rune == kReplacementChar && r.size == 1) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, map(r.rune));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace unicode_detail

std::string UnicodeVersion() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char buf[U_MAX_VERSION_STRING_LENGTH];
  // Major and minor only: "15.0".
  std::snprintf(buf, sizeof buf, "%u.%u", static_cast<unsigned>(v[0]), static_cast<unsigned>(v[1]));
  return buf;
}

std::string NFC(std::string_view s) { return unicode_detail::Normalize(s, unorm2_getNFCInstance); }
std::string NFD(std::string_view s) { return unicode_detail::Normalize(s, unorm2_getNFDInstance); }
std::string NFKC(std::string_view s) { return unicode_detail::Normalize(s, unorm2_getNFKCInstance); }

bool IsNFC(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return true;
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n2 = unorm2_getNFCInstance(&err);
  unicode_detail::Check(err);
  while (!s.empty()) {
    const size_t valid = unicode_detail::ValidPrefix(s);
    if (valid == 0) {
      s.remove_prefix(1);
      continue;
    }
    const std::u16string u = unicode_detail::ToUtf16(s.substr(0, valid));
    err = U_ZERO_ERROR;
    const UBool ok = unorm2_isNormalized(n2, reinterpret_cast<const UChar*>(u.data()),
                                         unicode_detail::Length32(u.size()), &err);
    unicode_detail::Check(err);
    if (!ok) return false;
    s.remove_prefix(valid);
  }
  return true;
}

std::string FoldCase(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, false);
  return unicode_detail::Transform(s, [](const std::u16string& src) {
    return unicode_detail::Grow(src, [](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
      return u_strFoldCase(dest, cap, in, len, U_FOLD_CASE_DEFAULT, e);
    });
  });
}

std::string NFCFoldCase(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, false);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n2 = unorm2_getNFCInstance(&err);
  unicode_detail::Check(err);
  // One trip through UTF-16 for both steps: comparison keys are computed for every path of every scan.
  return unicode_detail::Transform(s, [n2](const std::u16string& src) {
    const std::u16string nfc =
        unicode_detail::Grow(src, [n2](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
          return unorm2_normalize(n2, in, len, dest, cap, e);
        });
    return unicode_detail::Grow(nfc, [](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
      return u_strFoldCase(dest, cap, in, len, U_FOLD_CASE_DEFAULT, e);
    });
  });
}

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

std::string SimpleFoldCase(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, false);
  return unicode_detail::MapEachRune(s, SimpleFold);
}

char32_t SimpleLower(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string SimpleToLower(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, false);
  return unicode_detail::MapEachRune(s, SimpleLower);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    const bool badA = ra.rune == kReplacementChar && ra.size == 1;
    const bool badB = rb.rune == kReplacementChar && rb.size == 1;
    if (badA || badB) {
      if (!(badA && badB && a[0] == b[0])) return false;
    } else if (ra.rune != rb.rune && SimpleFold(ra.rune) != SimpleFold(rb.rune)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::string ToUpper(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, true);
  return unicode_detail::Transform(s, [](const std::u16string& src) {
    return unicode_detail::Grow(src, [](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
      return u_strToUpper(dest, cap, in, len, "", e);  // "" is the root locale
    });
  });
}

std::string ToLower(std::string_view s) {
  if (unicode_detail::IsAscii(s)) return unicode_detail::AsciiMap(s, false);
  return unicode_detail::Transform(s, [](const std::u16string& src) {
    return unicode_detail::Grow(src, [](UChar* dest, int32_t cap, const UChar* in, int32_t len, UErrorCode* e) {
      return u_strToLower(dest, cap, in, len, "", e);
    });
  });
}

GeneralCategory CategoryOf(char32_t r) {
  if (r > kMaxRune) return GeneralCategory::kCn;
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(r)))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::kLu;
    case U_LOWERCASE_LETTER: return GeneralCategory::kLl;
    case U_TITLECASE_LETTER: return GeneralCategory::kLt;
    case U_MODIFIER_LETTER: return GeneralCategory::kLm;
    case U_OTHER_LETTER: return GeneralCategory::kLo;
    case U_NON_SPACING_MARK: return GeneralCategory::kMn;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::kMc;
    case U_ENCLOSING_MARK: return GeneralCategory::kMe;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::kNd;
    case U_LETTER_NUMBER: return GeneralCategory::kNl;
    case U_OTHER_NUMBER: return GeneralCategory::kNo;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::kPc;
    case U_DASH_PUNCTUATION: return GeneralCategory::kPd;
    case U_START_PUNCTUATION: return GeneralCategory::kPs;
    case U_END_PUNCTUATION: return GeneralCategory::kPe;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::kPi;
    case U_FINAL_PUNCTUATION: return GeneralCategory::kPf;
    case U_OTHER_PUNCTUATION: return GeneralCategory::kPo;
    case U_MATH_SYMBOL: return GeneralCategory::kSm;
    case U_CURRENCY_SYMBOL: return GeneralCategory::kSc;
    case U_MODIFIER_SYMBOL: return GeneralCategory::kSk;
    case U_OTHER_SYMBOL: return GeneralCategory::kSo;
    case U_SPACE_SEPARATOR: return GeneralCategory::kZs;
    case U_LINE_SEPARATOR: return GeneralCategory::kZl;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::kZp;
    case U_CONTROL_CHAR: return GeneralCategory::kCc;
    case U_FORMAT_CHAR: return GeneralCategory::kCf;
    case U_SURROGATE: return GeneralCategory::kCs;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::kCo;
    default: return GeneralCategory::kCn;
  }
}

std::string_view CategoryName(GeneralCategory c) { return unicode_detail::kCategoryNames[static_cast<int>(c)]; }

bool IsLetter(char32_t r) {
  const auto c = CategoryOf(r);
  return c >= GeneralCategory::kLu && c <= GeneralCategory::kLo;
}
bool IsMark(char32_t r) {
  const auto c = CategoryOf(r);
  return c >= GeneralCategory::kMn && c <= GeneralCategory::kMe;
}
bool IsNumber(char32_t r) {
  const auto c = CategoryOf(r);
  return c >= GeneralCategory::kNd && c <= GeneralCategory::kNo;
}
bool IsDigit(char32_t r) { return CategoryOf(r) == GeneralCategory::kNd; }
bool IsPunct(char32_t r) {
  const auto c = CategoryOf(r);
  return c >= GeneralCategory::kPc && c <= GeneralCategory::kPo;
}
bool IsSymbol(char32_t r) {
  const auto c = CategoryOf(r);
  return c >= GeneralCategory::kSm && c <= GeneralCategory::kSo;
}
bool IsControl(char32_t r) { return CategoryOf(r) == GeneralCategory::kCc; }
bool IsSpace(char32_t r) { return HasProperty(r, Property::kWhiteSpace); }

bool HasProperty(char32_t r, Property p) {
  if (r > kMaxRune) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(r), unicode_detail::ToUProperty(p)) != 0;
}

std::string_view ScriptName(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(unicode_detail::ToUChar32(r), &err);
  if (U_FAILURE(err)) code = USCRIPT_UNKNOWN;
  const char* name = uscript_getName(code);
  return name != nullptr ? name : "Unknown";
}

std::string_view ScriptCode(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(unicode_detail::ToUChar32(r), &err);
  if (U_FAILURE(err)) code = USCRIPT_UNKNOWN;
  const char* name = uscript_getShortName(code);
  return name != nullptr ? name : "Zzzz";
}

std::vector<size_t> GraphemeBoundaries(std::string_view s) {
  std::vector<size_t> out;
  out.push_back(0);
  if (s.empty()) return out;
  unicode_detail::Length32(s.size());  // the iterator reports 32-bit offsets
  UErrorCode err = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &err);
  unicode_detail::Check(err);
  UBreakIterator* bi = unicode_detail::tlsBreakIterator.Get();
  ubrk_setUText(bi, &text, &err);
  if (U_FAILURE(err)) {
    utext_close(&text);
    unicode_detail::IcuFailure(err);
  }
  for (int32_t pos = ubrk_next(bi); pos != UBRK_DONE; pos = ubrk_next(bi)) {
    out.push_back(static_cast<size_t>(pos));
  }
  utext_close(&text);
  return out;
}

std::vector<std::string_view> Graphemes(std::string_view s) {
  const std::vector<size_t> b = GraphemeBoundaries(s);
  std::vector<std::string_view> out;
  out.reserve(b.size() - 1);
  for (size_t i = 0; i + 1 < b.size(); ++i) out.push_back(s.substr(b[i], b[i + 1] - b[i]));
  return out;
}

size_t GraphemeCount(std::string_view s) { return GraphemeBoundaries(s).size() - 1; }

}  // namespace quillomar::unicode
