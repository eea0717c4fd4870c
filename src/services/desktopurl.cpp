#include "services/desktopurl.h"

#include <string>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "internal/deployment/deployment.h"

namespace quillomar::services {

bool IsDesktopURL(std::string_view text) {
  const std::string prefix = deployment::Current().URLScheme + "://";
  const std::string lowered = unicode::ToLower(TrimSpace(text));
  return lowered.starts_with(prefix);
}

}  // namespace quillomar::services
