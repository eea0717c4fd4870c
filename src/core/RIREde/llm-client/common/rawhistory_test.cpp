#include "core/RIREde/llm-client/common/rawhistory.h"

#include <gtest/gtest.h>

namespace quillomar::llmclient {
namespace rawhistory_test {

std::string Doc(const ProviderRawHistoryManager& m) {
  auto text = m.MarshalJSON();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(RawHistoryTest, NewManagerDocument) {
  auto m = NewProviderRawHistoryManager();
  EXPECT_EQ(Doc(*m), R"({"version":4,"current_compact_id":0,"compacts":{"0":{}}})");
  EXPECT_EQ(*MarshalRawHistory(nullptr), "null");
  EXPECT_FALSE(m->HasAnyHistory());
  EXPECT_EQ(m->Len(), 0u);
}

TEST(RawHistoryTest, CompactionsOpenSegments) {
  auto m = NewProviderRawHistoryManager();
  m->AddRaw(R"({"role":"user","content":"hi"})");
  EXPECT_EQ(m->CompactWithRawItem(R"({"summary":1})", {{"r1", R"({"t":5})", 0, 0}}), 1);
  EXPECT_EQ(m->CompactWithRawItem(R"({"summary":2})", {}), 2);
  EXPECT_EQ(m->CompactIDs(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(m->CurrentCompactID(), 2);
  EXPECT_EQ(m->Items(), std::vector<std::string>{R"({"summary":2})"});
  EXPECT_TRUE(m->Completions().empty());

  // Segment 0 alone holds something: HasAnyHistory still sees it.
  auto n = NewProviderRawHistoryManager();
  n->AddRaw("{}");
  n->CompactWithRawItem("", {});
  n->CompactWithRawItem("", {});
  ASSERT_EQ(n->Items().size(), 1u);
  EXPECT_EQ(n->Items()[0], "");
  // An item whose raw value is empty still counts as an item, so build one with nothing at all in 2.
  auto seg0Only = NewProviderRawHistoryManager();
  seg0Only->AddRaw("{}");
  ASSERT_TRUE(seg0Only->UnmarshalJSON(R"({"version":4,"compacts":{"0":{"items":[{"id":"a","item":{}}]},"2":{}}})"));
  EXPECT_EQ(seg0Only->CurrentCompactID(), 2);
  EXPECT_EQ(seg0Only->Len(), 0u);
  EXPECT_TRUE(seg0Only->HasAnyHistory());
}

TEST(RawHistoryTest, NullAndEmptyRawValuesAreKeptAsNull) {
  auto m = NewProviderRawHistoryManager();
  m->AddRawWithID("a", "null");
  m->AddRawWithID("b", "");
  m->AddRawWithID("c", "  null ");
  EXPECT_EQ(m->Len(), 3u);
  EXPECT_EQ(Doc(*m),
            R"({"version":4,"current_compact_id":0,"compacts":{"0":{"items":[{"id":"a","item":null},)"
            R"({"id":"b","item":null},{"id":"c","item":null}]}}})");
}

TEST(RawHistoryTest, RawValuesKeepTheirBytesCompacted) {
  auto m = NewProviderRawHistoryManager();
  m->AddRawWithID(" x ", "{ \"a\" : [ 1.50 , \"\\u00e9 <b>\" ] ,\n \"b\":{} }");
  m->AddCompletion("req", " { \"total\" : 10 } ", 0, 0);
  const std::string doc = Doc(*m);
  EXPECT_EQ(doc,
            R"({"version":4,"current_compact_id":0,"compacts":{"0":{"items":[{"id":"x","item":{"a":[1.50,)"
            R"("\u00e9 <b>"],"b":{}}}],"completions":[{"request_id":"req","usage":{"total":10},)"
            R"("start_sequence_number":0,"end_sequence_number":0}]}}})");
  ProviderRawHistoryManager back;
  ASSERT_TRUE(back.UnmarshalJSON(doc));
  EXPECT_EQ(Doc(back), doc);
}

TEST(RawHistoryTest, WritingAnInvalidRawValueFailsAndChangesNothing) {
  auto m = NewProviderRawHistoryManager();
  m->AddRaw("{not json");
  EXPECT_FALSE(m->MarshalJSON());
  EXPECT_EQ(m->Len(), 1u);
  auto u = NewProviderRawHistoryManager();
  u->AddCompletion("r", "[1,", std::nullopt, std::nullopt);
  EXPECT_FALSE(u->MarshalJSON());
}

TEST(RawHistoryTest, ReadingDocuments) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<int64_t> ids;
    int64_t current;
    size_t currentLen;
  } cases[] = {
      {"current is the highest member", R"({"version":4,"current_compact_id":1,"compacts":{"0":{},"5":{"items":[{"id":"i","item":1}]}}})",
       {0, 5}, 5, 1},
      {"non-integer member skipped", R"({"version":4,"compacts":{"abc":{"items":[{"id":"i","item":1}]},"1":{}}})",
       {1}, 1, 0},
      {"no compacts", R"({"version":4})", {0}, 0, 0},
      {"signed member names", R"({"version":4,"compacts":{"+3":{},"-1":{"items":[{"id":"i","item":1}]}}})",
       {-1, 3}, 3, 0},
      {"unknown keys skipped", R"({"version":4,"other":[1,{"x":2}],"compacts":{"0":{"extra":true,"items":[{"id":"i","item":[],"more":1}]}}})",
       {0}, 0, 1},
      {"null compacts and lists", R"({"version":4,"compacts":{"0":{"items":null,"completions":null}}})",
       {0}, 0, 0},
  };
  for (const auto& c : cases) {
    ProviderRawHistoryManager m;
    ASSERT_TRUE(m.UnmarshalJSON(c.doc)) << c.name;
    EXPECT_EQ(m.CompactIDs(), c.ids) << c.name;
    EXPECT_EQ(m.CurrentCompactID(), c.current) << c.name;
    EXPECT_EQ(m.Len(), c.currentLen) << c.name;
  }
}

TEST(RawHistoryTest, FailedReadLeavesManagerUnchanged) {
  struct Case {
    const char* doc;
    const char* wantMessage;  // nullptr: any error
  } cases[] = {
      {R"({"version":3,"compacts":{"0":{}}})", "provider raw history: unsupported format version=3"},
      {R"({"compacts":{}})", "provider raw history: unsupported format version=0"},
      {R"({"version":4,"compacts":{"0":{"items":[{"id":"i","item":]}}})", nullptr},
      {R"({"version":4,"compacts":{"0":{"items":[{"id":7}]}}})", nullptr},
      {R"({"version":"4"})", nullptr},
      {R"({"version":4} x)", nullptr},
      {R"([])", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto m = NewProviderRawHistoryManager();
    m->AddRawWithID("keep", R"({"k":1})");
    const std::string before = Doc(*m);
    auto st = m->UnmarshalJSON(c.doc);
    ASSERT_FALSE(st) << c.doc;
    if (c.wantMessage) {
      EXPECT_EQ(st.error().Message(), c.wantMessage);
    }
    EXPECT_EQ(Doc(*m), before) << c.doc;
  }
}

TEST(RawHistoryTest, NullDocumentDropsSegments) {
  auto m = NewProviderRawHistoryManager();
  m->AddRaw("1");
  ASSERT_TRUE(m->UnmarshalJSON("null"));
  EXPECT_TRUE(m->CompactIDs().empty());
  EXPECT_EQ(m->Len(), 0u);
  m->AddRaw("2");
  EXPECT_EQ(m->CompactIDs(), std::vector<int64_t>{0});
  EXPECT_EQ(m->Len(), 1u);
}

TEST(RawHistoryTest, BlankIdentitiesBecomeUUIDs) {
  ProviderRawHistoryManager m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"version":4,"compacts":{"0":{"items":[{"id":"  ","item":1},{"item":2}]}}})"));
  auto items = m.ItemsWithID();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) EXPECT_EQ(item.ID.size(), 36u) << item.ID;
  EXPECT_NE(items[0].ID, items[1].ID);

