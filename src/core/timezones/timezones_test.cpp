#include "core/timezones/timezones.h"

#include <gtest/gtest.h>

namespace quillomar::timezones {
namespace timezones_test {

TEST(TimeZones, PinnedNames) {
  for (std::string_view known : {"Europe/Berlin", "America/New_York", "UTC", "Etc/UTC", "Local", "Asia/Kolkata",
                                 "America/Argentina/Buenos_Aires"}) {
    EXPECT_TRUE(KnownTimeZoneName(known)) << known;
  }
  for (std::string_view unknown : {"Mars/Base", "", "europe/berlin", "Europe/Berlin ", "local", "../etc/passwd",
                                   "posix/Europe/Berlin"}) {
    EXPECT_FALSE(KnownTimeZoneName(unknown)) << unknown;
  }
  EXPECT_GT(PinnedTimeZoneNameCount(), 400u);
}

}  // namespace timezones_test
}  // namespace quillomar::timezones
