#include "core/VersionControlLib/stateindex/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/sha256.h"
#include "core/json/json.h"

namespace quillomar::stateindex {
namespace format_test {

const std::string kID1(64, '1');
const std::string kID2(64, '2');
const std::string kRouteOfA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

TEST(IndexKeys, Validity) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(1024, 'k'), true},
      {std::string(1025, 'k'), false},
      {"", false},
      {" a", false},
      {"a ", false},
      {"\ta", false},
      {"a\t", false},
      {"a\tb", true},
      {"a b", true},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"\xC2\xA0" "a", false},  // no-break space is white space
      {"a\xE3\x80\x80", false},  // ideographic space
      {"a\xFF", false},          // not UTF-8
      {"caf\xC3\xA9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validIndexKey(c.key), c.valid) << "key: " << c.key;
}

TEST(IndexKeys, Routes) {
  const std::string digits96 = std::string(32, 'a') + std::string(64, '0');
  const std::string ordered = "ordered:" + digits96;
  EXPECT_EQ(indexKeyRoute(ordered), digits96.substr(0, 64));
  EXPECT_EQ(indexKeyRoute("a"), kRouteOfA);
  // The same text with an upper-case digit or prefix, or one digit short, routes by its digest.
  std::string upperDigit = ordered;
  upperDigit[20] = 'A';
  const std::string upperPrefix = "ORDERED:" + digits96;
  const std::string shorter = ordered.substr(0, 103);
  for (const std::string& k : {upperDigit, upperPrefix, shorter}) EXPECT_EQ(indexKeyRoute(k), Sha256Hex(k)) << k;
}

TEST(IndexKeys, OrderedIndexKey) {
  const std::string group(32, 'f');
  auto key = OrderedIndexKey(group, "record-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "ordered:" + group + Sha256Hex("record-1"));
  EXPECT_EQ(indexKeyRoute(*key), group + Sha256Hex("record-1").substr(0, 32));
  const std::pair<std::string, std::string> bad[] = {
      {std::string(31, 'f'), "x"}, {std::string(33, 'f'), "x"}, {std::string(32, 'F'), "x"},
      {std::string(31, 'f') + "g", "x"}, {group, ""}, {group, " x"}};
  for (const auto& [g, id] : bad) {
    auto got = OrderedIndexKey(g, id);
    ASSERT_FALSE(got) << g << " " << id;
    EXPECT_EQ(got.error().Message(), "ordered index requires 32 lowercase hex digits and an identity");
  }
}

// ---- Nodes ----

indexNode Leaf(std::string prefix, std::vector<std::pair<std::string, std::string>> entries) {
  indexNode n;
  n.version = 1;
  n.prefix = std::move(prefix);
  for (auto& [k, id] : entries) n.entries.push_back(nodeEntry{k, id, indexKeyRoute(k)});
  return n;
}

TEST(IndexNodeFormat, EncodesMembersInTableOrder) {
  EXPECT_EQ(encodeIndexNode(Leaf("", {{"a<&>", kID1}})),
            R"({"version":1,"prefix":"","entries":[{"key":"a\u003c\u0026\u003e","objectId":")" + kID1 + R"("}]})");
  indexNode inner;
  inner.prefix = "c";
  inner.children = {{3, objects::IdOf(kID1)}, {15, objects::IdOf(kID2)}};
  EXPECT_EQ(encodeIndexNode(inner), R"({"version":1,"prefix":"c","children":[{"slot":3,"objectId":")" + kID1 +
                                        R"("},{"slot":15,"objectId":")" + kID2 + R"("}]})");
}

TEST(IndexNodeFormat, RoundTripsAndReferences) {
  const std::string leaf = encodeIndexNode(Leaf("c", {{"a", kID1}}));
  auto node = decodeIndexNode(leaf);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->prefix, "c");
  ASSERT_EQ(node->entries.size(), 1u);
  EXPECT_EQ(node->entries[0].route, kRouteOfA);
  EXPECT_EQ(encodeIndexNode(*node), leaf);
  auto refs = indexReferences(leaf);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, std::vector<objects::ObjectId>{objects::IdOf(kID1)});

  const std::string inner =
      R"({"version":1,"prefix":"","children":[{"slot":0,"objectId":")" + kID2 + R"("},{"slot":1,"objectId":")" +
      kID1 + R"("}]})";
  refs = indexReferences(inner);
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(*refs, (std::vector<objects::ObjectId>{objects::IdOf(kID2), objects::IdOf(kID1)}));
}

