// One of the two files that include libcurl (curltransport.cpp is the other).
#include "core/UtilsLib/http-client/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/UtilsLib/http-client/curlshared.h"
#include "core/base/hex.h"
#include "core/base/utf8.h"

namespace quillomar::httpclient {

namespace httpclient_detail {

constexpr std::string_view kSensitiveQueryKeys[] = {
    "api_key", "api-token", "api_token", "access_token", "auth_token", "authorization",
    "key",     "password",  "refresh_token", "secret",   "token",
};
constexpr std::string_view kRedacted = "[REDACTED]";

bool IsSensitive(std::string_view key) {
  return std::find(std::begin(kSensitiveQueryKeys), std::end(kSensitiveQueryKeys), key) != std::end(kSensitiveQueryKeys);
}

// ---- queries ----

// Query component decoding: "+" is a blank, "%XX" a byte; a malformed escape gives nothing.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs separated by "&"; a pair holding ";" or a malformed escape is left out, as are empty pairs.
QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: names in byte order
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, key);
      out.push_back('=');
      AppendQueryEscaped(out, value);
    }
  }
  return out;
}

// ---- requests ----

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidMethod(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), IsTokenChar);
}

// "Post" for POST: the operation named in transport failures.
std::string Operation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Waker = curlshared::MultiWaker;

enum class Mode { kBody, kLines };

struct Transfer {
  const Context* ctx = nullptr;
  Mode mode = Mode::kBody;
  const std::function<Status(std::string_view)>* onLine = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  bool statusKnown = false;
  std::string body;     // the success body (kBody) or the error body
  std::string pending;  // kLines: the unfinished line
  bool errorBodyFull = false;
  // Why the transfer was stopped from a callback: returned as it is (a line function's or the context's error) or
  // wrapped with the request (limits).
  std::optional<Error> stopError;
  bool wrapStopError = false;

  bool Success() const { return status >= 200 && status <= 299; }

  // Delivers one line (without its line feed); false stops the transfer.
  bool Deliver(std::string_view raw) {
    if (raw.size() >= kMaxStreamLineBytes) {
      stopError = ErrLineTooLong();
      wrapStopError = true;
      return false;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (auto err = ctx->Err()) {
      stopError = *err;
      return false;
    }
    Status st = (*onLine)(raw);
    if (!st) {
      stopError = std::move(st).error();
      return false;
    }
    return true;
  }

  bool AcceptLines(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() >= kMaxStreamLineBytes) {
          stopError = ErrLineTooLong();
          wrapStopError = true;
          return false;
        }
        return true;
      }
      bool ok;
      if (pending.empty()) {
        ok = Deliver(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        ok = Deliver(pending);
        pending.clear();
      }
      if (!ok) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }
};

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * nmemb;
  if (!t->statusKnown) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->statusKnown = true;
  }
  if (!t->Success()) {
    // Only the start of an error body is kept; the rest is not read.
    const size_t room = kMaxErrorBodyBytes - t->body.size();
    if (n > room) {
      t->body.append(data, room);
      t->errorBodyFull = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  if (t->mode == Mode::kBody) {
    if (n > kMaxResponseBodyBytes - t->body.size()) {
      t->stopError = ErrResponseTooLarge();
      t->wrapStopError = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  return t->AcceptLines(std::string_view(data, n)) ? n : 0;
}

Result<std::string> Perform(const Context& ctx, const GenericHttpClient& client, std::string_view body,
                            std::string_view method, std::string_view path, Mode mode,
                            const std::function<Status(std::string_view)>* onLine) {
  if (client.host.empty()) return Fail(Error("host is empty"));
  if (client.port < 1) return Fail(Error("port is invalid"));
  if (!ValidMethod(method)) return Fail(Errorf("invalid method %q", method));
  const std::string address = client.host + ":" + std::to_string(client.port) + std::string(path);
  const std::string redacted = RedactURL(address);
  const std::string op = Operation(method);
  if (auto err = ctx.Err()) return Fail(Errorf("%s %q: %w", op, redacted, *err));

  curlshared::GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Errorf("%s %q: cannot start an HTTP transfer", op, redacted));
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  if (raw != nullptr) raw = curl_slist_append(raw, "Expect:");  // no "100-continue" round trip
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (!headers) return Fail(Errorf("%s %q: cannot start an HTTP transfer", op, redacted));

  Transfer t;
  t.ctx = &ctx;
  t.mode = mode;
  t.onLine = onLine;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string methodText(method);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: with one, libcurl would read the body through its default read function (standard input).
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return Fail(Errorf("%s %q: cannot start an HTTP transfer", op, redacted));
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  CancelRegistration registration = ctx.OnCancel([waker] { waker->Wake(); });

  CURLcode result = CURLE_OK;
  bool done = false;
  std::optional<Error> loopError;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      loopError = Errorf("%s %q: %s", op, redacted, curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (auto err = ctx.Err()) {
      loopError = Errorf("%s %q: %w", op, redacted, *err);
      break;
    }
    // Wait for the sockets, a wakeup from the cancelling thread, or at most a second.
    int timeoutMs = 1000;
    if (auto deadline = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 1;
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, timeoutMs));
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, timeoutMs, nullptr);
    if (mc != CURLM_OK) {
      loopError = Errorf("%s %q: %s", op, redacted, curl_multi_strerror(mc));
      break;
    }
  }
  registration.Stop();
  waker->Detach();
  curl_multi_remove_handle(multi.get(), e);

  if (loopError) return Fail(*loopError);
  if (t.stopError) {
    if (t.wrapStopError) return Fail(Errorf("http %s %s: %w", method, redacted, *t.stopError));
    return Fail(*t.stopError);
  }
  if (result != CURLE_OK && !t.errorBodyFull) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Fail(Errorf("%s %q: %s", op, redacted, detail));
  }
  if (!t.statusKnown) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  if (!t.Success()) {
    return Fail(Errorf("http %s %s returned %d: %s", method, redacted, t.status, RedactBodyText(t.body)));
  }
  if (mode == Mode::kLines) {
    if (!t.pending.empty() && !t.Deliver(t.pending)) {
      if (t.wrapStopError) return Fail(Errorf("http %s %s: %w", method, redacted, *t.stopError));
      return Fail(*t.stopError);
    }
    return std::string();
  }
  return std::move(t.body);
}

}  // namespace httpclient_detail

