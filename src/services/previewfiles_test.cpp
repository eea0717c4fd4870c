#include "services/previewfiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::services {
namespace {

using windowshell::RecordingResponseWriter;
using windowshell::Request;

Request Make(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_path = r.path;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

class PreviewFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.WriteText("doc.html", "0123456789");
    // A fixed modification time, so that the dates below are exact.
    struct timespec times[2] = {{784111777, 0}, {784111777, 0}};  // Sun, 06 Nov 1994 08:49:37 GMT
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.Path("doc.html").c_str(), times, 0), 0);
    auto addr = server_.RegisterPreviewFile(tmp_.Path("doc.html"), "my doc#1/x.html", "text/html");
    ASSERT_TRUE(addr) << addr.error().Message();
    address_ = *addr;
    id_ = address_.substr(kPreviewPrefix.size(), 36);
  }
  RecordingResponseWriter Serve(const Request& r) {
    RecordingResponseWriter w(r.method == "HEAD");
    server_.ServeHTTP(w, r);
    return w;
  }

  testing::TempDir tmp_;
  PreviewFileServer server_;
  std::string address_;
  std::string id_;
};

TEST_F(PreviewFileServerTest, AddressEscapesTheName) {
  EXPECT_EQ(address_, "/preview/" + id_ + "/my%20doc%231%2Fx.html");
  EXPECT_EQ(EscapePreviewName("a-_.~$&+:=@b;,?é"), "a-_.~$&+:=@b%3B%2C%3F%C3%A9");
}

TEST_F(PreviewFileServerTest, Answers) {
  const std::string base = "/preview/" + id_;
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"identity alone", Make("GET", base), 200, "0123456789", ""},
      {"identity and any name", Make("GET", base + "/whatever"), 200, "0123456789", ""},
      {"head has no body", Make("HEAD", base), 200, "", ""},
      {"post", Make("POST", base), 405, "method not allowed\n", ""},
      {"post to unknown", Make("POST", "/preview/nope"), 405, "method not allowed\n", ""},
      {"bare prefix", Make("GET", "/preview/"), 404, "404 page not found\n", ""},
      {"unknown identity", Make("GET", "/preview/00000000-0000-4000-8000-000000000000/x"), 404,
       "404 page not found\n", ""},
      {"range", Make("GET", base, {{"Range", "bytes=2-4"}}), 206, "234", "bytes 2-4/10"},
      {"open range", Make("GET", base, {{"Range", "bytes=7-"}}), 206, "789", "bytes 7-9/10"},
      {"suffix range", Make("GET", base, {{"Range", "bytes=-3"}}), 206, "789", "bytes 7-9/10"},
      {"range past the end clipped", Make("GET", base, {{"Range", "bytes=8-100"}}), 206, "89", "bytes 8-9/10"},
      {"range beyond the file", Make("GET", base, {{"Range", "bytes=10-"}}), 416,
       "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed range", Make("GET", base, {{"Range", "bytes=x-1"}}), 416, "invalid range: failed to overlap\n",
       "bytes */10"},
      {"several ranges give the whole file", Make("GET", base, {{"Range", "bytes=0-1,3-4"}}), 200, "0123456789", ""},
      {"not modified", Make("GET", base, {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}), 304, "", ""},
      {"modified since", Make("GET", base, {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}), 200,
       "0123456789", ""},
      {"if-range current", Make("GET", base, {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
       206, "0", "bytes 0-0/10"},
      {"if-range stale", Make("GET", base, {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:00:00 GMT"}}),
       200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.req);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.sent_header().Get("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(w.sent_header().Get("Content-Security-Policy"), "sandbox") << c.name;
  }
}

TEST_F(PreviewFileServerTest, HeadersOfAServedFile) {
  auto w = Serve(Make("GET", "/preview/" + id_));
  const auto& h = w.sent_header();
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Get("Content-Disposition"), R"(inline; filename="my doc#1/x.html")");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(h.Get("Content-Length"), "10");
  EXPECT_EQ(h.Get("Content-Security-Policy"), "sandbox");

  auto head = Serve(Make("HEAD", "/preview/" + id_));
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "10");
}

TEST_F(PreviewFileServerTest, QuotedNameCannotBreakTheHeader) {
  tmp_.WriteText("b", "x");
  auto addr = server_.RegisterPreviewFile(tmp_.Path("b"), "a\"b\r\nSet-Cookie: x", "");
  ASSERT_TRUE(addr);
  auto w = Serve(Make("GET", addr->substr(0, kPreviewPrefix.size() + 36)));
  EXPECT_EQ(w.sent_header().Get("Content-Disposition"), R"(inline; filename="a\"b\r\nSet-Cookie: x")");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/octet-stream");
}

TEST_F(PreviewFileServerTest, FileGoneOrReplacedByADirectory) {
  ASSERT_EQ(::unlink(tmp_.Path("doc.html").c_str()), 0);
  auto gone = Serve(Make("GET", "/preview/" + id_));
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), "preview file unavailable\n");
  ASSERT_EQ(::mkdir(tmp_.Path("doc.html").c_str(), 0700), 0);
  auto dir = Serve(Make("GET", "/preview/" + id_));
  EXPECT_EQ(dir.status(), 404);
  EXPECT_EQ(dir.body(), "preview file unavailable\n");
}