TEST(IndexNodeFormat, DecodingRules) {
  const std::string entryA = R"({"key":"a","objectId":")" + kID1 + R"("})";
  std::string entries33;
  for (int i = 0; i < 33; ++i) {
    if (i > 0) entries33 += ",";
    entries33 += R"({"key":"k)" + std::to_string(i) + R"(","objectId":")" + kID1 + R"("})";
  }
  const std::string child0 = R"({"slot":0,"objectId":")" + kID1 + R"("})";
  struct Case {
    std::string name;
    std::string payload;
    std::string message;  // exact message; empty to only require failure
  };
  const Case cases[] = {
      {"trailing value", R"({"version":1,"prefix":"","entries":[)" + entryA + "]} {}",
       "unexpected trailing record object data"},
      {"trailing garbage", R"({"version":1,"prefix":"","entries":[)" + entryA + "]}x",
       "unexpected trailing record object data"},
      {"undeclared member", R"({"version":1,"prefix":"","entries":[)" + entryA + R"(],"extra":1})", ""},
      {"undeclared entry member", R"({"version":1,"prefix":"","entries":[{"key":"a","objectId":")" + kID1 +
                                      R"(","x":1}]})",
       ""},
      {"repeated member", R"({"version":1,"version":1,"prefix":"","entries":[)" + entryA + "]}", ""},
      {"not an object", "[]", ""},
      {"version 2", R"({"version":2,"prefix":"","entries":[)" + entryA + "]}", "invalid index node"},
      {"version missing", R"({"prefix":"","entries":[)" + entryA + "]}", "invalid index node"},
      {"null payload", "null", "invalid index node"},
      {"upper-case prefix", R"({"version":1,"prefix":"C","entries":[)" + entryA + "]}", "invalid index node"},
      {"prefix of 65 digits", R"({"version":1,"prefix":")" + std::string(65, 'c') + R"(","entries":[)" + entryA + "]}",
       "invalid index node"},
      {"empty node", R"({"version":1,"prefix":""})", "invalid index node"},
      {"entries and children", R"({"version":1,"prefix":"","entries":[)" + entryA + "],\"children\":[" + child0 + "]}",
       "invalid index node"},
      {"33 entries", R"({"version":1,"prefix":"","entries":[)" + entries33 + "]}", "invalid index node"},
      {"invalid key", R"({"version":1,"prefix":"","entries":[{"key":" a","objectId":")" + kID1 + R"("}]})",
       "invalid index entry"},
      {"short object id", R"({"version":1,"prefix":"","entries":[{"key":"a","objectId":"abc"}]})",
       "invalid index entry"},
      {"route outside prefix", R"({"version":1,"prefix":"0","entries":[)" + entryA + "]}", "invalid index entry"},
      {"repeated entry", R"({"version":1,"prefix":"","entries":[)" + entryA + "," + entryA + "]}",
       "invalid index entry"},
      {"slot 16", R"({"version":1,"prefix":"","children":[{"slot":16,"objectId":")" + kID1 + R"("}]})",
       "invalid index child"},
      {"slot -1", R"({"version":1,"prefix":"","children":[{"slot":-1,"objectId":")" + kID1 + R"("}]})",
       "invalid index child"},
      {"short child id", R"({"version":1,"prefix":"","children":[{"slot":1,"objectId":"abc"}]})",
       "invalid index child"},
      {"child id not hexadecimal",
       R"({"version":1,"prefix":"","children":[{"objectId":")" + std::string(64, 'g') + R"(","slot":1}]})",
       "invalid index child"},
      {"slots not ascending", R"({"version":1,"prefix":"","children":[{"slot":1,"objectId":")" + kID1 +
                                  R"("},{"slot":1,"objectId":")" + kID2 + R"("}]})",
       "invalid index child"},
      {"child below a full route", R"({"version":1,"prefix":")" + std::string(64, 'c') + R"(","children":[)" +
                                       child0 + "]}",
       "invalid index child"},
  };
  for (const Case& c : cases) {
    auto got = decodeIndexNode(c.payload);
    ASSERT_FALSE(got) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  // Upper-case object ids are accepted; writers produce lower case.
  std::string upper = kID1;
  upper[0] = 'A';
  EXPECT_TRUE(decodeIndexNode(R"({"version":1,"prefix":"","entries":[{"key":"a","objectId":")" + upper + R"("}]})"));
  // A child's id is a value: its upper-case spelling names the same child, written back in lower case.
  auto child = decodeIndexNode(R"({"version":1,"prefix":"","children":[{"slot":2,"objectId":")" + upper + R"("}]})");
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(encodeIndexNode(*child), R"({"version":1,"prefix":"","children":[{"slot":2,"objectId":")" +
                                         objects::IdOf(upper).Hex() + R"("}]})");
  // A payload over 16 MiB is refused before decoding.
  auto big = decodeIndexNode(std::string(maximumIndexMetadataBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "index node exceeds metadata limit");
}

