// Differential tests against an independent parser on generated documents: both must accept the same texts, read
// the same values, and our canonical text must mean the same as its input. The second parser is used only here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "core/json/json.h"

namespace quillomar::json {
namespace differential_test {

// Generates JSON texts with varied white space, escapes, UTF-8 and number forms. Keys are unique per object.
class Generator {
 public:
  explicit Generator(uint32_t seed, bool unicodeEscapes) : rng_(seed), unicodeEscapes_(unicodeEscapes) {}

  std::string Document() {
    std::string out;
    Space(out);
    Emit(out, 0);
    Space(out);
    return out;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  ", "  "};
    out += kSpaces[Pick(8)];
  }

  void Emit(std::string& out, int depth) {
    const size_t kind = depth >= 6 ? Pick(4) : Pick(7);
    switch (kind) {
      case 0: out += Pick(2) ? "true" : "false"; break;
      case 1: out += Pick(4) ? Number() : "null"; break;
      case 2: out += Number(); break;
      case 3: String(out); break;
      case 4:
      case 5: {
        out += '[';
        const size_t n = Pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          Space(out);
          Emit(out, depth + 1);
          Space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const size_t n = Pick(6);
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i) {
          std::string key;
          do {
            key = RawText(Pick(3) + (Pick(4) == 0 ? 0 : 1));
          } while (std::find(keys.begin(), keys.end(), key) != keys.end());
          keys.push_back(key);
          if (i) out += ',';
          Space(out);
          Quote(out, key);
          Space(out);
          out += ':';
          Space(out);
          Emit(out, depth + 1);
        }
        Space(out);
        out += '}';
      }
    }
  }

  std::string Number() {
    std::string s;
    if (Pick(3) == 0) s += '-';
    switch (Pick(6)) {
      case 0: s += '0'; break;
      case 1: s += std::to_string(Pick(1000)); break;
      case 2: s += std::to_string(std::uniform_int_distribution<uint64_t>()(rng_)); break;
      case 3: s += "123456789012345678901234567"; break;  // beyond 64 bits
      default: s += std::to_string(1 + Pick(99999)); break;
    }
    if (Pick(3) == 0) {
      s += '.';
      for (size_t i = 0, n = 1 + Pick(12); i < n; ++i) s += static_cast<char>('0' + Pick(10));
    }
    if (Pick(4) == 0) {
      s += Pick(2) ? 'e' : 'E';
      const size_t sign = Pick(3);
      if (sign == 1) s += '+';
      if (sign == 2) s += '-';
      s += std::to_string(Pick(280));
    }
    return s;
  }

  // Raw (unescaped) text made of characters of several widths.
  std::string RawText(size_t words) {
    static const char* kPieces[] = {"a", "Z", "key", " ", "<", ">", "&", "\"", "\\", "/", "\n", "\t", "\x01",
                                    "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                    "0", "_", "long text of several plain ascii words"};
    std::string s;
    for (size_t i = 0; i < words; ++i) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }

  void String(std::string& out) { Quote(out, RawText(Pick(6))); }

  // Writes text as a JSON string, choosing among the legal spellings of each character.
  void Quote(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      const std::string_view ch = text.substr(i, len);
      i += len;
      if (c == '"' || c == '\\' || c < 0x20) {
        switch (c) {
          case '"': out += "\\\""; continue;
          case '\\': out += "\\\\"; continue;
          case '\n':
            if (Pick(2)) {
              out += "\\n";
              continue;
            }
            break;
          case '\t':
            if (Pick(2)) {
              out += "\\t";
              continue;
            }
            break;
          default: break;
        }
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      if (c == '/' && Pick(2)) {
        out += "\\/";
        continue;
      }
      if (unicodeEscapes_ && Pick(3) == 0) {
        // \u escapes, upper or lower case hex, surrogate pairs for the astral plane.
        char32_t r;
        if (len == 1) r = c;
        else if (len == 2) r = (c & 0x1F) << 6 | (ch[1] & 0x3F);
        else if (len == 3) r = (c & 0x0F) << 12 | (ch[1] & 0x3F) << 6 | (ch[2] & 0x3F);
        else r = (c & 0x07) << 18 | (ch[1] & 0x3F) << 12 | (ch[2] & 0x3F) << 6 | (ch[3] & 0x3F);
        const auto unit = [&](uint32_t u) {
          const char* digits = Pick(2) ? "0123456789abcdef" : "0123456789ABCDEF";
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 0xF];
        };
        if (r >= 0x10000) {
          unit(0xD800 + ((r - 0x10000) >> 10));
          unit(0xDC00 + ((r - 0x10000) & 0x3FF));
        } else {
          unit(r);
        }
        continue;
      }
      out += ch;
    }
    out += '"';
  }