TEST_F(PreviewFileServerTest, RegistrationFailures) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"  ", "preview path is empty"},
      {tmp_.path(), "preview path is a folder: " + tmp_.path()},
  };
  for (const auto& c : cases) {
    auto got = server_.RegisterPreviewFile(c.path, "", "");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  auto missing = server_.RegisterPreviewFile(tmp_.Path("missing"), "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read preview file: ")) << missing.error().Message();
  EXPECT_TRUE(IsNotFound(missing.error()));

  // The display name defaults to the file's own name.
  tmp_.WriteText("plain.txt", "p");
  auto addr = server_.RegisterPreviewFile(tmp_.Path("plain.txt"), " ", "");
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->ends_with("/plain.txt"));
}

TEST_F(PreviewFileServerTest, MiddlewareAndCleanup) {
  int nextCalls = 0;
  auto handler = server_.Middleware([&](windowshell::ResponseWriter& w, const Request&) {
    ++nextCalls;
    w.WriteHeader(200);
  });
  RecordingResponseWriter a;
  handler(a, Make("GET", "/preview"));  // without the slash: not a preview
  EXPECT_EQ(nextCalls, 1);
  RecordingResponseWriter b;
  handler(b, Make("GET", "/preview/" + id_));
  EXPECT_EQ(nextCalls, 1);
  EXPECT_EQ(b.body(), "0123456789");

  std::atomic<int> cleaned{0};
  tmp_.WriteText("c", "c");
  ASSERT_TRUE(server_.RegisterPreviewFile(tmp_.Path("c"), "", "", [&] {
    ++cleaned;
    // A clean-up may register again without deadlock.
    (void)server_.RegisterPreviewFile(tmp_.Path("c"), "", "");
  }));
  server_.Cleanup();
  EXPECT_EQ(cleaned.load(), 1);
  EXPECT_EQ(Serve(Make("GET", "/preview/" + id_)).status(), 404);
}

TEST(ByteRangeTest, Parsing) {
  struct Case {
    const char* header;
    int64_t size;
    RangeOutcome outcome;
    int64_t first, last;
  };
  const Case cases[] = {
      {"", 10, RangeOutcome::kWhole, 0, 0},
      {"bytes=0-0", 10, RangeOutcome::kPartial, 0, 0},
      {"bytes= 1 - 2 ", 10, RangeOutcome::kPartial, 1, 2},
      {"bytes=-20", 10, RangeOutcome::kPartial, 0, 9},
      {"bytes=-0", 10, RangeOutcome::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeOutcome::kUnsatisfiable, 0, 0},
      {"bytes=5-4", 10, RangeOutcome::kUnsatisfiable, 0, 0},
      {"items=0-1", 10, RangeOutcome::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 10, RangeOutcome::kUnsatisfiable, 0, 0},
      {"bytes=1", 10, RangeOutcome::kUnsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseByteRange(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome) << c.header;
    if (c.outcome == RangeOutcome::kPartial) {
      EXPECT_EQ(got.range.first, c.first) << c.header;
      EXPECT_EQ(got.range.last, c.last) << c.header;
    }
  }
}

TEST(HTTPDateTest, ThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace quillomar::services
