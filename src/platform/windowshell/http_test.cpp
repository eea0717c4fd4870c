#include "platform/windowshell/http.h"

#include <gtest/gtest.h>

namespace quillomar::windowshell {
namespace {

TEST(HttpHeadersTest, NamesIgnoreCaseAndKeepOrder) {
  HttpHeaders h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Host", "x");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("HOST", "y");
  EXPECT_EQ(h.Get("host"), "y");
  EXPECT_FALSE(h.Has("Origin"));
  h.Add("Origin", "");
  EXPECT_TRUE(h.Has("origin"));
  h.Del("set-cookie");
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(HttpTest, QueryValueAndPercentDecoding) {
  Request r;
  r.raw_query = "t=abc%20d&seconds=600&seconds=1&x=a+b&bad=%zz";
  EXPECT_EQ(r.QueryValue("t"), "abc d");
  EXPECT_EQ(r.QueryValue("seconds"), "600");
  EXPECT_EQ(r.QueryValue("x"), "a b");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.QueryValue("missing"), "");
  EXPECT_FALSE(PercentDecode("%2", false));
  EXPECT_FALSE(PercentDecode("%", false));
  EXPECT_EQ(*PercentDecode("a+%2Fb", false), "a+/b");
}

TEST(HttpTest, HttpErrorWritesPlainText) {
  RecordingResponseWriter w;
  w.Header().Set("Content-Length", "99");
  HttpError(w, "404 page not found", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
}

TEST(HttpTest, HeadWriterDropsBody) {
  RecordingResponseWriter w(/*head=*/true);
  EXPECT_TRUE(w.Write("abc"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace quillomar::windowshell
