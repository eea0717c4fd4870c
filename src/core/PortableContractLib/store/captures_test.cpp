#include "core/PortableContractLib/store/captures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/PortableContractLib/store/fileobjects_testing.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/base/base64.h"
#include "core/base/sha256.h"

namespace quillomar::store {
namespace captures_test {

using testing::PutFileObject;
using testing::StateFixture;

std::string Message(const Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

portable::ExternalCapture Capture(std::string id, std::string source, std::string fetchedAt,
                                  std::string via = "web_search", std::string serverID = "") {
  portable::ExternalCapture c;
  c.ID = std::move(id);
  c.Source = std::move(source);
  c.Title = "Title of " + c.ID;
  c.FetchedAt = std::move(fetchedAt);
  c.Via = std::move(via);
  c.ServerID = std::move(serverID);
  c.SizeBytes = 1;
  return c;
}

portable::ExternalCapture MCPCapture(std::string id, std::string source, std::string fetchedAt) {
  return Capture(std::move(id), std::move(source), std::move(fetchedAt), "mcp", "server-1");
}

// Places both records of a capture of `outcomeID` directly in the fixture's state.
struct CaptureState {
  StateFixture f;
  std::string groupObject = f.PutObject("blob", "a group record stands here");

  CaptureOrderRecord Record(const std::string& key, const std::string& outcomeID,
                            const portable::ExternalCapture& c) {
    return CaptureOrderRecord{key,     captureSourceKind(c), outcomeID, "delivery-1", "Delivery", "2024-01-01T00:00:00Z",
                              c.ID,    c.Source,             c.Title,   c.URL,        c.FetchedAt};
  }
  CaptureOrderKeys Add(const std::string& outcomeID, const portable::ExternalCapture& c) {
    auto keys = captureOrderKeys(outcomeID, c);
    EXPECT_TRUE(keys);
    for (const std::string& key : {keys->SourceKey, keys->PageKey}) {
      EXPECT_NE(f.Put(kCaptureOrderCollection, kCaptureOrderKind, key,
                      *portable::EncodeCanonical(Record(key, outcomeID, c)), {groupObject}),
                "");
    }
    return *keys;
  }
};

// Derived by hand from the key rules, independently of the code under test:
//   inverted time of 2024-03-15T12:34:56.123456789Z: 20240315123456123456789 -> 79759684876543876543210
//   source prefix: SHA-256("web")[0:8]                          = 4b5e57f6
//   page prefix:   SHA-256("page\nweb\nwebsearch:rust")[0:8]    = 42176925
//   identity:      "outcome-1/" + SHA-256("cap-1\nwebsearch:rust"), whose SHA-256 ends both keys.
TEST(CaptureOrderKeysTest, PinnedVector) {
  const char* wantSource =
      "ordered:4b5e57f67975968487654387654321004fa5e7d6f57c6d07ae9a5d76ab4fdd18569ac1b6e8d775c5d3d62b436b663ead";
  const char* wantPage =
      "ordered:421769257975968487654387654321014fa5e7d6f57c6d07ae9a5d76ab4fdd18569ac1b6e8d775c5d3d62b436b663ead";
  // The same instant in UTC and at +02:00 gives the same keys.
  for (const char* at : {"2024-03-15T12:34:56.123456789Z", "2024-03-15T14:34:56.123456789+02:00"}) {
    auto keys = captureOrderKeys("outcome-1", Capture("cap-1", "websearch:rust", at));
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(keys->SourceKey, wantSource) << at;
    EXPECT_EQ(keys->PageKey, wantPage) << at;
    EXPECT_EQ(keys->SourceKey.size(), 104u);
    EXPECT_EQ(keys->SourceKey[39], '0');
    EXPECT_EQ(keys->PageKey[39], '1');
  }
  EXPECT_EQ(*captureInvertedTime("2024-03-15T12:34:56Z"), "79759684876543999999999");
  EXPECT_EQ(Message(captureOrderKeys("outcome-1", Capture("cap-1", "s", "yesterday"))),
            "invalid RFC 3339 time: \"yesterday\"");
}

TEST(CaptureOrderKeysTest, SourceKinds) {
  EXPECT_EQ(captureSourceKind(Capture("c", "s", "2024-01-01T00:00:00Z")), "web");
  EXPECT_EQ(captureSourceKind(Capture("c", "s", "2024-01-01T00:00:00Z", "external_ai")), "external-ai");
  EXPECT_EQ(captureSourceKind(MCPCapture("c", "s", "2024-01-01T00:00:00Z")), "mcp:server-1");
  struct Case {
    const char* kind;
    bool pageable;
  };
  const Case cases[] = {{"web", true},       {"mcp:server-1", true}, {"external-ai", false}, {"mcp:", false},
                        {"mcp:a/b", false}, {"mcp: x", false},      {"WEB", false},         {"", false}};
  for (const Case& c : cases) EXPECT_EQ(validCaptureSource(c.kind), c.pageable) << c.kind;
}

TEST(SourceCapturesTest, RequestChecks) {
  CaptureState s;
  auto snap = s.f.Snapshot();
  struct Case {
    const char* kind;
    size_t limit;
    const char* want;
  };
  const Case cases[] = {
      {"web", 499, "ok"},
      {"web", 1, "ok"},
      {"web", 500, "invalid capture page request"},
      {"web", 0, "invalid capture page request"},
      {"external-ai", 10, "invalid capture page request"},
      {"mcp:", 10, "invalid capture page request"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(snap->SourceCaptures(c.kind, "", c.limit)), c.want) << c.kind;
}

TEST(SourceCapturesTest, NewestFirstPageByPage) {
  CaptureState s;
  const std::vector<std::string> times = {"2024-01-01T00:00:01Z", "2024-01-01T00:00:03Z", "2024-01-01T00:00:02Z",
                                          "2024-01-01T00:00:04.5Z"};
  std::vector<std::string> sourceKeys;
  for (size_t i = 0; i < times.size(); ++i) {
    sourceKeys.push_back(s.Add("outcome-1", MCPCapture("cap-" + std::to_string(i), "tool:read", times[i])).SourceKey);
  }
  // Captures of other sources are not listed.
  s.Add("outcome-1", Capture("web-1", "websearch:x", "2024-01-01T00:00:05Z"));
  s.Add("outcome-1", MCPCapture("other", "tool:read", "2024-01-01T00:00:06Z"));
  s.Add("outcome-1", Capture("other", "tool:read", "2024-01-01T00:00:06Z", "mcp", "server-2"));
  // Two captures of one server share the 8 characters after "ordered:".
  EXPECT_EQ(sourceKeys[0].substr(8, 8), sourceKeys[1].substr(8, 8));

  auto snap = s.f.Snapshot();
  // Exactly `limit` captures: all of them and no next page.
  auto all = snap->SourceCaptures("mcp:server-1", "", 5);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : all->Values) ids.push_back(r.CaptureID);
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "cap-3", "cap-1", "cap-2", "cap-0"}));
  EXPECT_EQ(all->Next, "");
  EXPECT_EQ(all->Scanned, 5u);

