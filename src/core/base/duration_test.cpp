#include "core/base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillomar {
namespace {

TEST(DurationTest, ShortForm) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {850ms, "850ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {62500ms, "1m2.5s"},
      {2min, "2m0s"},
      {24h, "24h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-3s, "-3s"},
      {-850ms, "-850ms"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

}  // namespace
}  // namespace quillomar
