#include "core/UtilsLib/utils/imagedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "core/base/hex.h"
#include "core/base/base64.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::utils {

namespace imagedata_detail {

constexpr std::string_view kChatImageScheme = "quillomar-chat-image";

// ---- paths ----

using platform::CleanPath;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

// One element of a path: joined to a directory it names an entry of that directory and nothing else.
bool IsSinglePathElement(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Whether joined is an entry directly inside dir (both clean).
bool IsDirectlyInside(std::string_view dir, std::string_view joined) {
  std::string prefix(dir);
  if (prefix != "/") prefix.push_back('/');
  if (dir == ".") prefix.clear();
  if (joined.size() <= prefix.size() || joined.substr(0, prefix.size()) != prefix) return false;
  return IsSinglePathElement(joined.substr(prefix.size()));
}

// ---- the cache root ----

struct CacheRoot {
  std::shared_mutex mu;
  std::string dir;
};

CacheRoot& TheCacheRoot() {
  static CacheRoot root;
  return root;
}

// ---- URLs (the subset of RFC 3986 parsing that chat image references need, with the usual lenient rules) ----

struct URL {
  std::string scheme;  // lower-cased
  std::string host;    // percent-decoded, with any port
  std::string path;    // percent-decoded
};

// Characters a host may hold unescaped.
bool HostCharAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) != std::string_view::npos;
}

enum class Part { kHost, kPath };

// Percent-decodes s. In a host only escapes of bytes 0x80 and above (and "%25") are allowed, and every other ASCII
// character must be one a host may hold.
Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      if (part == Part::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 3;
      continue;
    }
    if (part == Part::kHost && c < 0x80 && !HostCharAllowed(c)) {
      return Fail(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) return Fail(Errorf("invalid port %q after host", colonPort));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return Fail(Errorf("invalid port %q after host", colonPort));
  }
  return Unescape(host, Part::kHost);
}

Result<URL> ParseURLInner(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(Error("invalid control character in URL"));
  }
  URL url;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or "."; ends at the first ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      url.scheme.assign(raw.substr(0, i));
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is not needed here, only cut off.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) return url;  // opaque: no host, no path
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(Error("invalid userinfo"));
      auto decoded = Unescape(userinfo, Part::kPath);
      if (!decoded) return Fail(decoded.error());
    }
    url.host = std::move(*host);
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return url;
}

// Parses a URL; failures read `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  auto url = ParseURLInner(beforeFragment);
  if (!url) return Fail(Errorf("parse %q: %w", beforeFragment, url.error()));
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Part::kPath);
    if (!fragment) return Fail(Errorf("parse %q: %w", raw, fragment.error()));
  }
  return url;
}

// ---- files ----

// Reads a regular file of at most kMaxImageFileBytes. Opening does not block on a FIFO or a device (O_NONBLOCK), and
// what was opened is checked before a byte is read.
Result<std::string> ReadImageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("file is not regular: %s", path));
  if (st.st_size > kMaxImageFileBytes) return Fail(Errorf("read %s: %w", path, ErrImageFileTooLarge()));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The file grew since its status was read: read on, up to one byte past the limit.
      if (data.size() > static_cast<size_t>(kMaxImageFileBytes)) {
        return Fail(Errorf("read %s: %w", path, ErrImageFileTooLarge()));
      }
      data.resize(std::min(data.size() * 2 + 4096, static_cast<size_t>(kMaxImageFileBytes) + 1));
    }
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrno("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(kMaxImageFileBytes)) return Fail(Errorf("read %s: %w", path, ErrImageFileTooLarge()));
  data.resize(have);
  return data;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

using namespace std::string_view_literals;

// The image type pattern table of WHATWG MIME Sniffing.
constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
};

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

constexpr ExtensionType kExtensionTypes[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
    {".bmp", "image/bmp"},   {".webp", "image/webp"}, {".tif", "image/tiff"},  {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},
};

std::string ToDataURL(std::string_view mediaType, std::string_view bytes) {
  return "data:" + std::string(mediaType) + ";base64," + Base64Encode(bytes);
}

}  // namespace imagedata_detail

const Error& ErrImageFileTooLarge() {
  static const Error e = NewSentinel("image file exceeds allowed size limit");
  return e;
}

void ConfigureChatImageCacheRoot(std::string_view dir) {
  const std::string_view trimmed = TrimSpace(dir);
  std::string cleaned = trimmed.empty() ? std::string() : imagedata_detail::CleanPath(trimmed);
  auto& root = imagedata_detail::TheCacheRoot();
  std::unique_lock lock(root.mu);
  root.dir = std::move(cleaned);
}

Result<std::string> ChatImageCacheRoot() {
  auto& root = imagedata_detail::TheCacheRoot();
  std::shared_lock lock(root.mu);
  if (root.dir.empty()) return Fail(Error("chat image cache root is not configured"));
  return root.dir;
}

Result<std::string> ChatImageSessionDir(std::string_view sessionID) {
  const std::string_view id = TrimSpace(sessionID);
  if (id.empty()) return Fail(Error("sessionID is required"));
  auto root = ChatImageCacheRoot();
  if (!root) return Fail(root.error());
  if (!imagedata_detail::IsSinglePathElement(id)) return Fail(Error("sessionID must be a single path element"));
  std::string dir = imagedata_detail::JoinPath(*root, id);
  if (!imagedata_detail::IsDirectlyInside(*root, dir)) {
    return Fail(Error("sessionID must be a single path element"));
  }
  return dir;
}

