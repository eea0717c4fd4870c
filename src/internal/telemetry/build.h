// The build's identity as reports and the diagnostics bundle show it.
#pragma once

#include <string>
#include <string_view>

namespace quillomar::telemetry {

// The platform text of reports: operating system and architecture of this build.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux/arm64";
#else
inline constexpr std::string_view kPlatform = "linux/unknown";
#endif

// "quillomar@" followed by the version and "+" a short commit hash, fixed at build time (QUILLOMAR_RELEASE);
// "quillomar@dev" when the build leaves it empty.
std::string ReleaseText();

// The release text without a leading "quillomar@" (a text that does not start with it is returned unchanged).
std::string AppVersion(std::string_view release);
std::string AppVersion();

// The deployment's environment; "production" unless the build names another (QUILLOMAR_ENVIRONMENT).
std::string EnvironmentText();

}  // namespace quillomar::telemetry
