#include "core/base/timefmt.h"

#include <time.h>

#include <limits>

namespace quillomar {

namespace timefmt_detail {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at s[pos], advancing pos; -1 when they are not all digits.
int64_t Digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

enum class Fraction { kNone, kTrimmed, kNine };

std::string Format(const Time& t, Fraction fraction) {
  const int64_t local = t.Unix() + t.OffsetSeconds();
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, secOfDay / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secOfDay / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secOfDay % 60, 2);
  if (fraction == Fraction::kNine || (fraction == Fraction::kTrimmed && t.Nanosecond() != 0)) {
    std::string digits;
    AppendDigits(digits, t.Nanosecond(), 9);
    if (fraction == Fraction::kTrimmed) {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    out.push_back('.');
    out += digits;
  }
  const int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const int32_t abs = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    AppendDigits(out, abs / 3600, 2);
    out.push_back(':');
    AppendDigits(out, abs / 60 % 60, 2);
  }
  return out;
}

}  // namespace timefmt_detail

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()).Local(); }

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  using namespace timefmt_detail;
  const int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = sec + carry + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

int64_t Time::Unix() const { return sec_ - timefmt_detail::kUnixToInternal; }

int64_t Time::UnixNano() const {
  const int64_t s = Unix();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (s > kMax / timefmt_detail::kNanosPerSecond - 1) return kMax;
  if (s < kMin / timefmt_detail::kNanosPerSecond + 1) return kMin;
  return s * timefmt_detail::kNanosPerSecond + nsec_;
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::SysTime() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNano()));
}

Time Time::Local() const {
  const time_t s = static_cast<time_t>(Unix());
  struct tm tmv {};
  if (localtime_r(&s, &tmv) == nullptr) return In(0);
  return In(static_cast<int32_t>(tmv.tm_gmtoff));
}

Time Time::In(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  const int64_t whole = n / timefmt_detail::kNanosPerSecond;
  Time t = FromUnix(Unix() + whole, static_cast<int64_t>(nsec_) + (n - whole * timefmt_detail::kNanosPerSecond));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  const int64_t ds = sec_ - other.sec_;
  const int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLimit = kMax / timefmt_detail::kNanosPerSecond - 1;
  if (ds > kLimit) return std::chrono::nanoseconds(kMax);
  if (ds < -kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(ds * timefmt_detail::kNanosPerSecond + dn);
}

Result<Time> ParseRFC3339(std::string_view text) {
  using namespace timefmt_detail;
  auto fail = [&] { return Fail(Errorf("invalid RFC 3339 time: %q", text)); };
  size_t pos = 0;
  const int64_t year = Digits(text, pos, 4);
  if (year < 0 || !Expect(text, pos, '-')) return fail();
  const int64_t month = Digits(text, pos, 2);
  if (month < 1 || month > 12 || !Expect(text, pos, '-')) return fail();
  const int64_t day = Digits(text, pos, 2);
  if (day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) || !Expect(text, pos, 'T')) return fail();
  const int64_t hour = Digits(text, pos, 2);
  if (hour < 0 || hour > 23 || !Expect(text, pos, ':')) return fail();
  const int64_t minute = Digits(text, pos, 2);
  if (minute < 0 || minute > 59 || !Expect(text, pos, ':')) return fail();
  const int64_t second = Digits(text, pos, 2);
  if (second < 0 || second > 59) return fail();
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return fail();
    nanos = Digits(text, pos, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    const int64_t oh = Digits(text, pos, 2);
    if (oh < 0 || oh > 23 || !Expect(text, pos, ':')) return fail();
    const int64_t om = Digits(text, pos, 2);
    if (om < 0 || om > 59) return fail();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (negative ? -1 : 1));
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos).In(offset);
}

std::string FormatRFC3339(const Time& t) { return timefmt_detail::Format(t, timefmt_detail::Fraction::kNone); }
std::string FormatRFC3339Nano(const Time& t) { return timefmt_detail::Format(t, timefmt_detail::Fraction::kTrimmed); }
std::string FormatRFC3339Fixed9(const Time& t) { return timefmt_detail::Format(t, timefmt_detail::Fraction::kNine); }

std::string InvertedUTCDigits(const Time& t) {
  std::string digits;
  for (char c : FormatRFC3339Fixed9(t.UTC())) {
    if (c >= '0' && c <= '9') digits.push_back(static_cast<char>('9' - (c - '0')));
  }
  return digits;
}

std::string FormatDBTime(const Time& t) {
  const Time when = t.IsZero() ? Time::Now() : t;
  return FormatRFC3339Fixed9(when.UTC());
}

Time ParseDBTime(std::string_view text) {
  auto parsed = ParseRFC3339(text);
  if (!parsed) return Time();
  return parsed->Local();
}

std::string SortableDBTime(std::string_view text) {
  auto parsed = ParseRFC3339(text);
  if (!parsed) return std::string(text);
  return FormatRFC3339Fixed9(parsed->UTC());
}

}  // namespace quillomar