// ---- Records ----

TEST(RecordFormat, RawDataIsKept) {
  const std::string payload = R"({"version":1,"kind":"k","id":"i","data": { "b" : 2.50 ,"a":[1, 2]} ,"objects":[")" +
                              kID1 + R"(","2)" + kID2.substr(1) + R"("]})";
  auto r = decodeRecord(payload);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Data, R"({ "b" : 2.50 ,"a":[1, 2]})");
  EXPECT_EQ(r->Kind, "k");
  EXPECT_EQ(r->ID, "i");
  EXPECT_EQ(r->Objects, (std::vector<std::string>{kID1, kID2}));
  auto refs = recordReferences(payload);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<objects::ObjectId>{objects::IdOf(kID1), objects::IdOf(kID2)}));
  // Scalars and strings as data.
  for (std::string data : {"\"text\"", "0", "false", "[]"}) {
    auto s = decodeRecord(R"({"version":1,"kind":"k","id":"i","data":)" + data + "}");
    ASSERT_TRUE(s) << data;
    EXPECT_EQ(s->Data, data);
  }
}

TEST(RecordFormat, EncodesMembersInTableOrder) {
  IndexedRecord r{1, "kind<", "id", R"({"a":1})", {kID1}};
  EXPECT_EQ(encodeRecord(r), R"({"version":1,"kind":"kind\u003c","id":"id","data":{"a":1},"objects":[")" + kID1 +
                                 R"("]})");
  r.Objects.clear();
  EXPECT_EQ(encodeRecord(r), R"({"version":1,"kind":"kind\u003c","id":"id","data":{"a":1}})");
}

TEST(RecordFormat, DecodingRules) {
  const std::string head = R"({"version":1,"kind":"k","id":"i","data":{})";
  std::string manyObjects;
  for (int i = 0; i <= 100000; ++i) {
    char buf[65];
    snprintf(buf, sizeof buf, "%064d", i);
    if (i > 0) manyObjects += ",";
    manyObjects += "\"" + std::string(buf) + "\"";
  }
  struct Case {
    std::string name;
    std::string payload;
    std::string message;
  };
  const Case cases[] = {
      {"null data", R"({"version":1,"kind":"k","id":"i","data":null})", "invalid committed record"},
      {"missing data", R"({"version":1,"kind":"k","id":"i"})", "invalid committed record"},
      {"version 0", R"({"kind":"k","id":"i","data":{}})", "invalid committed record"},
      {"bad kind", R"({"version":1,"kind":"","id":"i","data":{}})", "invalid committed record"},
      {"bad id", R"({"version":1,"kind":"k","id":"i\n","data":{}})", "invalid committed record"},
      {"too many objects", head + R"(,"objects":[)" + manyObjects + "]}", "invalid committed record"},
      {"repeated object", head + R"(,"objects":[")" + kID1 + R"(",")" + kID1 + R"("]})", "invalid record object edge"},
      {"objects out of order", head + R"(,"objects":[")" + kID2 + R"(",")" + kID1 + R"("]})",
       "invalid record object edge"},
      {"bad object id", head + R"(,"objects":["xyz"]})", "invalid record object edge"},
      {"trailing", head + "}}", "unexpected trailing record object data"},
      {"undeclared member", head + R"(,"more":1})", ""},
      {"broken data", R"({"version":1,"kind":"k","id":"i","data":{"a":}})", ""},
  };
  for (const Case& c : cases) {
    auto got = decodeRecord(c.payload);
    ASSERT_FALSE(got) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  auto big = decodeRecord(std::string(maximumIndexMetadataBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "record exceeds metadata limit");
}

TEST(RecordFormat, CanonicalData) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2.50})", R"({"a":2.50,"b":1})"},
      {" { \"a\" : [ 1 , 1e5 , -0 , 1E+2 ] } ", R"({"a":[1,1e5,-0,1E+2]})"},
      {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {R"({"x":{"k":1,"k":{"z":1,"y":2}}})", R"({"x":{"k":{"y":2,"z":1}}})"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      // Reading turns an invalid byte into U+FFFD, which is then written as UTF-8.
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\u00e9\/\b\u001f")", "\"\xC3\xA9/\\b\\u001f\""},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    auto got = canonicalRecordData(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto trailing = canonicalRecordData("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "unexpected trailing record data");
  auto empty = canonicalRecordData("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), json::ErrUnexpectedEnd())) << empty.error().Message();
}

}  // namespace format_test
}  // namespace quillomar::stateindex
