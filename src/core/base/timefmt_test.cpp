#include "core/base/timefmt.h"

#include <gtest/gtest.h>

#include "core/base/format.h"

namespace quillomar {
namespace timefmt_test {

TEST(TimeTest, ParsesRfc3339AndKeepsTheOffset) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2025-03-01T09:30:00.000000000Z", 1740821400, 0, 0},
      {"2026-03-01T09:05:07.25Z", 1772355907, 250000000, 0},
      {"2026-03-01T11:05:07.123456789+02:00", 1772355907, 123456789, 7200},
      {"2026-03-01T04:35:07.5-04:30", 1772355907, 500000000, -16200},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"2024-02-29T23:59:59+00:00", 1709251199, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2020-06-15T12:00:00+23:59", 1592136060, 0, 86340},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(TimeTest, RefusesWhatIsNotRfc3339) {
  for (const char* bad : {
           "",
           "2025-03-01",
           "2025-03-01T09:30:00",          // no zone
           "2025-03-01 09:30:00Z",         // blank instead of T
           "2025-03-01t09:30:00z",         // lower-case letters
           "2025-3-01T09:30:00Z",          // one-digit month
           "2025-13-01T09:30:00Z",         // month 13
           "2025-00-01T09:30:00Z",         // month 0
           "2023-02-29T00:00:00Z",         // not a leap year
           "1900-02-29T00:00:00Z",         // century, not a leap year
           "2025-04-31T00:00:00Z",         // April has 30 days
           "2025-03-01T24:00:00Z",         // hour 24
           "2025-03-01T23:60:00Z",         // minute 60
           "2025-03-01T23:59:60Z",         // leap second
           "2025-03-01T09:30:00.Z",        // empty fraction
           "2025-03-01T09:30:00.1234567891Z",  // ten fraction digits
           "2025-03-01T09:30:00+0200",     // offset without colon
           "2025-03-01T09:30:00+24:00",    // offset of a day
           "2025-03-01T09:30:00+02:60",
           "2025-03-01T09:30:00Z ",        // trailing text
           " 2025-03-01T09:30:00Z",
           "+2025-03-01T09:30:00Z",
           "2025-03-01T09:30:00,5Z",
       }) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().Message(), "invalid RFC 3339 time: " + Quote(bad));
  }
}

TEST(TimeTest, FormsOfText) {
  const Time t = *ParseRFC3339("2026-03-01T11:05:07.250000000+02:00");
  EXPECT_EQ(FormatRFC3339(t), "2026-03-01T11:05:07+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-03-01T11:05:07.25+02:00");
  EXPECT_EQ(FormatRFC3339Fixed9(t), "2026-03-01T11:05:07.250000000+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2026-03-01T09:05:07.25Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(5)), "1970-01-01T00:00:05Z");
  EXPECT_EQ(FormatRFC3339Fixed9(Time::FromUnix(-1, 1)), "1969-12-31T23:59:59.000000001Z");
  // Taken in UTC whatever the time's own offset, each digit complemented.
  EXPECT_EQ(InvertedUTCDigits(t), "79739698909492749999999");
  EXPECT_EQ(FormatRFC3339(t.In(-(5 * 3600 + 30 * 60))), "2026-03-01T03:35:07-05:30");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  // Every parsed form writes back the same text.
  for (const char* text : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2024-02-29T12:00:00.000000001-11:59"}) {
    EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339(text)), text);
  }
}

TEST(TimeTest, ComparisonsUseTheInstant) {
  const Time a = *ParseRFC3339("2026-03-01T11:05:07+02:00");
  const Time b = *ParseRFC3339("2026-03-01T09:05:07Z");
  EXPECT_EQ(a, b);
  EXPECT_LT(b, b.Add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(b.Add(std::chrono::seconds(-3)).Sub(b), std::chrono::seconds(-3));
  EXPECT_EQ(b.Add(std::chrono::nanoseconds(-1)).Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromUnix(1, -1), Time::FromUnix(0, 999999999));
  EXPECT_EQ(Time::FromSysTime(b.SysTime()), b);
  EXPECT_EQ(b.UnixNano(), int64_t{1772355907} * 1000000000);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, DatabaseTimeText) {
  // UTC, nine digits, "Z": the same instant whatever offset it was given in.
  EXPECT_EQ(FormatDBTime(*ParseRFC3339("2026-03-01T11:05:07.25+02:00")), "2026-03-01T09:05:07.250000000Z");
  EXPECT_EQ(SortableDBTime("2026-03-01T11:05:07+02:00"), "2026-03-01T09:05:07.000000000Z");
  EXPECT_EQ(SortableDBTime("not a time"), "not a time");

  // The zero time means now.
  const Time before = Time::Now();
  const std::string now = FormatDBTime(Time());
  const Time after = Time::Now();
  auto parsed = ParseRFC3339(now);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(now.size(), std::string("2026-03-01T09:05:07.250000000Z").size());
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);

  // The reader gives the instant in the local zone, and the zero time for anything else.
  const Time local = ParseDBTime("2026-03-01T09:05:07.250000000Z");
  EXPECT_EQ(local, *ParseRFC3339("2026-03-01T09:05:07.25Z"));
  EXPECT_EQ(local.OffsetSeconds(), local.Local().OffsetSeconds());
  EXPECT_TRUE(ParseDBTime("2026-03-01").IsZero());
  EXPECT_TRUE(ParseDBTime("").IsZero());
}

}  // namespace timefmt_test
}  // namespace quillomar
