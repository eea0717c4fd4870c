// Request routing in front of the page's assets, shared by both hosts:
//
//   pageOnlyRuntime -> the preview route (a middleware slot) -> the shell's own handler (runtime endpoints, assets)
//
// The shell's runtime endpoints live under kRuntimePath. Only the program's own page may reach them: a request whose
// Origin names another host, or that a browser marks as cross-site or same-site, is refused with 403.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/windowshell/http.h"

namespace quillomar::windowshell {

// The reserved path prefix of the shell's runtime endpoints.
inline constexpr std::string_view kRuntimePath = "/quillomar/runtime";
// GET: the name -> number table of the bound services (JSON).
inline constexpr std::string_view kRuntimeTablePath = "/quillomar/runtime/table";
// The browser host's WebSocket for calls, replies and events.
inline constexpr std::string_view kRuntimeSocketPath = "/quillomar/runtime/socket";

// True when `path` is the runtime prefix itself or lies below it.
bool IsRuntimePath(std::string_view path);

// Whether a request comes from the program's own page: with an Origin header, exactly when the Origin's host equals
// the request's host (letter case ignored; an unparsable Origin or one without host - "null" - is foreign); without
// one, unless Sec-Fetch-Site is exactly "cross-site" or "same-site".
bool FromAppPage(const Request& r);
// The host (with port, when given) of an origin text "scheme://host[:port]", or empty when it does not parse.
std::string OriginHost(std::string_view origin);

Handler PageOnlyRuntime(Handler next);
// Hands paths below "/preview/" to `preview` (when set) and everything else to the next handler.
Middleware PreviewRoute(Handler preview);

// One file of the embedded page.
struct EmbeddedFile {
  std::string_view path;  // relative to the page root, "/"-separated: "index.html", "assets/index-x.js"
  std::string_view data;
};

// Serves the embedded files: GET and HEAD only; "/" is index.html; a path without a dot in its last segment that
// names no file gets index.html too (the page routes itself); anything else missing is 404.
Handler NewAssetServer(std::span<const EmbeddedFile> files);
// The media type of a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace quillomar::windowshell
