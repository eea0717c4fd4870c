// Throughput of the JSON hot paths (every object identity passes through the canonical writer) and of SHA-256.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace json_bench {

using namespace quillomar;

// A document shaped like stored records: objects with identities, names, tags, numbers and nested members, keys in
// declaration (unsorted) order, some escapes and non-ASCII text.
std::string RecordsDocument(size_t records) {
  std::mt19937 rng(42);
  std::string s = "[";
  for (size_t i = 0; i < records; ++i) {
    if (i) s += ',';
    s += R"({"revisionId":"rev-)" + std::to_string(rng()) + R"(","name":"Quarterly report \u00e9 <draft> )" +
         std::to_string(i) + R"(","path":"docs/reports/2024/q)" + std::to_string(i % 4) +
         R"(.md","size":)" + std::to_string(rng() % 1000000) + R"(,"ratio":0.)" + std::to_string(rng() % 1000) +
         R"(,"tags":["finance","quarterly","résumé"],"modified":"2024-05-01T10:20:30.123456789Z",)"
         R"("meta":{"enabled":true,"owner":null,"digest":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}})";
  }
  s += "]";
  return s;
}

// Long texts: the string scanner's fast path.
std::string TextDocument() {
  std::string s = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    s += "\"";
    for (int j = 0; j < 8; ++j) s += "A line of ordinary prose in a document, with a tab\\t and a quote \\\" now and then. ";
    s += "\"";
  }
  s += "]";
  return s;
}

const std::string& Records() {
  static const std::string doc = RecordsDocument(4000);
  return doc;
}
const std::string& Texts() {
  static const std::string doc = TextDocument();
  return doc;
}

void Tokenize(benchmark::State& state, const std::string& doc, bool duplicates) {
  json::TokenizerOptions options;
  options.limits = json::kPortableLimits;
  options.rejectDuplicateKeys = duplicates;
  for (auto _ : state) {
    json::Tokenizer t(doc, options);
    size_t n = 0;
    for (;;) {
      auto tok = t.Next();
      if (!tok) state.SkipWithError("tokenizer failed");
      if (!tok || tok->kind == json::TokenKind::kEnd) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_TokenizeRecords(benchmark::State& state) { Tokenize(state, Records(), false); }
void BM_TokenizeRecordsDuplicateCheck(benchmark::State& state) { Tokenize(state, Records(), true); }
void BM_TokenizeTexts(benchmark::State& state) { Tokenize(state, Texts(), false); }

// The records read member by member through the record reader, as the stored-format decoders read them: a few
// members matched by name and read, the rest skipped. Compare with BM_TokenizeRecords, the bare token stream.
void BM_RecordReaderRecords(benchmark::State& state) {
  constexpr std::string_view names[] = {"revisionId", "size", "tags"};
  const std::string& doc = Records();
  for (auto _ : state) {
    json::RecordReader in(doc);
    std::string text;
    int64_t n = 0;
    size_t tags = 0;
    auto first = in.Next();
    if (!first) state.SkipWithError("reader failed");
    auto st = in.Elements(*first, "array", [&](size_t) -> Status {
      auto record = in.Next();
      if (!record) return Fail(record.error());
      return in.Members(*record, "object", [&](const std::string& key) -> Status {
        auto v = in.Next();
        if (!v) return Fail(v.error());
        switch (json::MatchField(key, names)) {
          case 0:
            return in.Text(*v, text);
          case 1:
            return in.Int(*v, n);
          case 2:
            return in.Elements(*v, "array", [&](size_t) -> Status {
              auto tag = in.Next();
              if (!tag) return Fail(tag.error());
              ++tags;
              return in.Text(*tag, text);
            });
          default:
            return in.Skip(*v);
        }
      });
    });
    if (!st) state.SkipWithError("reader failed");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ParseRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::Parse(Records());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Records().size()));
}

void Write(benchmark::State& state, const std::string& doc, const json::Style& style) {
  const json::Value v = *json::Parse(doc);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, style);
    w.WriteValue(v);
    if (!w.Finish()) state.SkipWithError("writer failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CanonicalRecords(benchmark::State& state) { Write(state, Records(), json::kCanonical); }
void BM_CanonicalTexts(benchmark::State& state) { Write(state, Texts(), json::kCanonical); }
void BM_CompactRecords(benchmark::State& state) { Write(state, Records(), json::kCompact); }
void BM_FileFormRecords(benchmark::State& state) { Write(state, Records(), json::kFile); }

// Records streamed field by field into the canonical writer, which reorders each object as it closes.
struct Entry {
  std::string revisionId, name, path;
  int64_t size;
  double ratio;
  std::vector<std::string> tags;
};
void ToJSON(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Field("revisionId", e.revisionId);
  w.Field("name", e.name);
  w.Field("path", e.path);
  w.Field("size", e.size);
  w.Field("ratio", e.ratio);
  w.Field("tags", e.tags);
  w.EndObject();
}

void BM_CanonicalStreamedRecords(benchmark::State& state) {
  std::vector<Entry> entries;
  for (int i = 0; i < 4000; ++i) {
    entries.push_back(Entry{"rev-" + std::to_string(i * 7919), "Quarterly report <draft> " + std::to_string(i),
                            "docs/reports/2024/q" + std::to_string(i % 4) + ".md", i * 31, i / 7.0,
                            {"finance", "quarterly", "r\xC3\xA9sum\xC3\xA9"}});
  }
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, json::kCanonical);
    w.Write(entries);
    if (!w.Finish()) state.SkipWithError("writer failed");
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto d = Sha256Of(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_TokenizeRecords);
BENCHMARK(BM_TokenizeRecordsDuplicateCheck);
BENCHMARK(BM_TokenizeTexts);
BENCHMARK(BM_RecordReaderRecords);
BENCHMARK(BM_ParseRecords);
BENCHMARK(BM_CanonicalRecords);
BENCHMARK(BM_CanonicalTexts);
BENCHMARK(BM_CompactRecords);
BENCHMARK(BM_FileFormRecords);
BENCHMARK(BM_CanonicalStreamedRecords);
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace json_bench

BENCHMARK_MAIN();
