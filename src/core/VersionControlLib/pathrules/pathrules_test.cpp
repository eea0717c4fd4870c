#include "core/VersionControlLib/pathrules/pathrules.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/pathrules/filekind.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::pathrules {
namespace pathrules_test {

// U+0301 combining acute accent, É precomposed (U+00C9), ß (U+00DF), superscript one (U+00B9).
const std::string kAcute = "\xCC\x81";
const std::string kEAcuteUpper = "\xC3\x89";
const std::string kSharpS = "\xC3\x9F";
const std::string kSup1 = "\xC2\xB9";

// The rules every consumer of paths depends on, in one table.
TEST(PathRulesTest, CoreRules) {
  enum class Op { kKey, kSameKey, kValid, kRefused, kPortableName, kBinary, kText };
  struct Case {
    Op op;
    std::string in;
    std::string want;  // the key, the other spelling, or the portable name
  };
  const std::string long4096 = "docs/" + std::string(4091, 'x');
  const Case cases[] = {
      {Op::kKey, "", "."},
      {Op::kKey, "A\\B/../C.TXT", "a/c.txt"},
      {Op::kKey, "./x/", "x"},
      {Op::kSameKey, "CAFE" + kAcute + ".md", "caf" + kEAcuteUpper + ".MD"},
      {Op::kSameKey, "Stra" + kSharpS + "e.txt", "STRASSE.TXT"},
      {Op::kKey, "Stra" + kSharpS + "e.txt", "strasse.txt"},
      {Op::kValid, long4096, long4096},
      {Op::kRefused, long4096 + "x", ""},
      {Op::kRefused, "a/LPT" + kSup1, ""},
      {Op::kRefused, "a/x:y", ""},
      {Op::kRefused, "a/b.", ""},
      {Op::kRefused, ".QUILLOMAR/x", ""},
      {Op::kValid, ".quillomarx/a", ".quillomarx/a"},
      {Op::kValid, "a/.quillomar", "a/.quillomar"},
      {Op::kPortableName, "a/b:c?.txt", "a-b-c-.txt"},
      {Op::kPortableName, "aux", "aux-"},
      {Op::kText, "notes.MD", ""},
      {Op::kBinary, "Makefile", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    switch (c.op) {
      case Op::kKey:
        EXPECT_EQ(NormalizeRelativePath(c.in), c.want);
        break;
      case Op::kSameKey:
        EXPECT_NE(c.in, c.want);
        EXPECT_EQ(NormalizeRelativePath(c.in), NormalizeRelativePath(c.want));
        break;
      case Op::kValid: {
        auto key = validatePortableFilePath(c.in);
        ASSERT_TRUE(key.has_value()) << key.error().Message();
        EXPECT_EQ(*key, c.want);
        EXPECT_TRUE(ValidatePortablePath(c.in).has_value());
        break;
      }
      case Op::kRefused: {
        auto key = validatePortableFilePath(c.in);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().Message(), "invalid portable file path");
        EXPECT_TRUE(Is(key.error(), ErrInvalidPortableFilePath()));
        auto st = ValidatePortablePath(c.in);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Message(), "invalid portable file path");
        break;
      }
      case Op::kPortableName:
        EXPECT_EQ(PortableFileName(c.in), c.want);
        break;
      case Op::kBinary:
        EXPECT_TRUE(IsBinaryFile(c.in));
        break;
      case Op::kText:
        EXPECT_FALSE(IsBinaryFile(c.in));
        break;
    }
  }
}

