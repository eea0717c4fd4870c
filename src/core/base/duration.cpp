#include "core/base/duration.h"

#include <cstdint>

namespace quillomar {

namespace duration_cpp {

// Appends v / 10^digits with its fraction, trailing zeros of the fraction removed.
void AppendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace duration_cpp

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude in unsigned arithmetic, so the most negative value has one too.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out += '-';
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      duration_cpp::AppendFixed(out, u, 3);
      out += "\u00b5s";
    } else {
      duration_cpp::AppendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t totalSeconds = u / kSecond;
  uint64_t hours = totalSeconds / 3600;
  uint64_t minutes = totalSeconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  duration_cpp::AppendFixed(out, (totalSeconds % 60) * kSecond + u % kSecond, 9);
  out += "s";
  return out;
}

}  // namespace quillomar
