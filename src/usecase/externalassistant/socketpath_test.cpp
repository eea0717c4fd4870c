#include "usecase/externalassistant/socketpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/base/sha256.h"

namespace quillomar::externalassistant {
namespace {

TEST(SocketPathTest, ShortAndLongHomes) {
  EXPECT_EQ(SocketPath("/home/a/.quillomar-zel-v2"), "/home/a/.quillomar-zel-v2/run/assistants.sock");
  // Exactly 100 bytes stays in the home.
  const std::string home100 = "/" + std::string(100 - std::string("//run/assistants.sock").size(), 'h');
  EXPECT_EQ(SocketPath(home100).size(), 100u);
  EXPECT_EQ(SocketPath(home100), home100 + "/run/assistants.sock");

  ::setenv("TMPDIR", "/tmpx", 1);
  const std::string longHome = "/" + std::string(120, 'h');
  const std::string want = "/tmpx/quillomar-" + std::to_string(::getuid()) + "/" +
                           Sha256Hex(longHome).substr(0, 16) + ".sock";
  EXPECT_EQ(SocketPath(longHome), want);
  EXPECT_EQ(SocketPath(longHome + "/./"), want) << "the home is cleaned before it is hashed";
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quillomar::externalassistant
