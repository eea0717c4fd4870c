#include "platform/windowshell/hosts/hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quillomar::windowshell {
namespace {

TEST(HostsTest, ReplyStatementBecomesTheSameBytesInBrackets) {
  struct Case {
    std::string statement, frame;
  };
  const Case cases[] = {
      {R"(window._quillomarHostReply?.("c1",true,{}))", R"(["c1",true,{}])"},
      {R"(window._quillomarHostReply?.("a\u003c",false,"runtime call without object or method"))",
       R"(["a\u003c",false,"runtime call without object or method"])"},
      {"window._quillomarHostEvent?.({})", ""},
      {"alert(1)", ""},
      {"window._quillomarHostReply?.(", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyStatementToFrame(c.statement), c.frame) << c.statement;
}

TEST(HostsTest, EventMessageCarriesOneDataItem) {
  EXPECT_EQ(EventMessage("llm:stream:1", R"({"a":1})"), R"({"name":"llm:stream:1","data":[{"a":1}]})");
  EXPECT_EQ(EventMessage("x<y", "[1,2]"), R"({"name":"x\u003cy","data":[[1,2]]})");
  EXPECT_EQ(EventMessage("empty", ""), R"({"name":"empty","data":[null]})");
}

TEST(HostsTest, HostChoice) {
  struct Case {
    const char* shell;
    const char* display;
    const char* wayland;
    HostKind want;
  };
  const Case cases[] = {
      {nullptr, ":0", nullptr, HostKind::kDesktop},
      {nullptr, nullptr, "wayland-0", HostKind::kDesktop},
      {"browser", ":0", nullptr, HostKind::kBrowser},
      {nullptr, nullptr, nullptr, HostKind::kBrowser},
      {nullptr, "  ", nullptr, HostKind::kBrowser},
      {"Browser", ":0", nullptr, HostKind::kDesktop},
  };
  auto set = [](const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("QUILLOMAR_SHELL", c.shell);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(ChooseHost(), c.want) << (c.shell ? c.shell : "-") << " " << (c.display ? c.display : "-");
  }
}

}  // namespace
}  // namespace quillomar::windowshell