bool IsChatImageRef(std::string_view text) {
  auto url = imagedata_detail::ParseURL(TrimSpace(text));
  return url.has_value() && url->scheme == imagedata_detail::kChatImageScheme;
}

Result<ChatImageRef> ParseChatImageRef(std::string_view text) {
  using imagedata_detail::Part;
  auto url = imagedata_detail::ParseURL(TrimSpace(text));
  if (!url) return Fail(url.error());
  if (url->scheme != imagedata_detail::kChatImageScheme) {
    return Fail(Errorf("unsupported chat image ref scheme: %s", url->scheme));
  }
  // The URL parser decoded each part once; references are written with their parts escaped once more.
  auto session = imagedata_detail::Unescape(TrimSpace(url->host), Part::kPath);
  if (!session) return Fail(session.error());
  std::string_view path = url->path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto name = imagedata_detail::Unescape(path, Part::kPath);
  if (!name) return Fail(name.error());
  // After the second decoding a part could hold "/" or be "..": it must still name one entry of one directory.
  if (!imagedata_detail::IsSinglePathElement(*session) || !imagedata_detail::IsSinglePathElement(*name)) {
    return Fail(Error("invalid chat image ref"));
  }
  return ChatImageRef{std::move(*session), std::move(*name)};
}

Result<std::string> ResolveChatImageRefToPath(std::string_view text) {
  auto ref = ParseChatImageRef(text);
  if (!ref) return Fail(ref.error());
  auto dir = ChatImageSessionDir(ref->sessionID);
  if (!dir) return Fail(dir.error());
  std::string path = imagedata_detail::JoinPath(*dir, ref->fileName);
  if (!imagedata_detail::IsDirectlyInside(*dir, path)) return Fail(Error("invalid chat image ref"));
  return path;
}

Result<std::string> ResolveImagePathOrURLToDataURL(std::string_view text) {
  using imagedata_detail::HasPrefix;
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Error("image path or URL is required"));
  if (HasPrefix(trimmed, "http://") || HasPrefix(trimmed, "https://") || HasPrefix(trimmed, "data:")) {
    return std::string(trimmed);
  }
  if (IsChatImageRef(trimmed)) {
    auto path = ResolveChatImageRefToPath(trimmed);
    if (!path) return Fail(path.error());
    return LoadFileToDataURL(*path);
  }
  return LoadFileToDataURL(trimmed);
}

Result<std::string> LoadFileToDataURL(std::string_view path) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Fail(Error("file path is required"));
  auto data = imagedata_detail::ReadImageFile(trimmed);
  if (!data) return Fail(data.error());
  std::string_view type = SniffImageMediaType(*data);
  if (type.empty()) type = ImageMediaTypeByExtension(trimmed);
  if (type.empty()) return Fail(Errorf("unsupported image file: %s", trimmed));
  return imagedata_detail::ToDataURL(type, *data);
}

Result<std::string> LoadFileToBase64String(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(ErrnoError(EINVAL));
  if (imagedata_detail::HasPrefix(trimmed, "data:")) {
    auto url = ParseBase64DataURL(trimmed);
    if (!url) return Fail(url.error());
    return Base64Encode(url->data);
  }
  std::string path(trimmed);
  if (IsChatImageRef(trimmed)) {
    auto resolved = ResolveChatImageRefToPath(trimmed);
    if (!resolved) return Fail(resolved.error());
    path = std::move(*resolved);
  }
  auto data = imagedata_detail::ReadImageFile(path);
  if (!data) return Fail(data.error());
  return Base64Encode(*data);
}

Result<std::vector<std::string>> EncodeBase64Images(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto encoded = LoadFileToBase64String(text);
    if (!encoded) return Fail(encoded.error());
    out.push_back(std::move(*encoded));
  }
  return out;
}

Result<DataURL> ParseBase64DataURL(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (!imagedata_detail::HasPrefix(trimmed, "data:")) return Fail(Error("expected data URL"));
  const size_t comma = trimmed.find(',');
  if (comma == std::string_view::npos) return Fail(Error("invalid data URL"));
  std::string_view header = trimmed.substr(5, comma - 5);
  if (header.find(";base64") == std::string_view::npos) return Fail(Error("expected base64 data URL"));
  constexpr std::string_view kBase64Suffix = ";base64";
  if (header.size() >= kBase64Suffix.size() && header.substr(header.size() - kBase64Suffix.size()) == kBase64Suffix) {
    header.remove_suffix(kBase64Suffix.size());
  }
  std::string_view mediaType = TrimSpace(header);
  if (mediaType.empty()) mediaType = "application/octet-stream";
  auto data = Base64Decode(trimmed.substr(comma + 1));
  if (!data) return Fail(data.error());
  return DataURL{std::string(mediaType), std::move(*data)};
}

std::string_view SniffImageMediaType(std::string_view content) {
  content = content.substr(0, 512);
  for (const auto& sig : imagedata_detail::kImageSignatures) {
    if (content.size() < sig.pattern.size()) continue;
    bool match = true;
    for (size_t i = 0; i < sig.pattern.size() && match; ++i) {
      const unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
      match = (static_cast<unsigned char>(content[i]) & mask) == static_cast<unsigned char>(sig.pattern[i]);
    }
    if (match) return sig.type;
  }
  return {};
}

std::string_view ImageMediaTypeByExtension(std::string_view path) {
  // The extension of the last element: from its last "." to the end; none when a separator comes first.
  size_t dot = std::string_view::npos;
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      dot = i - 1;
      break;
    }
  }
  if (dot == std::string_view::npos) return {};
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& e : imagedata_detail::kExtensionTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

}  // namespace quillomar::utils
