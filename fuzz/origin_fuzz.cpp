// libFuzzer target for the router's Origin handling: any Origin, Host and Sec-Fetch-Site must be judged without a
// crash, and a request judged to come from the page must name the page's own host in its Origin.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.h"
#include "platform/windowshell/router.h"

namespace origin_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace origin_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  using namespace quillomar::windowshell;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL: Origin, Host, Sec-Fetch-Site; a missing Origin field means no Origin header.
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  std::string_view origin = in.substr(0, a);
  std::string_view host = a == std::string_view::npos ? "" : in.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
  std::string_view site = b == std::string_view::npos ? "" : in.substr(b + 1);

  std::string parsed = OriginHost(origin);
  for (char c : parsed) origin_fuzz::Check(static_cast<unsigned char>(c) > ' ' && c != '/' && c != '?' && c != '#');
  if (!parsed.empty()) origin_fuzz::Check(origin.find(parsed) != std::string_view::npos);

  Request r;
  r.host = std::string(host);
  r.path = "/quillomar/runtime/table";
  if (a != std::string_view::npos) r.headers.Add("Origin", origin);
  r.headers.Add("Sec-Fetch-Site", site);
  bool from_page = FromAppPage(r);
  if (a != std::string_view::npos) origin_fuzz::Check(from_page == (!parsed.empty() && EqualFoldASCII(parsed, host)));

  RecordingResponseWriter w;
  PageOnlyRuntime([](ResponseWriter& w, const Request&) { w.Write("ok"); })(w, r);
  origin_fuzz::Check((w.status() == 200) == from_page);
  return 0;
}
