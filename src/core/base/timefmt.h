// Points in time and their RFC 3339 text.
//
// Time is an instant with nanosecond precision and the zone offset it is shown in (as parsed, UTC, or the local zone
// at that instant). Its range covers the years 0000 to 9999 that RFC 3339 can write. A default-constructed Time is the
// zero time, 0001-01-01T00:00:00Z, which stands for "no time" in the places that say so (the database writer reads
// it as the present moment, the database reader returns it for text that is not a time).
//
// Comparisons (==, <, ...) compare instants only: the same instant shown in two zones is equal.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar {

class Time {
 public:
  Time() = default;

  // The real clock, shown in the local zone.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, shown in UTC. nsec may be outside
  // [0, 1e9); it is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  // Seconds since 1970-01-01T00:00:00Z (negative before it) and the nanoseconds within that second (0..999999999).
  int64_t Unix() const;
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since 1970-01-01T00:00:00Z. Only meaningful between the years 1678 and 2262; saturates outside.
  int64_t UnixNano() const;
  // The instant as a system clock time point (same range as UnixNano).
  std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const;

  // The zone offset in seconds east of UTC in which the time is shown.
  int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // The same instant shown in UTC, in the process's local zone (the offset in force at that instant), or at a fixed
  // offset.
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int32_t offsetSeconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of std::chrono::nanoseconds (about 292 years).
  std::chrono::nanoseconds Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Seconds since 0001-01-01T00:00:00Z, so that the zero value is the zero time.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses an RFC 3339 date-time: YYYY-MM-DD, "T", hh:mm:ss, an optional fraction of 1 to 9 digits, and the zone "Z"
// or an offset ±hh:mm. Letters are upper case. Dates must exist (no February 30), seconds run to 59, offsets are less
// than 24 hours. The result keeps the parsed offset. Failure: "invalid RFC 3339 time: %q".
Result<Time> ParseRFC3339(std::string_view text);

// 2006-01-02T15:04:05Z07:00 in the time's own offset ("Z" for offset zero), without a fraction.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with the fraction of seconds, trailing zeros removed (none when the fraction is zero).
std::string FormatRFC3339Nano(const Time& t);
// As FormatRFC3339 with exactly nine fractional digits (the form of log lines: shown in the time's own offset).
std::string FormatRFC3339Fixed9(const Time& t);
// The digits of the instant in UTC with nine fraction digits (23 of them for a four-digit year), each digit d written
// 9 - d, so that later instants sort first as text.
std::string InvertedUTCDigits(const Time& t);

// The repository database's time text: the instant in UTC with exactly nine fractional digits and "Z"; text in this
// form sorts in time order. The zero time stands for the present moment of the real clock.
std::string FormatDBTime(const Time& t);
// Reads RFC 3339 text (with or without a fraction, any offset) and gives the instant in the local zone; text that is
// not such a time gives the zero time.
Time ParseDBTime(std::string_view text);
// The text parsed and written again as FormatDBTime does, or the text unchanged when it does not parse.
std::string SortableDBTime(std::string_view text);

}  // namespace quillomar