  auto copy = m.DeepCopy();
  copy->AddRaw("3");
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(copy->Len(), 3u);
  EXPECT_EQ(copy->ItemsWithID()[0].ID, items[0].ID);  // identities were fixed on reading, copies keep them
}

TEST(RawHistoryTest, AppendCarriesItemsAndCompletionsUnchanged) {
  auto a = NewProviderRawHistoryManager();
  a->AddRawWithID("a1", "1");
  auto b = NewProviderRawHistoryManager();
  b->AddRawWithID("b1", "2");
  b->AddCompletion("r", "", 0, 0);
  a->Append(b.get());
  EXPECT_EQ(a->Items(), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(a->Completions().size(), 1u);
  EXPECT_EQ(a->Completions()[0].StartSequenceNumber, 0);

  auto empty = NewProviderRawHistoryManager();
  a->Append(empty.get());
  a->Append(nullptr);
  EXPECT_EQ(a->Len(), 2u);
  a->Append(a.get());
  EXPECT_EQ(a->Len(), 4u);
}

TEST(RawHistoryTest, ReplaceWithAndClear) {
  auto a = NewProviderRawHistoryManager();
  a->AddRaw("1");
  auto b = NewProviderRawHistoryManager();
  b->CompactWithRawItem("9", {});
  a->replaceWith(b.get());
  EXPECT_EQ(a->CompactIDs(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(a->Items(), std::vector<std::string>{"9"});
  b->AddRaw("10");
  EXPECT_EQ(a->Len(), 1u);
  a->replaceWith(a.get());
  a->replaceWith(nullptr);
  EXPECT_EQ(a->Len(), 1u);
  a->Clear();
  EXPECT_EQ(Doc(*a), R"({"version":4,"current_compact_id":0,"compacts":{"0":{}}})");
}

TEST(RawHistoryTest, AddEncodesValues) {
  auto m = NewProviderRawHistoryManager();
  ASSERT_TRUE(m->Add(std::vector<int>{1, 2}));
  EXPECT_EQ(m->Items(), std::vector<std::string>{"[1,2]"});
  EXPECT_FALSE(m->Add(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(m->Len(), 1u);
}

}  // namespace rawhistory_test
}  // namespace quillomar::llmclient
