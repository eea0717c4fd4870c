// The comparison key runs once per path in every scan, tree walk and history query, so its cost per path matters:
// pure-ASCII paths (most Dovezas) take the fast path with no ICU call and one allocation; paths with accented
// letters, composed or decomposed, go through NFC and full case folding. The floor is a plain copy of the path
// (one allocation and a memcpy), measured alongside. Each benchmark cycles through a set of paths of mixed length and
// reports paths per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/pathrules/pathrules.h"

namespace pathrules_bench {

using namespace quillomar;

const std::vector<std::string>& AsciiPaths() {
  static const std::vector<std::string> paths = {
      "README.md",
      "docs/Quarterly Reports/2024/Q3 Summary - Final.docx",
      "Projects/Client Work/Acme Corp/Contracts/2023-11-02 Master Services Agreement (signed).pdf",
      "src/components/Header/index.tsx",
      "Data/exports/customers_2024_05.csv",
      "Notes\\Meeting notes\\2024-06-11 weekly sync.md",
      "Research/Papers/../Drafts/./chapter-03.tex",
      "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/leaf.txt",
  };
  return paths;
}

const std::vector<std::string>& UnicodePaths() {
  static const std::vector<std::string> paths = {
      "Dokumente/\xC3\x9C" "bersicht/Stra\xC3\x9F" "e Caf\xC3\xA9.txt",          // composed
      "Dokumente/U\xCC\x88" "bersicht/Strasse Cafe\xCC\x81.txt",                  // decomposed
      "R\xC3\xA9sum\xC3\xA9s/2024/Candidat \xC3\x89l\xC3\xA9onore.pdf",
      "\xE6\x96\x87\xE6\x9B\xB8/\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8 2024.docx",  // CJK
      "docs/Quarterly Reports/2024/Q3 Summary \xE2\x80\x93 Final.docx",           // one en dash in ASCII
      "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\xD1\x8B/\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.md",
  };
  return paths;
}

template <class F>
void Cycle(benchmark::State& state, const std::vector<std::string>& paths, F&& fn) {
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& p = paths[i];
    benchmark::DoNotOptimize(fn(p));
    bytes += p.size();
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CopyFloor_Ascii(benchmark::State& state) {
  Cycle(state, AsciiPaths(), [](const std::string& p) { return std::string(p); });
}
BENCHMARK(BM_CopyFloor_Ascii);

void BM_NormalizeRelativePath_Ascii(benchmark::State& state) {
  Cycle(state, AsciiPaths(), [](const std::string& p) { return pathrules::NormalizeRelativePath(p); });
}
BENCHMARK(BM_NormalizeRelativePath_Ascii);

void BM_NormalizeRelativePath_NonAscii(benchmark::State& state) {
  Cycle(state, UnicodePaths(), [](const std::string& p) { return pathrules::NormalizeRelativePath(p); });
}
BENCHMARK(BM_NormalizeRelativePath_NonAscii);

// The strict check that every path of a stored tree or commit passes (it ends by computing the key).
void BM_ValidatePortableFilePath_Ascii(benchmark::State& state) {
  static const std::vector<std::string> valid = {
      "README.md",
      "docs/Quarterly Reports/2024/Q3 Summary - Final.docx",
      "Projects/Client Work/Acme Corp/Contracts/2023-11-02 Master Services Agreement (signed).pdf",
      "src/components/Header/index.tsx",
  };
  Cycle(state, valid, [](const std::string& p) { return pathrules::validatePortableFilePath(p).has_value(); });
}
BENCHMARK(BM_ValidatePortableFilePath_Ascii);

}  // namespace pathrules_bench

BENCHMARK_MAIN();
