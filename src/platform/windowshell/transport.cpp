#include "platform/windowshell/transport.h"

#include <cctype>

namespace quillomar::windowshell {

bool FromOwnTopLevelPage(const MessageOrigin& origin) {
  if (!origin.mainFrame || origin.origin.empty() || origin.pageOrigin.empty()) return false;
  if (origin.origin.size() != origin.pageOrigin.size()) return false;
  // Origins compare without regard to letter case: engines report scheme and host lower-cased, hosts may not.
  for (size_t i = 0; i < origin.origin.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(origin.origin[i])) !=
        std::tolower(static_cast<unsigned char>(origin.pageOrigin[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillomar::windowshell