TEST(PathRulesTest, ComparisonKeys) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Cleaning: the key does not validate, so roots, drives and leading ".." stay.
      {"a//b///c", "a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"..\\..\\x", "../../x"},
      {"C:\\Docs\\A.txt", "c:/docs/a.txt"},
      {"a/./b/.", "a/b"},
      {"a/..", "."},
      {".../a", ".../a"},
      {"a..b/.c", "a..b/.c"},
      // Folding is full, not Turkic, and the folded text is not normalised again: U+01F0 (j with caron) folds to j
      // followed by U+030C, which NFC would compose back.
      {"I", "i"},
      {"\xC4\xB0", "i\xCC\x87"},               // U+0130 capital I with dot above
      {"\xEF\xAC\x81le", "file"},              // U+FB01 ligature fi
      {"\xE1\xBA\x9E", "ss"},                  // U+1E9E capital sharp s
      {"\xC7\xB0", "j\xCC\x8C"},               // U+01F0
      {"J\xCC\x8C", "j\xCC\x8C"},              // J + U+030C has no composed form
      {"\xE2\x84\xAA", "k"},                   // U+212A Kelvin sign
      {"\xE2\x84\xAB", "\xC3\xA5"},            // U+212B Angstrom sign: NFC gives U+00C5, folding U+00E5
      // Invalid UTF-8 passes through as bytes, and ASCII around it is still folded.
      {"\xFF/A", "\xFF/a"},
      {"A\xC3", "a\xC3"},
      {"E\xFF\xCC\x81", "e\xFF\xCC\x81"},
      {std::string("a\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeRelativePath(c.in), c.want) << Quote(c.in);
  }
}

// Paths built from pieces that stress the cleaner and the ASCII/Unicode split, against a plain reference: "\" to
// "/", the platform's cleaning, then NFC and full folding.
TEST(PathRulesTest, KeyEqualsReferenceOnRandomPaths) {
  const std::vector<std::string> pieces = {
      // ASCII first, with the neighbours of the letter ranges, for the word-at-a-time folding.
      "a", "B", ".", "..", "/", "\\", "//", "Z.", "x y", "@AZ[`az{", "\x7F\x01",
      "\xC3\x89", "E" + kAcute, kSharpS, "\xC7\xB0", "\xFF",
  };
  const size_t asciiPieces = 11;
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    const int n = static_cast<int>(rng() % 12);
    // Half the rounds stay ASCII, so both code paths are exercised.
    const size_t limit = round % 2 == 0 ? asciiPieces : pieces.size();
    for (int i = 0; i < n; ++i) path += pieces[rng() % limit];
    std::string slashed = path;
    for (char& ch : slashed) {
      if (ch == '\\') ch = '/';
    }
    const std::string want = unicode::FoldCase(unicode::NFC(platform::CleanPath(slashed)));
    ASSERT_EQ(NormalizeRelativePath(path), want) << Quote(path);
  }
}

TEST(PathRulesTest, PortablePathCheck) {
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {"A/B.TXT", true},
      {"a b/c d.txt", true},
      {"a/..b/c..d/.e", true},
      {"docs/\xC2\x80", true},         // U+0080: C1 controls are allowed
      {"COM10/conx/auxiliary", true},  // only whole device names are reserved
      {"CONOUT/com/lpt", true},
      {".Quillomar-data/x", true},
      {"a/.QUILLOMAR/x", true},
      {"\xCC\x81", true},  // a lone combining mark is still valid UTF-8
      {"a\\b.txt", false},
      {" a", false},
      {"a ", false},
      {"\xC2\xA0" "a", false},   // U+00A0 leading
      {"a\xE3\x80\x80", false},  // U+3000 trailing
      {"a\xC2\x85", false},      // U+0085 trailing
      {"a/", false},
      {"a//b", false},
      {"/a", false},
      {"/", false},
      {".", false},
      {"..", false},
      {"../a", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/..", false},
      {"a/b.", false},
      {"a/b /c", false},
      {"a/con.txt", false},
      {"a/COM1", false},
      {"AUX", false},
      {"a/nul .txt", false},
      {"a/LPT" + kSup1, false},
      {"a/x:y", false},
      {"a/x<y", false},
      {"a/x>y", false},
      {"a/x\"y", false},
      {"a/x|y", false},
      {"a/x?y", false},
      {"a/x*y", false},
      {".quillomar", false},
      {".quillomar/objects", false},
      {".QuilLomar/x", false},
      {"", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f" "b", false},
      {"a/\xFF", false},
      {"a/\xC3", false},           // truncated sequence
      {"a/\xED\xA0\x80", false},   // a surrogate
      {"a/\xC0\xAF", false},       // an overlong "/"
  };
  for (const Case& c : cases) {
    auto key = validatePortableFilePath(c.path);
    EXPECT_EQ(key.has_value(), c.valid) << Quote(c.path);
    if (key.has_value()) {
      EXPECT_EQ(*key, NormalizeRelativePath(c.path)) << Quote(c.path);
    }
  }
}

// The check reads each rule literally here (with a real cleaning pass for rule 6); the library folds rules 6 and 7
// into its component test. Random paths must get the same answer from both.
bool ReferencePortable(const std::string& p) {
  if (p.empty() || p.size() > 4096) return false;
  if (!ValidUTF8(p)) return false;
  if (p.find('\\') != std::string::npos) return false;
  if (IsWhiteSpace(DecodeRune(p).rune) || IsWhiteSpace(DecodeLastRune(p).rune)) return false;
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (platform::CleanPath(p) != p) return false;
  if (p == "." || p == ".." || p.starts_with("/") || p.starts_with("../")) return false;
  std::vector<std::string> comps;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    comps.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (unicode::SimpleFoldCase(comps[0]) == ".quillomar") return false;
  for (const std::string& c : comps) {
    if (!portablePathComponent(c)) return false;
  }
  return true;
}

TEST(PathRulesTest, PortableCheckEqualsLiteralRulesOnRandomPaths) {
  const std::vector<std::string> pieces = {
      "a", "/", ".", "..", " ", ":", "\\", "con", "\xC3\xA9", "\xE3\x80\x80", "\x01", ".quillomar", ".QUILLOMAR",
      "\xFF", "x.", "\xE2\x84\xAA",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 50000; ++round) {
    std::string path;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) path += pieces[rng() % pieces.size()];
    ASSERT_EQ(validatePortableFilePath(path).has_value(), ReferencePortable(path)) << Quote(path);
  }
}

