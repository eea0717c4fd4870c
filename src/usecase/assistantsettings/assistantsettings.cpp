#include "usecase/assistantsettings/assistantsettings.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/fs.h"

namespace quillomar::assistantsettings {
namespace assistantsettings_impl {

constexpr std::array<std::string_view, 5> kFolders = {".claude", ".codex", ".cursor", ".gemini", ".windsurf"};
constexpr std::array<std::string_view, 9> kFiles = {".mcp.json",     "claude.md",      "claude.local.md",
                                                    "agents.md",     "agents.override.md", "gemini.md",
                                                    ".cursorrules",  ".windsurfrules", ".clinerules"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool In(std::string_view name, const auto& set) { return std::find(set.begin(), set.end(), name) != set.end(); }

}  // namespace assistantsettings_impl

bool IsPath(std::string_view path) {
  using namespace assistantsettings_impl;
  std::string p = "/" + std::string(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = platform::CleanPath(p);
  std::string_view rest = p;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string component = Lower(rest.substr(0, slash));
    if (In(component, kFolders)) return true;
    if (slash == std::string_view::npos) return In(component, kFiles);
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace quillomar::assistantsettings