  // One more than the limit: a next page that continues after the last record returned.
  std::vector<std::string> paged;
  std::string cursor;
  int pages = 0;
  do {
    auto page = snap->SourceCaptures("mcp:server-1", cursor, 2);
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& r : page->Values) paged.push_back(r.CaptureID);
    cursor = page->Next;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(paged, ids);
  EXPECT_EQ(pages, 3);

  auto web = snap->SourceCaptures("web", "", 10);
  ASSERT_TRUE(web);
  ASSERT_EQ(web->Values.size(), 1u);
  EXPECT_EQ(web->Values[0].CaptureID, "web-1");
}

TEST(SourceCapturesTest, RecordOfACollidingSourceIsSkipped) {
  CaptureState s;
  const auto keys = s.Add("outcome-1", Capture("web-1", "websearch:x", "2024-01-01T00:00:05Z"));
  // A record of another source that happens to sit in the web range.
  std::string key = keys.SourceKey;
  key.back() = key.back() == '0' ? '1' : '0';
  CaptureOrderRecord other = s.Record(key, "outcome-1", MCPCapture("m", "tool:read", "2024-01-01T00:00:01Z"));
  s.f.Put(kCaptureOrderCollection, kCaptureOrderKind, key, *portable::EncodeCanonical(other), {s.groupObject});
  auto page = s.f.Snapshot()->SourceCaptures("web", "", 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Values.size(), 1u);
  EXPECT_EQ(page->Values[0].CaptureID, "web-1");
  EXPECT_EQ(page->Scanned, 2u);
}

TEST(SourceCapturesTest, CursorChecks) {
  CaptureState s;
  for (int i = 0; i < 3; ++i) {
    s.Add("outcome-1", Capture("cap-" + std::to_string(i), "websearch:x", "2024-01-0" + std::to_string(i + 1) +
                                                                             "T00:00:00Z"));
  }
  auto snap = s.f.Snapshot();
  auto first = snap->SourceCaptures("web", "", 1);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Next.empty());
  const std::string json = *Base64Decode(first->Next, {Base64Alphabet::kURL, false});
  const Base64Options url{Base64Alphabet::kURL, false};
  auto encode = [&](std::string text) { return Base64Encode(text, url); };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = json;
    text.replace(text.find(from), from.size(), to);
    return encode(text);
  };
  const std::string after = json.substr(json.find("\"after\":\"") + 9, 104);
  const std::string mcpStart = "ordered:" + captureSourcePrefix("mcp:server-1") + std::string(88, '0');

  struct Case {
    const char* name;
    std::string kind;
    std::string cursor;
  };
  const Case cases[] = {
      {"another source", "mcp:server-1", first->Next},
      {"trailing padding", "web", first->Next + "="},
      {"extra member", "web", replaced("{", "{\"extra\":1,")},
      {"trailing data", "web", encode(json + "{}")},
      {"standard alphabet", "web", Base64Encode(json, {Base64Alphabet::kStd, false}) + "+"},
      {"after outside the source", "web", replaced(after, mcpStart)},
      {"after not ordered", "web", replaced(after, "plain")},
      {"not JSON", "web", encode("root")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(snap->SourceCaptures(c.kind, c.cursor, 1)), "invalid or different capture cursor") << c.name;
  }

  // Members left out keep their starting values: a cursor naming only the root starts at the beginning.
  auto rootOnly = snap->SourceCaptures("web", encode("{\"root\":\"" + snap->Root() + "\"}"), 5);
  ASSERT_TRUE(rootOnly) << rootOnly.error().Message();
  EXPECT_EQ(rootOnly->Values.size(), 3u);

  // A cursor made for another state root.
  s.Add("outcome-2", Capture("cap-9", "websearch:y", "2024-02-01T00:00:00Z"));
  EXPECT_EQ(Message(s.f.Snapshot()->SourceCaptures("web", first->Next, 1)), "invalid or different capture cursor");
}

