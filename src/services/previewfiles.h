// Local files handed to the page for preview: each registered file gets a random identity and is served under
// "/preview/<identity>/<name>" on the page's own origin.
//
// Because the answers share the page's origin, every one of them carries "Content-Security-Policy: sandbox": an HTML
// or SVG file opened at the top level would otherwise run script with the page's rights and reach the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/windowshell/http.h"

namespace quillomar::services {

inline constexpr std::string_view kPreviewPrefix = "/preview/";
inline constexpr std::string_view kDefaultPreviewContentType = "application/octet-stream";

// One byte range of a file of `size` bytes: first and last byte, both included.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t Length() const { return last - first + 1; }
};

enum class RangeOutcome {
  kWhole,           // no usable Range: answer the whole file
  kPartial,         // answer the one range
  kUnsatisfiable,   // answer 416
};

struct RangeAnswer {
  RangeOutcome outcome = RangeOutcome::kWhole;
  ByteRange range;
};

// Reads a Range header against a file size. Only single ranges of unit "bytes" are served: a list of several ranges
// answers the whole file; a malformed header, or a range that starts at or past the end, is unsatisfiable.
RangeAnswer ParseByteRange(std::string_view header, int64_t size);

// Reads an HTTP date (IMF-fixdate, the obsolete RFC 850 form or asctime) as seconds since the epoch.
std::optional<int64_t> ParseHTTPDate(std::string_view text);
// The IMF-fixdate of a time in seconds since the epoch: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);

// The display name as one URL path segment: letters, digits and "-_.~$&+:=@" as they are, every other byte as
// "%" and two upper-case hexadecimal digits.
std::string EscapePreviewName(std::string_view name);

// Thread-safe: registration and Cleanup take the write lock, lookups the read lock; files are opened and served
// outside the lock, and clean-up functions run outside it.
class PreviewFileServer {
 public:
  using CleanupFunc = std::function<void()>;

  // Registers a file and returns its preview address.
  Result<std::string> RegisterPreviewFile(std::string_view path, std::string_view displayName,
                                          std::string_view contentType, CleanupFunc cleanup = nullptr);
  // Serves one request under "/preview/".
  void ServeHTTP(windowshell::ResponseWriter& w, const windowshell::Request& r) const;
  // Sends paths under "/preview/" to ServeHTTP and everything else to next.
  windowshell::Handler Middleware(windowshell::Handler next) const;
  // Forgets every entry and runs their clean-up functions.
  void Cleanup();

 private:
  struct previewFileEntry {
    std::string path;
    std::string displayName;
    std::string mimeType;
    CleanupFunc cleanup;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, previewFileEntry> entries_;
};

}  // namespace quillomar::services
