#include "core/VersionControlLib/merge/linemerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillomar::merge {
namespace linemerge_test {

// Each letter becomes one line with its newline: L("abc") == "a\nb\nc\n".
std::string L(std::string_view letters) {
  std::string out;
  for (char c : letters) {
    out.push_back(c);
    out.push_back('\n');
  }
  return out;
}

TEST(SplitMergeLines, CutsAfterEveryNewlineAndKeepsTheTail) {
  EXPECT_TRUE(splitMergeLines("").empty());
  EXPECT_EQ(splitMergeLines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a\r\n", "b\n", "\n", "c"}));
  EXPECT_EQ(splitMergeLines("\n"), (std::vector<std::string_view>{"\n"}));
}

TEST(TrimLineEnding, RemovesOneNewlineThenOneCarriageReturn) {
  EXPECT_EQ(trimLineEnding("a\r\n"), "a");
  EXPECT_EQ(trimLineEnding("a\n\n"), "a\n");
  EXPECT_EQ(trimLineEnding("a\r\r\n"), "a\r");
  EXPECT_EQ(trimLineEnding("a\r"), "a");
  EXPECT_EQ(trimLineEnding(""), "");
}

std::vector<lineHunk> HunksOf(std::string_view base, std::string_view side) {
  const auto b = splitMergeLines(base);
  const auto s = splitMergeLines(side);
  return lineHunks(b, s, 1);
}

TEST(LineHunks, Table) {
  struct Case {
    const char* name;
    std::string base;
    std::string side;
    std::vector<lineHunk> want;
  };
  const std::vector<Case> cases = {
      {"equal", L("abc"), L("abc"), {}},
      {"both empty", "", "", {}},
      {"greedy walk deletes a base line first on ties", L("aba"), L("bab"), {{0, 1, 0, 0, 1}, {3, 3, 2, 3, 1}}},
      {"replaced middle line", L("abc"), L("aXc"), {{1, 2, 1, 2, 1}}},
      {"pure insertion after common prefix and suffix", L("ac"), L("abbc"), {{1, 1, 1, 3, 1}}},
      {"pure deletion", L("abcd"), L("ad"), {{1, 3, 1, 1, 1}}},
      {"two separate changes", L("abcde"), L("aXcYe"), {{1, 2, 1, 2, 1}, {3, 4, 3, 4, 1}}},
      {"carriage return makes a line differ", "a\nb\n", "a\r\nb\n", {{0, 1, 0, 1, 1}}},
      {"suffix does not reach into the prefix", L("aa"), L("aaa"), {{2, 2, 2, 3, 1}}},
      {"everything added", "", L("ab"), {{0, 0, 0, 2, 1}}},
      {"everything removed", L("ab"), "", {{0, 2, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HunksOf(c.base, c.side), c.want) << c.name;
  }
}

TEST(LineHunks, TableBoundIsFourMillionCells) {
  // Middles of k distinct lines each, sharing one line in their centre. With k = 1999 the table has exactly
  // 2000 * 2000 cells and still finds the shared line; with k = 2000 it would exceed the bound and the whole
  // middle becomes one hunk.
  auto text = [](char tag, size_t k) {
    std::string out = "head\n";
    for (size_t i = 0; i < k; i++) out += i == k / 2 ? std::string("shared\n") : tag + std::to_string(i) + "\n";
    return out + "tail\n";
  };
  const size_t fits = 1999;
  const std::vector<lineHunk> aroundShared = {{1, 1 + fits / 2, 1, 1 + fits / 2, 1},
                                              {2 + fits / 2, 1 + fits, 2 + fits / 2, 1 + fits, 1}};
  EXPECT_EQ(HunksOf(text('b', fits), text('s', fits)), aroundShared);
  const size_t over = 2000;
  EXPECT_EQ(HunksOf(text('b', over), text('s', over)), (std::vector<lineHunk>{{1, 1 + over, 1, 1 + over, 1}}));
}

TEST(CombineTextLines, WithBase) {
  struct Case {
    const char* name;
    std::string base, local, origin, want;
  };
  const std::vector<Case> cases = {
      {"changes that do not overlap", L("abc"), L("aBc"), L("abC"), L("aBC")},
      {"conflicting middle line keeps local then origin", L("abc"), L("aXc"), L("aYc"), L("aXYc")},
      {"the same change on both sides appears once", L("abc"), L("aXc"), L("aXc"), L("aXc")},
      {"an insertion touching a change at its end is its own group", L("abc"), L("aBc"), L("abZc"), L("aBZc")},
      {"only origin changed", L("abc"), L("abc"), L("abYc"), L("abYc")},
      {"both delete the same line", L("abc"), L("ac"), L("ac"), L("ac")},
      {"local deletes, origin edits the same line", L("abc"), L("ac"), L("aYc"), L("aYc")},
      {"insertions at the same point on both sides", L("ac"), L("aXc"), L("aYc"), L("aXYc")},
      {"local without final newline conflicting at the end", "a\nb\n", "a\nX", "a\nY\n", "a\nX\nY\n"},
      {"origin without final newline gets none added", "a\nb\n", "a\nX\n", "a\nY", "a\nX\nY"},
      {"empty base, both add", "", L("x"), L("y"), L("xy")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombineTextLines(c.base, c.local, c.origin, true), c.want) << c.name;
  }
}

TEST(CombineTextLines, ChangedMiddlesBeyondTheTableBoundGiveLocalThenOrigin) {
  std::string base = "first\n", local = "first\n", origin = "first\n";
  std::string localMiddle, originMiddle;
  for (int i = 0; i < 2100; i++) {
    base += "b" + std::to_string(i) + "\n";
    localMiddle += "l" + std::to_string(i) + "\n";
    originMiddle += "o" + std::to_string(i) + "\n";
  }
  local += localMiddle + "last\n";
  origin += originMiddle + "last\n";
  base += "last\n";
  EXPECT_EQ(CombineTextLines(base, local, origin, true), "first\n" + localMiddle + originMiddle + "last\n");
}

TEST(CombineTextLines, WithoutBase) {
  struct Case {
    const char* name;
    std::string local, origin, want;
  };
  const std::vector<Case> cases = {
      {"carriage return does not hide a present line", "x\ny", "y\r\nz\n", "x\ny\nz\n"},
      {"repeated missing origin lines are each kept", L("a"), L("bab"), L("abb")},
      {"nothing missing adds nothing", "a", L("a"), "a"},
      {"empty local takes the origin lines", "", L("ab"), L("ab")},
      {"empty origin", L("ab"), "", L("ab")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombineTextLines("ignored\n", c.local, c.origin, false), c.want) << c.name;
  }
}

TEST(ErrFileCannotBeCombined, WrapsAreRecognised) {
  EXPECT_EQ(ErrFileCannotBeCombined().Message(), "file cannot be combined");
  const Error wrapped = Errorf("%s: %w because one side deleted it", "Notes.txt", ErrFileCannotBeCombined());
  EXPECT_TRUE(Is(wrapped, ErrFileCannotBeCombined()));
}

}  // namespace linemerge_test
}  // namespace quillomar::merge