TEST(NewerCaptureTest, NewestOfAPage) {
  CaptureState s;
  s.Add("outcome-1", Capture("old", "websearch:x", "2024-01-01T00:00:00Z"));
  s.Add("outcome-2", Capture("new", "websearch:x", "2024-01-02T00:00:00Z"));
  s.Add("outcome-3", Capture("other", "websearch:y", "2024-01-03T00:00:00Z"));
  // Enough older captures of the page that the search would need several reads if it did not stop at the newest.
  for (int i = 0; i < 10; ++i) {
    s.Add("outcome-4", Capture("older-" + std::to_string(i), "websearch:x", "2023-01-01T00:00:0" + std::to_string(i) +
                                                                               "Z"));
  }
  auto snap = s.f.Snapshot();

  auto none = snap->NewerCapture("web", "websearch:x", "new", "2024-01-02T00:00:00Z");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Newer);
  EXPECT_EQ(none->Scanned, 1u);

  auto newer = snap->NewerCapture("web", "websearch:x", "old", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->Newer);
  EXPECT_EQ(newer->Newer->CaptureID, "new");

  // Another capture fetched at exactly the same instant is not newer; neither is one asked about from the future.
  EXPECT_FALSE(snap->NewerCapture("web", "websearch:x", "twin", "2024-01-02T00:00:00Z")->Newer);
  EXPECT_FALSE(snap->NewerCapture("web", "websearch:x", "old", "2024-01-03T00:00:00Z")->Newer);
  // A page nobody read.
  auto empty = snap->NewerCapture("web", "websearch:z", "old", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Newer);
  EXPECT_EQ(empty->Scanned, 0u);

  struct Case {
    const char* kind;
    const char* source;
    const char* id;
    const char* at;
  };
  const Case bad[] = {{"web", "", "old", "2024-01-01T00:00:00Z"},
                      {"web", "websearch:x", "", "2024-01-01T00:00:00Z"},
                      {"web", "websearch:x", "old", "2024-01-01"},
                      {"external-ai", "websearch:x", "old", "2024-01-01T00:00:00Z"}};
  for (const Case& c : bad) {
    EXPECT_EQ(Message(snap->NewerCapture(c.kind, c.source, c.id, c.at)), "invalid newer capture request") << c.kind;
  }
}

TEST(CaptureTextTest, SizeLimitAndIdentity) {
  StateFixture f;
  auto captureOf = [&](const std::string& text) {
    portable::ExternalCapture c = Capture(f.PutObject("blob", text), "websearch:x", "2024-01-01T00:00:00Z");
    c.Title = "Search results";
    c.SizeBytes = static_cast<int64_t>(text.size());
    return c;
  };
  const std::string full(kMaxCaptureTextBytes, 'x');
  const std::string over = full + "x";

  auto read = captureText(PutFileObject(f, full, 300000), f.Resolver(), captureOf(full));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, full);

  EXPECT_EQ(Message(captureText(PutFileObject(f, over, 300000), f.Resolver(), captureOf(over))),
            "capture exceeds its size limit");

  portable::ExternalCapture wrongSize = captureOf("hello");
  wrongSize.SizeBytes = 6;
  EXPECT_EQ(Message(captureText(PutFileObject(f, "hello"), f.Resolver(), wrongSize)),
            "capture text differs: Search results");
  EXPECT_EQ(Message(captureText(PutFileObject(f, "hellO"), f.Resolver(), captureOf("hello"))),
            "capture text differs: Search results");
  EXPECT_EQ(Message(captureText(PutFileObject(f, "hello"), nullptr, captureOf("hello"))),
            "captures require an object resolver");
  EXPECT_EQ(Message(captureText("", f.Resolver(), captureOf("hello"))),
            "file object resolver and identity are required");

  // Objects are proved against their identities on the way.
  const std::string object = PutFileObject(f, "hello");
  ObjectResolver lying = [&](std::string_view id) -> Result<ResolvedObject> {
    auto got = f.Resolver()(id);
    if (got && got->ObjectType == "blob") got->Payload = "hellO";
    return got;
  };
  EXPECT_EQ(Message(captureText(object, lying, captureOf("hello"))), "immutable object identity differs");
}

}  // namespace captures_test
}  // namespace quillomar::store
