#include "core/VersionControlLib/commit/definitionnames.h"

#include "core/base/utf8.h"

namespace quillomar::commit {
bool validEntityID(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > 240 || t == "." || t == "..") return false;
  if (t.find_first_of("/\\") != std::string_view::npos) return false;
  return !ContainsControl(t);
}

bool validDefinitionDomain(std::string_view text) {
  return text == TrimSpace(text) && text.size() <= 128 && validEntityID(text) &&
         !ContainsControl(text) && text != FilesDomain;
}

bool validDefinitionOperation(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text[0] < 'a' || text[0] > 'z') return false;
  for (const char c : text.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace quillomar::commit
