#include "internal/telemetry/build.h"

#ifndef QUILLOMAR_RELEASE
#define QUILLOMAR_RELEASE ""
#endif
#ifndef QUILLOMAR_ENVIRONMENT
#define QUILLOMAR_ENVIRONMENT "production"
#endif

namespace quillomar::telemetry {

std::string ReleaseText() {
  const std::string_view r = QUILLOMAR_RELEASE;
  return r.empty() ? std::string("quillomar@dev") : std::string(r);
}

std::string AppVersion(std::string_view release) {
  constexpr std::string_view kPrefix = "quillomar@";
  if (release.substr(0, kPrefix.size()) == kPrefix) release.remove_prefix(kPrefix.size());
  return std::string(release);
}

std::string AppVersion() { return AppVersion(ReleaseText()); }

std::string EnvironmentText() {
  const std::string_view e = QUILLOMAR_ENVIRONMENT;
  return e.empty() ? std::string("production") : std::string(e);
}

}  // namespace quillomar::telemetry
