#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/result.h"

namespace quillomar {
namespace {

const Error& ErrSizeLimit() {
  static const Error e = NewSentinel("object decoded size exceeds limit");
  return e;
}

struct NameDetail : ErrorDetail {
  std::string name;
};

TEST(ErrorTest, WrappingKeepsCausesTestable) {
  const Error wrapped = Errorf("load runtime image: %w", ErrSizeLimit());
  EXPECT_EQ(wrapped.Message(), "load runtime image: object decoded size exceeds limit");
  EXPECT_TRUE(Is(wrapped, ErrSizeLimit()));
  const Error twice = Errorf("outer %s: %w", "x", wrapped);
  EXPECT_TRUE(Is(twice, ErrSizeLimit()));
  EXPECT_FALSE(Is(twice, NewSentinel("object decoded size exceeds limit")));  // same text, other value
  EXPECT_FALSE(Is(Error("object decoded size exceeds limit"), ErrSizeLimit()));
}

TEST(ErrorTest, JoinPrintsOnePerLineAndWalksAllParts) {
  const Error joined = Join({Error("first"), Errorf("second: %w", ErrSizeLimit())});
  EXPECT_EQ(joined.Message(), "first\nsecond: object decoded size exceeds limit");
  EXPECT_TRUE(joined.IsJoin());
  EXPECT_TRUE(Is(joined, ErrSizeLimit()));
  EXPECT_TRUE(Is(Errorf("wrap: %w", joined), ErrSizeLimit()));
}

TEST(ErrorTest, JoinOfOneIsThatError) {
  const Error lone = Errorf("close: %w", ErrSizeLimit());
  const Error joined = Join({lone});
  EXPECT_FALSE(joined.IsJoin());
  EXPECT_EQ(joined.Message(), lone.Message());
  EXPECT_TRUE(Is(joined, ErrSizeLimit()));
}

TEST(ErrorTest, KindsFromErrnoAndSentinels) {
  const Error notFound = PathErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(notFound.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotFound(notFound));
  EXPECT_TRUE(Is(notFound, ErrNotExist()));
  EXPECT_FALSE(IsAlreadyExists(notFound));
  EXPECT_EQ(FindErrno(Errorf("read: %w", notFound)), ENOENT);
  const auto* detail = As<PathErrorDetail>(Errorf("read: %w", notFound));
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->path, "/x/y");

  const Error exists = LinkError("rename", "/a", "/b", ErrnoError(EEXIST));
  EXPECT_EQ(exists.Message(), "rename /a /b: file exists");
  EXPECT_TRUE(Is(exists, ErrExist()));
  EXPECT_TRUE(IsCancelled(Errorf("wait: %w", ErrCancelled())));
  EXPECT_TRUE(IsContextDone(ErrDeadlineExceeded()));
  EXPECT_FALSE(IsCancelled(ErrDeadlineExceeded()));
}

TEST(ErrorTest, CodesAndDetails) {
  auto detail = std::make_shared<NameDetail>();
  detail->name = "CON";
  const Error e = Error("request is too large").WithCode("request_too_large").WithDetail(detail);
  EXPECT_EQ(FindCode(Errorf("call: %w", e)), "request_too_large");
  const auto* got = As<NameDetail>(Errorf("call: %w", e));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "CON");
  EXPECT_EQ(As<PathErrorDetail>(e), nullptr);
}

TEST(ErrorTest, DeepChainsDoNotRecurse) {
  Error e = ErrSizeLimit();
  for (int i = 0; i < 2000; ++i) e = Error::Wrap("w", {e});
  EXPECT_TRUE(Is(e, ErrSizeLimit()));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("odd value %d", v);
  return v / 2;
}

Status Chain(int v) {
  QUILLOMAR_TRY(Half(v));
  return Ok();
}

TEST(ErrorTest, ResultPropagation) {
  EXPECT_EQ(*Half(4), 2);
  EXPECT_EQ(Half(3).error().Message(), "odd value 3");
  EXPECT_TRUE(Chain(2).has_value());
  EXPECT_EQ(Chain(5).error().Message(), "odd value 5");
}

}  // namespace
}  // namespace quillomar
