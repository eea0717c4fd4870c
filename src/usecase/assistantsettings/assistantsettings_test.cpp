#include "usecase/assistantsettings/assistantsettings.h"

#include <gtest/gtest.h>

namespace quillomar::assistantsettings {
namespace {

TEST(IsPathTest, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"CLAUDE.md", true},
      {"docs/Agents.md", true},
      {"x\\.Cursor\\rules.txt", true},
      {"claude.md/notes.txt", false},
      {".claude", true},
      {"a/.GEMINI/settings.json", true},
      {"../.codex/config.toml", true},
      {"sub/.mcp.json", true},
      {"AGENTS.override.md", true},
      {".windsurfrules", true},
      {"notes/claude.md.bak", false},
      {"readme.md", false},
      {"", false},
      {"/", false},
      {"./", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quillomar::assistantsettings
