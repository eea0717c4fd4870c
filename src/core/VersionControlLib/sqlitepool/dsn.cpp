// Connection strings: the "file:" URI path of a file path, and the parsing of the options a connection string
// carries.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <vector>

#include "core/VersionControlLib/sqlitepool/driver.h"
#include "core/base/hex.h"
#include "core/VersionControlLib/sqlitepool/pool.h"

namespace quillomar::sqlitepool {

namespace dsn_detail {

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return Fail(Errorf("invalid escape %q in sqlite connection string", s.substr(i)));
    }
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid escape %q in sqlite connection string", s.substr(i, 3)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

Error BadValue(std::string_view key, std::string_view value) {
  return Errorf("invalid value %q for sqlite connection option %s", value, key);
}

}  // namespace dsn_detail

std::string URIPath(std::string_view path) {
  // On Linux a back slash is an ordinary name character and there are no volume names: the path stays as it is,
  // except for the characters that would end the path part or start an escape in a SQLite URI.
  std::string out;
  out.reserve(path.size() + 8);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case '/':
        // "file://x" would name an authority: a path that begins with two slashes keeps its second one escaped.
        if (i == 1 && path[0] == '/') {
          out += "%2F";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Result<ConnOptions> ParseDSN(std::string_view dsn) {
  using namespace dsn_detail;
  if (!dsn.starts_with("file:")) return Fail(Errorf("sqlite connection string %q is not a file: URI", dsn));
  if (dsn.find('#') != std::string_view::npos) {
    return Fail(Errorf("sqlite connection string %q holds a fragment", dsn));
  }
  const size_t q = dsn.find('?');
  const std::string_view pathPart = dsn.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : dsn.substr(q + 1);

  ConnOptions o;
  std::vector<std::string> seen;
  std::vector<std::string> pass;
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    auto key = PercentDecode(item.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!value) return Fail(value.error());
    if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
      return Fail(Errorf("sqlite connection option %s is given twice", *key));
    }
    seen.push_back(*key);
    const std::string& k = *key;
    const std::string& v = *value;
    if (k == "_busy_timeout") {
      int ms = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms < 0) return Fail(BadValue(k, v));
      o.busyTimeoutMs = ms;
    } else if (k == "_foreign_keys") {
      const std::string l = Lower(v);
      if (l == "1" || l == "on" || l == "true" || l == "yes") {
        o.foreignKeys = 1;
      } else if (l == "0" || l == "off" || l == "false" || l == "no") {
        o.foreignKeys = 0;
      } else {
        return Fail(BadValue(k, v));
      }
    } else if (k == "_page_size") {
      int bytes = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
      // SQLite takes a power of two from 512 to 65536 bytes.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || bytes < 512 || bytes > 65536 ||
          (bytes & (bytes - 1)) != 0) {
        return Fail(BadValue(k, v));
      }
      o.pageSize = bytes;
    } else if (k == "_journal_mode") {
      const std::string l = Lower(v);
      if (l != "wal" && l != "delete" && l != "truncate" && l != "persist" && l != "memory" && l != "off") {
        return Fail(BadValue(k, v));
      }
      o.journalMode = l;
    } else if (k == "_synchronous") {
      std::string u = Upper(v);
      if (u == "0") u = "OFF";
      if (u == "1") u = "NORMAL";
      if (u == "2") u = "FULL";
      if (u == "3") u = "EXTRA";
      if (u != "OFF" && u != "NORMAL" && u != "FULL" && u != "EXTRA") return Fail(BadValue(k, v));
      o.synchronous = u;
    } else if (k == "_txlock") {
      const std::string l = Lower(v);
      if (l == "immediate") {
        o.txLock = TxLock::kImmediate;
      } else if (l == "exclusive") {
        o.txLock = TxLock::kExclusive;
      } else if (l == "deferred") {
        o.txLock = TxLock::kDeferred;
      } else {
        return Fail(BadValue(k, v));
      }
    } else if (k == "_coalesce_writes") {
      if (v != "0" && v != "1") return Fail(BadValue(k, v));
      o.coalesceWrites = v == "1";
    } else if (k == "mode") {
      if (v != "ro") return Fail(BadValue(k, v));
      o.readOnly = true;
      pass.push_back("mode=ro");
    } else if (k == "immutable") {
      if (v != "1") return Fail(BadValue(k, v));
      o.immutable = true;
      pass.push_back("immutable=1");
    } else {
      return Fail(Errorf("sqlite connection option %q is not supported", k));
    }
  }
  // Gathered writes reach the file at the latest when SQLite syncs it; only connections that sync every commit may
  // leave the publication of their log frames to that moment (another connection would otherwise read stale bytes).
  if (o.coalesceWrites && o.synchronous != "FULL" && o.synchronous != "EXTRA") {
    return Fail(Error("sqlite connection option _coalesce_writes requires _synchronous=FULL"));
  }
  o.uri = std::string(pathPart);
  for (size_t i = 0; i < pass.size(); ++i) {
    o.uri += i == 0 ? "?" : "&";
    o.uri += pass[i];
  }
  return o;
}

}  // namespace quillomar::sqlitepool
