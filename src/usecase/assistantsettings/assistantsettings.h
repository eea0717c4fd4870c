// Files of a Doveza that configure outside AI assistants (their instructions, rules and tool servers). The working
// tree status marks them, Save and Outcome submission confirm before such a file changes, and the outside-assistant
// bridge refuses to touch them; IsPath is the one test they all use.
#pragma once

#include <string_view>

namespace quillomar::assistantsettings {

// True when the path lies in an assistant settings folder (".claude", ".codex", ".cursor", ".gemini", ".windsurf",
// any component) or names a settings file (".mcp.json", "claude.md", "claude.local.md", "agents.md",
// "agents.override.md", "gemini.md", ".cursorrules", ".windsurfrules", ".clinerules", last component only), ignoring
// letter case. Backslashes count as separators; the path is cleaned as if rooted, so leading ".." vanish.
bool IsPath(std::string_view path);

}  // namespace quillomar::assistantsettings
