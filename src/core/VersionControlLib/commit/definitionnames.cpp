#include "core/VersionControlLib/commit/definitionnames.h"

#include "core/base/utf8.h"

namespace quillomar::commit {
namespace definitionnames_detail {

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace definitionnames_detail

bool validEntityID(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > 240 || t == "." || t == "..") return false;
  if (t.find_first_of("/\\") != std::string_view::npos) return false;
  return !definitionnames_detail::hasControl(t);
}

bool validDefinitionDomain(std::string_view text) {
  return text == TrimSpace(text) && text.size() <= 128 && validEntityID(text) &&
         !definitionnames_detail::hasControl(text) && text != FilesDomain;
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
