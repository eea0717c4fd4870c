#include "platform/windowshell/http.h"

#include "core/base/utf8.h"

namespace quillomar::windowshell {

std::string HttpHeaders::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string();
}

std::optional<std::string> HttpHeaders::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = PercentDecode(key, true);
    if (!k || *k != name) continue;
    auto v = PercentDecode(value, true);
    if (!v) continue;
    return *v;
  }
  return {};
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return {};
  }
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  HttpHeaders& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void RecordingResponseWriter::WriteHeader(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
  sent_ = header_;
}

bool RecordingResponseWriter::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  if (!head_) body_.append(data);
  return true;
}

}  // namespace quillomar::windowshell