  std::mt19937 rng_;
  bool unicodeEscapes_;
};

// Compares our value with the other parser's, member order included.
::testing::AssertionResult Same(const Value& ours, const nlohmann::ordered_json& theirs, const std::string& path) {
  using nlohmann::ordered_json;
  switch (theirs.type()) {
    case ordered_json::value_t::null:
      if (ours.IsNull()) return ::testing::AssertionSuccess();
      break;
    case ordered_json::value_t::boolean:
      if (ours.IsBool() && ours.AsBool() == theirs.get<bool>()) return ::testing::AssertionSuccess();
      break;
    case ordered_json::value_t::number_integer:
      if (ours.IsNumber() && ours.ToInt64() && *ours.ToInt64() == theirs.get<int64_t>()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case ordered_json::value_t::number_unsigned:
      if (ours.IsNumber() && ours.ToUint64() && *ours.ToUint64() == theirs.get<uint64_t>()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case ordered_json::value_t::number_float:
      if (ours.IsNumber() && ours.ToDouble() && *ours.ToDouble() == theirs.get<double>()) {
        return ::testing::AssertionSuccess();
      }
      break;
    case ordered_json::value_t::string:
      if (ours.IsString() && ours.Text() == theirs.get_ref<const std::string&>()) return ::testing::AssertionSuccess();
      break;
    case ordered_json::value_t::array: {
      if (!ours.IsArray() || ours.Items().size() != theirs.size()) break;
      for (size_t i = 0; i < theirs.size(); ++i) {
        auto r = Same(ours.Items()[i], theirs[i], path + "[" + std::to_string(i) + "]");
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case ordered_json::value_t::object: {
      if (!ours.IsObject() || ours.Members().size() != theirs.size()) break;
      size_t i = 0;
      for (auto it = theirs.begin(); it != theirs.end(); ++it, ++i) {
        const Member& m = ours.Members()[i];
        if (m.key != it.key()) return ::testing::AssertionFailure() << path << ": key " << m.key << " vs " << it.key();
        auto r = Same(m.value, it.value(), path + "." + m.key);
        if (!r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    default:
      break;
  }
  return ::testing::AssertionFailure() << path << ": ours " << Write(ours, kPlain).value_or("?") << " theirs "
                                       << theirs.dump();
}

}  // namespace differential_test

TEST(JsonDifferential, SameValuesAsASecondParser) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    differential_test::Generator gen(seed, seed % 2 == 0);
    const std::string doc = gen.Document();
    auto ours = Parse(doc);
    ASSERT_TRUE(ours) << doc << "\n" << ours.error().Message();
    const auto theirs = nlohmann::ordered_json::parse(doc, nullptr, false);
    ASSERT_FALSE(theirs.is_discarded()) << doc;
    ASSERT_TRUE(differential_test::Same(*ours, theirs, "$")) << doc;

    // The canonical text means the same as the input (the other parser sorts keys in its default form), reads
    // back to itself, and every writer's output reads back to the same value.
    auto canonical = Canonical(*ours);
    ASSERT_TRUE(canonical) << canonical.error().Message();
    ASSERT_EQ(nlohmann::json::parse(*canonical), nlohmann::json::parse(doc)) << doc << "\n" << *canonical;
    auto again = Parse(*canonical);
    ASSERT_TRUE(again);
    ASSERT_EQ(*Canonical(*again), *canonical) << "canonical form is not idempotent for " << doc;
    for (const Style& style : {kCompact, kPlain, kFile}) {
      auto text = Write(*ours, style);
      ASSERT_TRUE(text);
      auto back = Parse(*text);
      ASSERT_TRUE(back) << *text;
      ASSERT_EQ(*back, *ours) << *text;
    }
  }
}

TEST(JsonDifferential, SameVerdictOnDamagedDocuments) {
  // ASCII damage only, so that both parsers see valid UTF-8 (where this system deliberately differs).
  static const char kChars[] = "{}[],:\"\\0123456789.eE+-tfnalrsu /x\n";
  std::mt19937 rng(7);
  size_t rejected = 0;
  size_t total = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    differential_test::Generator gen(seed, false);
    const std::string doc = gen.Document();
    for (int round = 0; round < 12; ++round) {
      std::string text = doc;
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        std::vector<size_t> ascii;
        for (size_t i = 0; i < text.size(); ++i) {
          if (static_cast<unsigned char>(text[i]) < 0x80) ascii.push_back(i);
        }
        const char ch = kChars[rng() % (sizeof kChars - 1)];
        const size_t at = ascii.empty() ? text.size() : ascii[rng() % ascii.size()];
        switch (rng() % 3) {
          case 0: text.insert(text.begin() + static_cast<ptrdiff_t>(at), ch); break;
          case 1: if (at < text.size()) text.erase(at, 1); break;
          default: if (at < text.size()) text[at] = ch; break;
        }
      }
      std::string theirError;
      bool theirs = true;
      try {
        const auto parsed = nlohmann::ordered_json::parse(text);
        (void)parsed;
      } catch (const nlohmann::json::exception& e) {
        theirs = false;
        theirError = e.what();
      }
      // By design this system reads a lone surrogate escape as U+FFFD and keeps the text of any number.
      if (theirError.find("surrogate") != std::string::npos) continue;
      if (theirError.find("number overflow") != std::string::npos) continue;
      ParseOptions keep;
      keep.allowDuplicateKeys = true;  // the other parser accepts repeated keys
      auto ours = Parse(text, keep);
      ++total;
      if (!theirs) ++rejected;
      ASSERT_EQ(ours.has_value(), theirs) << text << "\nours: " << (ours ? "ok" : ours.error().Message())
                                          << "\ntheirs: " << theirError;
      // Values are compared when no key repeats (the other parser keeps one member of a repeated key).
      if (auto strict = Parse(text); strict) {
        ASSERT_TRUE(differential_test::Same(*strict, nlohmann::ordered_json::parse(text), "$")) << text;
      }
    }
  }
  // The damage must mostly break documents, or the test proves little.
  EXPECT_GT(rejected, total / 2);
}

}  // namespace quillomar::json