const Error& ErrResponseTooLarge() {
  static const Error e = NewSentinel("http response body exceeds allowed size limit");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e = NewSentinel("token too long");
  return e;
}

GenericHttpClient NewGenericHttpClient(std::string_view host, int port) {
  std::string h(TrimSpace(host));
  if (!h.empty() && h.rfind("http://", 0) != 0 && h.rfind("https://", 0) != 0) h = "http://" + h;
  return GenericHttpClient{std::move(h), port};
}

Result<std::string> DoRaw(const Context& ctx, const GenericHttpClient& client, std::string_view body,
                          std::string_view method, std::string_view path) {
  return httpclient_detail::Perform(ctx, client, body, method, path, httpclient_detail::Mode::kBody, nullptr);
}

Status DoStreamRaw(const Context& ctx, const GenericHttpClient& client, std::string_view body, std::string_view method,
                   std::string_view path, const std::function<Status(std::string_view line)>& onLine) {
  auto r = httpclient_detail::Perform(ctx, client, body, method, path, httpclient_detail::Mode::kLines, &onLine);
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

std::string RedactURL(std::string_view address) {
  using namespace httpclient_detail;
  const size_t hash = address.find('#');
  const std::string_view beforeFragment = address.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : address.substr(hash);
  const size_t q = beforeFragment.find('?');
  if (q == std::string_view::npos) return std::string(address);
  const std::string_view query = beforeFragment.substr(q + 1);
  QueryValues values = ParseQuery(query);
  for (auto& [key, list] : values) {
    if (IsSensitive(key)) list.assign(1, std::string(kRedacted));
  }
  const std::string encoded = EncodeQuery(values);
  std::string out(beforeFragment.substr(0, q));
  // A bare "?" stays; a query whose pairs were all dropped goes.
  if (!encoded.empty() || query.empty()) {
    out.push_back('?');
    out += encoded;
  }
  out += fragment;
  return out;
}

std::string RedactBodyText(std::string_view text) {
  using namespace httpclient_detail;
  auto isValueChar = [](char c) {
    return c != '&' && c != '"' && c != '\'' && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
  };
  std::string current(text);
  for (std::string_view key : kSensitiveQueryKeys) {
    std::string out;
    out.reserve(current.size());
    size_t i = 0;
    while (i < current.size()) {
      const char c = current[i];
      if ((c == '?' || c == '&') && current.compare(i + 1, key.size(), key) == 0 &&
          i + 1 + key.size() < current.size() && current[i + 1 + key.size()] == '=') {
        const size_t valueStart = i + 2 + key.size();
        size_t valueEnd = valueStart;
        while (valueEnd < current.size() && isValueChar(current[valueEnd])) ++valueEnd;
        if (valueEnd > valueStart) {
          out.append(current, i, valueStart - i);
          out += kRedacted;
          i = valueEnd;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    }
    current = std::move(out);
  }
  return current;
}

}  // namespace quillomar::httpclient
