#include "platform/windowshell/router.h"

#include <map>

#include "core/base/utf8.h"

namespace quillomar::windowshell {

bool IsRuntimePath(std::string_view path) {
  if (!path.starts_with(kRuntimePath)) return false;
  return path.size() == kRuntimePath.size() || path[kRuntimePath.size()] == '/';
}

std::string OriginHost(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  for (char c : origin.substr(0, scheme_end)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return {};
  }
  std::string_view rest = origin.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%' || c == '"' || c == '<' || c == '>') return {};
  }
  // A port, when present, is digits only.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return {};
    }
    if (colon == 0) return {};
  }
  return std::string(authority);
}

bool FromAppPage(const Request& r) {
  if (auto origin = r.headers.Find("Origin")) {
    std::string host = OriginHost(*origin);
    if (host.empty()) return false;
    return EqualFoldASCII(host, r.host);
  }
  std::string site = r.headers.Get("Sec-Fetch-Site");
  return site != "cross-site" && site != "same-site";
}

Handler PageOnlyRuntime(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (IsRuntimePath(r.path) && !FromAppPage(r)) {
      HttpError(w, StatusText(403), 403);
      return;
    }
    next(w, r);
  };
}

Middleware PreviewRoute(Handler preview) {
  return [preview = std::move(preview)](Handler next) -> Handler {
    return [preview, next = std::move(next)](ResponseWriter& w, const Request& r) {
      if (preview && r.path.starts_with("/preview/")) {
        preview(w, r);
        return;
      }
      next(w, r);
    };
  };
}

std::string_view ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

Handler NewAssetServer(std::span<const EmbeddedFile> files) {
  auto index = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& f : files) (*index)[std::string(f.path)] = f.data;
  return [index](ResponseWriter& w, const Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      HttpError(w, "method not allowed", 405);
      return;
    }
    std::string_view path = r.path;
    while (path.starts_with("/")) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    auto it = index->find(path);
    if (it == index->end()) {
      std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
      if (last.find('.') == std::string_view::npos) it = index->find(std::string_view("index.html"));
    }
    if (it == index->end()) {
      HttpError(w, "404 page not found", 404);
      return;
    }
    w.Header().Set("Content-Type", ContentTypeFor(it->first));
    w.Header().Set("Content-Length", std::to_string(it->second.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(it->second);
  };
}

}  // namespace quillomar::windowshell
