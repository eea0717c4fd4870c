#include "usecase/windowshypervisor/hypervisor.h"

#include <gtest/gtest.h>

namespace quillomar::windowshypervisor {
namespace {

TEST(CheckerTest, Commands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"check"}, 0, "not_windows\n"},
      {{"enable"}, 1, "not_windows\n"},
      {{"enable-elevated", "C:\\dism.exe"}, 1, ""},
      {{}, 2, "usage: windows-hypervisor check|enable\n"},
      {{"Check"}, 2, "usage: windows-hypervisor check|enable\n"},
      {{"check", "extra"}, 2, "usage: windows-hypervisor check|enable\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    int status = Checker{}.runCommand(Context::Background(), c.args, [&](std::string_view s) { out += s; },
                                      [] { return std::string("dism.exe"); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace quillomar::windowshypervisor