TEST(PathRulesTest, PortablePathComponent) {
  struct Case {
    std::string component;
    bool ok;
  };
  const Case cases[] = {
      {"report.txt", true}, {".hidden", true},  {"a b", true},    {"COM10", true},   {"LPT", true},
      {"", false},          {".", false},       {"..", false},    {"x.", false},     {"x ", false},
      {"a<b", false},       {"a>b", false},     {"a:b", false},   {"a\"b", false},   {"a|b", false},
      {"a?b", false},       {"a*b", false},     {"a\\b", false},  {"prn", false},    {"Con.tar.gz", false},
      {"COM" + kSup1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(portablePathComponent(c.component), c.ok) << Quote(c.component);
}

TEST(PathRulesTest, ReservedDeviceNames) {
  struct Case {
    std::string name;
    bool reserved;
  };
  const Case cases[] = {
      {"aux", true},        {"AUX.tar.gz", true}, {"com0", true},      {"COM" + kSup1, true},
      {"LPT9 ", true},      {"conin$", true},     {"CONOUT$.log", true}, {"nul  .txt", true},
      {"con\xC4\xB1n$", true},  // U+0131 dotless i upper-cases to I
      {"com", false},       {"COM10", false},     {"auxiliary", false}, {"CONOUT", false},
      {" con", false},      {"con\t", false},     {"COM\xE2\x81\xB4", false},  // superscript four
      {"", false},          {".con", false},
      {"CONOUT$" + std::string(40, ' ') + ".txt", true},
      {"CONOUT$ $", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWindowsReservedName(c.name), c.reserved) << Quote(c.name);
}

// The device test upper-cases by Unicode rules. Every character whose upper case is plain ASCII (a-z, but also the
// dotless i, the long s and ligatures such as U+FB06 "st") is put in place of the letters it upper-cases to in every
// device name, and the test must still recognise the name.
TEST(PathRulesTest, ReservedNamesFollowUnicodeUpperCase) {
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* prefix : {"COM", "LPT"}) {
    for (char d = '0'; d <= '9'; ++d) devices.push_back(std::string(prefix) + d);
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) devices.push_back(std::string(prefix) + sup);
  }
  int substitutions = 0;
  for (char32_t cp = 0x61; cp <= kMaxRune; ++cp) {
    if (cp >= 0x80 && cp < 0xA0) continue;
    if (!ValidRune(cp)) continue;
    std::string ch;
    AppendRune(ch, cp);
    const std::string upper = unicode::ToUpper(ch);
    if (upper == ch) continue;
    bool ascii = true;
    for (const char b : upper) ascii = ascii && static_cast<unsigned char>(b) < 0x80;
    if (!ascii) continue;
    // The device test rules names out by length on the strength of this.
    EXPECT_LE(ch.size(), 2 * upper.size()) << Quote(ch);
    for (const std::string& device : devices) {
      for (size_t at = device.find(upper); at != std::string::npos; at = device.find(upper, at + 1)) {
        const std::string name = device.substr(0, at) + ch + device.substr(at + upper.size());
        EXPECT_TRUE(IsWindowsReservedName(name)) << Quote(name);
        ++substitutions;
      }
    }
  }
  EXPECT_GT(substitutions, 100);
}

TEST(PathRulesTest, WindowsUnkeepablePart) {
  struct Case {
    std::string path;
    std::string part;
  };
  const Case cases[] = {
      {"a/./b", ""},
      {"a/../b/..", ""},
      {"docs/report./x", "report."},
      {"nul.txt", "nul.txt"},
      {"a/name ", "name "},
      {"a/b /c", "b "},
      {"a//b/", ""},
      {"", ""},
      {"x/COM" + kSup1 + ".md/y", "COM" + kSup1 + ".md"},
      {"ok/name\\with-backslash/x", "name\\with-backslash"},
      {"a:b/c", ""},  // only what Windows cannot keep at all; other refusals belong to the portable check
      {"first./second.", "first."},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsUnkeepablePart(c.path), c.part) << Quote(c.path);
}

TEST(PathRulesTest, WindowsNameRefusals) {
  EXPECT_TRUE(RefuseWindowsUnkeepableName("docs/report.txt").has_value());
  EXPECT_TRUE(RefuseWindowsUnusableName("docs/./report.txt").has_value());

  auto saved = RefuseWindowsUnkeepableName("Docs\t1/con.txt/x");
  ASSERT_FALSE(saved.has_value());
  const auto* detail = As<WindowsUnkeepableNameError>(saved.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Path, "Docs\t1/con.txt/x");
  EXPECT_EQ(detail->Name, "con.txt");
  EXPECT_EQ(saved.error().Message(),
            "\"Docs\\t1/con.txt/x\" can't be saved: Windows can't keep the name \"con.txt\" (a device name such as "
            "CON, or a name ending in a dot or space); rename it, then save again");
  // The type survives wrapping.
  const Error wrapped = Errorf("save: %w", saved.error());
  ASSERT_NE(As<WindowsUnkeepableNameError>(wrapped), nullptr);
  EXPECT_EQ(As<WindowsUnkeepableNameError>(wrapped)->Name, "con.txt");

  auto opened = RefuseWindowsUnusableName("a/trailing. /b");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(),
            "\"a/trailing. /b\" can't be opened: Windows can't use the name \"trailing. \" (a device name such as "
            "CON, or a name ending in a dot or space); rename it");
  EXPECT_EQ(As<WindowsUnkeepableNameError>(opened.error()), nullptr);
}

