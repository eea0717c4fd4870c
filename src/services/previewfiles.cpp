#include "services/previewfiles.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "platform/fs.h"

namespace quillomar::services {

namespace previewfiles_cpp {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Pieces of a file go to the writer in bounded pieces, whatever the file's size.
constexpr size_t kChunkBytes = 1024 * 1024;

bool ParseDigits(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i);
  }
  return -1;
}

std::optional<int64_t> ToUnix(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1900) return std::nullopt;
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(::timegm(&tm));
}

void ServeFailure(windowshell::ResponseWriter& w, std::string_view text, int status) {
  windowshell::HttpError(w, text, status);
}

}  // namespace previewfiles_cpp

using namespace previewfiles_cpp;

RangeAnswer ParseByteRange(std::string_view header, int64_t size) {
  RangeAnswer unsatisfiable{RangeOutcome::kUnsatisfiable, {}};
  std::string_view h = TrimSpace(header);
  if (h.empty()) return {};
  if (!h.starts_with("bytes=")) return unsatisfiable;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return {};  // several ranges: the whole file
  h = TrimSpace(h);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return unsatisfiable;
  std::string_view a = TrimSpace(h.substr(0, dash));
  std::string_view b = TrimSpace(h.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {
    // A suffix: the last n bytes.
    int64_t n = 0;
    if (!ParseDigits(b, n) || n == 0 || size == 0) return unsatisfiable;
    if (n > size) n = size;
    r.first = size - n;
    r.last = size - 1;
  } else {
    int64_t first = 0;
    if (!ParseDigits(a, first) || first >= size) return unsatisfiable;
    int64_t last = size - 1;
    if (!b.empty()) {
      if (!ParseDigits(b, last) || last < first) return unsatisfiable;
      if (last > size - 1) last = size - 1;
    }
    r.first = first;
    r.last = last;
  }
  return {RangeOutcome::kPartial, r};
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(TrimSpace(text));
  char wday[16] = {0}, mon[4] = {0}, zone[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hour, &minute,
                  &second, zone, &used) == 8 &&
      static_cast<size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0) {
    return ToUnix(year, MonthIndex(mon), day, hour, minute, second);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hour, &minute,
                  &second, zone, &used) == 8 &&
      static_cast<size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0) {
    year += year < 70 ? 2000 : 1900;
    return ToUnix(year, MonthIndex(mon), day, hour, minute, second);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3s %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour, &minute, &second, &year,
                  &used) == 7 &&
      static_cast<size_t>(used) == s.size()) {
    return ToUnix(year, MonthIndex(mon), day, hour, minute, second);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string EscapePreviewName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+:=@", c) != nullptr;
    if (keep && c != '\0') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> PreviewFileServer::RegisterPreviewFile(std::string_view path, std::string_view displayName,
                                                           std::string_view contentType, CleanupFunc cleanup) {
  if (TrimSpace(path).empty()) return Fail(Error("preview path is empty"));
  std::string abs = sharedfile::ExtendedPath(path);
  if (abs.empty() || abs.front() != '/') {
    return Fail(Errorf("failed to resolve preview path: %w", Error("the current directory is unknown")));
  }
  auto info = platform::Stat(abs);
  if (!info) return Fail(Errorf("failed to read preview file: %w", info.error()));
  if (info->IsDir()) return Failf("preview path is a folder: %s", std::string(path));
  previewFileEntry entry;
  entry.path = abs;
  entry.displayName = TrimSpace(displayName).empty() ? abs.substr(abs.rfind('/') + 1) : std::string(displayName);
  entry.mimeType = TrimSpace(contentType).empty() ? std::string(kDefaultPreviewContentType) : std::string(contentType);
  entry.cleanup = std::move(cleanup);
  auto id = NewV4();
  if (!id) return Fail(id.error());
  std::string address = std::string(kPreviewPrefix) + id->String() + "/" + EscapePreviewName(entry.displayName);
  std::unique_lock<std::shared_mutex> g(mu_);
  entries_[id->String()] = std::move(entry);
  return address;
}

void PreviewFileServer::ServeHTTP(windowshell::ResponseWriter& w, const windowshell::Request& r) const {
  // Every answer, failures included, keeps script and plugins of a previewed file away from the page's origin.
  w.Header().Set("Content-Security-Policy", "sandbox");
  if (r.method != "GET" && r.method != "HEAD") return ServeFailure(w, "method not allowed", 405);
  std::string_view p = r.path;
  if (!p.starts_with(kPreviewPrefix)) return ServeFailure(w, "404 page not found", 404);
  p.remove_prefix(kPreviewPrefix.size());
  std::string id(p.substr(0, p.find('/')));
  previewFileEntry entry;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    auto it = id.empty() ? entries_.end() : entries_.find(id);
    if (it == entries_.end()) return ServeFailure(w, "404 page not found", 404);
    entry.path = it->second.path;
    entry.displayName = it->second.displayName;
    entry.mimeType = it->second.mimeType;
  }
  auto file = sharedfile::Open(entry.path);
  if (!file) return ServeFailure(w, "preview file unavailable", 404);
  auto info = file->Stat();
  if (!info || info->IsDir()) return ServeFailure(w, "preview file unavailable", 404);

  auto& h = w.Header();
  h.Set("Content-Type", entry.mimeType);
  h.Set("Content-Disposition", "inline; filename=" + Quote(entry.displayName));
  h.Set("X-Content-Type-Options", "nosniff");
  const int64_t size = info->size;
  const int64_t modSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(info->modTime.time_since_epoch()).count();
  if (modSeconds > 0) h.Set("Last-Modified", FormatHTTPDate(modSeconds));
  h.Set("Accept-Ranges", "bytes");

  // A copy the client holds is current when the file has not changed since (to the second, as the date is written).
  if (modSeconds > 0 && !r.headers.Has("If-None-Match")) {
    if (auto since = ParseHTTPDate(r.headers.Get("If-Modified-Since")); since && modSeconds <= *since) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }

  RangeAnswer range;
  if (std::string rh = r.headers.Get("Range"); !rh.empty()) {
    // A range of a file that changed since the client's copy would splice two versions: send it whole.
    bool current = true;
    if (auto ifRange = r.headers.Find("If-Range")) {
      auto at = ParseHTTPDate(*ifRange);
      current = at && modSeconds > 0 && *at == modSeconds;
    }
    if (current) range = ParseByteRange(rh, size);
  }
  if (range.outcome == RangeOutcome::kUnsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    return ServeFailure(w, "invalid range: failed to overlap", 416);
  }
  int64_t offset = 0;
  int64_t length = size;
  int status = 200;
  if (range.outcome == RangeOutcome::kPartial) {
    offset = range.range.first;
    length = range.range.Length();
    status = 206;
    h.Set("Content-Range",
          "bytes " + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) + "/" +
              std::to_string(size));
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, kChunkBytes)) + 1);
  while (length > 0) {
    if (r.ctx.Done()) return;
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(file->Fd(), buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or failed: the answer ends short and the client sees it
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    offset += n;
    length -= n;
  }
}

windowshell::Handler PreviewFileServer::Middleware(windowshell::Handler next) const {
  return [this, next = std::move(next)](windowshell::ResponseWriter& w, const windowshell::Request& r) {
    if (std::string_view(r.path).starts_with(kPreviewPrefix)) {
      ServeHTTP(w, r);
    } else if (next) {
      next(w, r);
    }
  };
}

void PreviewFileServer::Cleanup() {
  std::map<std::string, previewFileEntry> old;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    old.swap(entries_);
  }
  for (auto& [id, e] : old) {
    if (e.cleanup) e.cleanup();
  }
}

}  // namespace quillomar::services
