#include "core/base/textlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillomar::textlog {
namespace {

TEST(TextLogTest, PrefixIsLocalTime) {
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(Prefix(Time::FromUnix(0)), "1970/01/01 02:00:00 ");
  EXPECT_EQ(Prefix(Time::FromUnix(1700000000, 999999999)), "2023/11/15 00:13:20 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TextLogTest, LinesGoToTheReplacedWriterWithOneLineEnd) {
  std::vector<std::string> lines;
  Output previous = SetOutput([&lines](std::string_view line) { lines.emplace_back(line); });
  Print("one");
  Printf("two %d\n", 2);
  Print("");
  SetOutput(previous);
  ASSERT_EQ(lines.size(), 3u);
  const size_t prefix = std::string("2006/01/02 15:04:05 ").size();
  EXPECT_EQ(lines[0].substr(prefix), "one\n");
  EXPECT_EQ(lines[1].substr(prefix), "two 2\n");
  EXPECT_EQ(lines[2].substr(prefix), "\n");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
}

}  // namespace
}  // namespace quillomar::textlog