TEST(PathRulesTest, PortableFileNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a/b:c?.txt", "a-b-c-.txt"},
      {" .report. ", "report"},
      {"aux", "aux-"},
      {"CON", "CON-"},
      {"lpt" + kSup1, "lpt" + kSup1 + "-"},
      {"con.txt", "con-.txt"},  // a "-" at the end would leave "con.txt-", still a device name
      {"nul .tar.gz", "nul -.tar.gz"},
      {"a\\b*c\"d<e>f|g", "a-b-c-d-e-f-g"},
      {std::string("\x01x\x1f\0", 4), "-x--"},
      {"...", ""},
      {"", ""},
      {" . auxiliary", "auxiliary"},
      {"caf\xC3\xA9 menu.md", "caf\xC3\xA9 menu.md"},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(PortableFileName(c.in), c.want) << Quote(c.in);
}

// Whatever goes in, a non-empty result is a component every device can store.
TEST(PathRulesTest, PortableFileNameIsAlwaysAPortableComponent) {
  const std::vector<std::string> pieces = {"a", "con", "AUX", ".", " ", "/", ":", "?", "\\", "\x01", "LPT",
                                           kSup1, "1", "\xC3\xA9", "\xFF", "\"", "$", "in"};
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) name += pieces[rng() % pieces.size()];
    const std::string out = PortableFileName(name);
    if (out.empty()) continue;
    ASSERT_TRUE(portablePathComponent(out)) << Quote(name) << " -> " << Quote(out);
    ASSERT_TRUE(ValidUTF8(out)) << Quote(name);
  }
}

TEST(PathRulesTest, RelativeName) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/d/root", "/d/root/a/b.txt", "a/b.txt"},
      {"/d/root/", "/d/root/a/", "a"},
      {"/d/root", "/d/root", "."},
      {"/d/root/x", "/d/root/y/z", "../y/z"},
      {"/d/root/x/y", "/d/root", "../.."},
      {"/", "/a/b", "a/b"},
      {"a", "b", "../b"},
      {".", "a/b", "a/b"},
      {"/d/root", "rel/a.txt", "a.txt"},  // one rooted, one not: no relative path, so the final element
      {"rel", "/abs/b/", "b"},
      {"../x", "a/c", "c"},  // a root that climbs out cannot be left by ".."
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeName(c.root, c.path), c.want) << Quote(c.root) << " " << Quote(c.path);
  }
}

TEST(PathParts, ParentAndLastOfSlashPaths) {
  struct Case {
    std::string_view path, parent, last;
  };
  const Case cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"}, {"c.txt", "", "c.txt"}, {"", "", ""},
      {"a/", "a", ""},               {"/a", "", "a"},         {"a\\b/c", "a\\b", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(LastOf(c.path), c.last) << c.path;
  }
}

}  // namespace pathrules_test
}  // namespace quillomar::pathrules
