// The one file of the telemetry library that includes RE2.
#include "internal/telemetry/scrub.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillomar::telemetry {

namespace scrub_detail {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr size_t kMaxTextRunes = 300;

const RE2& DoubleQuoted() {
  static const RE2* re = new RE2(R"re("(?:[^"\\]|\\.)*"?)re");
  return *re;
}

const RE2& SingleQuoted() {
  static const RE2* re = new RE2(R"re((^|[\s(\[:=,])'[^'\n]*')re");
  return *re;
}

const RE2& UserDirectory() {
  static const RE2* re =
      new RE2(R"re((?i)((?:^|[\\/]|%2f|%5c)(?:users|home)(?:[\\/]|%2f|%5c)+)([^\\/\n"'<>|]+))re");
  return *re;
}

// Every outermost brace block (nesting counted) becomes "{…}"; an unclosed one takes the rest of the text.
std::string CollapseBraces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t depth = 0;
  for (char c : s) {
    if (c == '{') {
      if (depth == 0) {
        out += '{';
        out += kEllipsis;
      }
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) out += '}';
    } else if (depth == 0) {
      out += c;
    }
  }
  if (depth > 0) out += '}';
  return out;
}

// Backquotes, typographic quotes, corner brackets and guillemets: from the opening mark to its closing mark (or the
// end of the text) becomes "…".
std::string CollapseOtherQuotes(std::string_view s) {
  static constexpr std::pair<char32_t, char32_t> kPairs[] = {
      {U'`', U'`'}, {U'\u201C', U'\u201D'}, {U'\u2018', U'\u2019'},
      {U'\u300C', U'\u300D'}, {U'\u300E', U'\u300F'}, {U'\u00AB', U'\u00BB'},
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    char32_t close = 0;
    for (const auto& [o, c] : kPairs) {
      if (d.rune == o) close = c;
    }
    if (close == 0) {
      out.append(s.substr(i, d.size));
      i += d.size;
      continue;
    }
    size_t j = i + d.size;
    while (j < s.size()) {
      const DecodedRune e = DecodeRune(s.substr(j));
      j += e.size;
      if (e.rune == close) break;
    }
    out += kEllipsis;
    i = j;
  }
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // An invalid byte (cannot occur after ToValidUTF8, kept for safety).
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out += s[i];
    } else if (IsWhiteSpace(d.rune)) {
      pendingSpace = true;
    } else {
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// The first n code points of s, then "…", when s is longer than n code points.
std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    i += DecodeRune(s.substr(i)).size;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + std::string(kEllipsis);
}

bool IsSegmentEnd(std::string_view rest) {
  if (rest.empty()) return true;
  const char c = rest[0];
  if (std::string_view("/\\\"'`:;,()[]<>|").find(c) != std::string_view::npos) return true;
  const DecodedRune d = DecodeRune(rest);
  return IsWhiteSpace(d.rune);
}

bool IsWordRune(char32_t r) { return r == U'_' || unicode::IsLetter(r) || unicode::IsDigit(r); }

void ReplaceExact(std::string& text, std::string_view needle, std::string_view replacement) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(needle, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += replacement;
    pos = at + needle.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string UserDirRule(std::string_view text) {
  const RE2& re = UserDirectory();
  std::string out;
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m[3];
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    out.append(text.substr(pos, start - pos));
    const std::string_view matched(m[0].data(), m[0].size());
    const std::string_view sep(m[1].data(), m[1].size());
    std::string_view name(m[2].data(), m[2].size());
    std::string_view rest;
    // 1. A percent-encoded separator inside the name ends it.
    bool encoded = false;
    for (size_t i = 0; i + 3 <= name.size(); ++i) {
      if (name[i] == '%' && (name[i + 1] == '2' || name[i + 1] == '5')) {
        const char x = static_cast<char>(name[i + 2] | 0x20);
        if ((name[i + 1] == '2' && x == 'f') || (name[i + 1] == '5' && x == 'c')) {
          rest = name.substr(i);
          name = name.substr(0, i);
          encoded = true;
          break;
        }
      }
    }
    if (name.empty()) {
      out.append(matched);
    } else {
      // 3. A name with white space that no path separator follows is a name and the words after it.
      if (!encoded) {
        size_t ws = std::string_view::npos;
        for (size_t i = 0; i < name.size();) {
          const DecodedRune d = DecodeRune(name.substr(i));
          if (IsWhiteSpace(d.rune)) {
            ws = i;
            break;
          }
          i += d.size;
        }
        if (ws != std::string_view::npos) {
          const size_t first = text.find(matched);
          const size_t after = first == std::string_view::npos ? end : first + matched.size();
          const bool followedBySep = after < text.size() && (text[after] == '/' || text[after] == '\\');
          if (!followedBySep) {
            rest = name.substr(ws);
            name = name.substr(0, ws);
          }
        }
      }
      out.append(sep);
      out += "<user>";
      out.append(rest);
    }
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace scrub_detail

std::vector<std::string> longestFirst(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!TrimSpace(e).empty()) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string replaceFold(std::string_view text, std::string_view needleIn, std::string_view replacement) {
  std::string_view needle = TrimSpace(needleIn);
  while (!needle.empty() && (needle.back() == '/' || needle.back() == '\\')) needle.remove_suffix(1);
  if (needle.size() < 2) return std::string(text);
  const std::string lowText = unicode::ToLower(text);
  const std::string lowNeedle = unicode::ToLower(needle);
  if (lowText.size() != text.size() || lowNeedle.size() != needle.size()) {
    std::string out(text);
    scrub_detail::ReplaceExact(out, needle, replacement);
    return out;
  }
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  for (;;) {
    const size_t at = lowText.find(lowNeedle, search);
    if (at == std::string::npos) break;
    const size_t end = at + needle.size();
    if (scrub_detail::IsSegmentEnd(text.substr(end))) {
      out.append(text.substr(pos, at - pos));
      out += replacement;
      pos = end;
    }
    search = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string replaceWord(std::string_view text, std::string_view needleIn, std::string_view replacement) {
  const std::string_view needle = TrimSpace(needleIn);
  if (needle.empty() || needle == "." || needle == "..") return std::string(text);
  std::string lowText = unicode::ToLower(text);
  std::string lowNeedle = unicode::ToLower(needle);
  if (lowText.size() != text.size() || lowNeedle.size() != needle.size()) {
    lowText = std::string(text);
    lowNeedle = std::string(needle);
  }
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  for (;;) {
    const size_t at = lowText.find(lowNeedle, search);
    if (at == std::string::npos) break;
    const size_t end = at + needle.size();
    const bool wordBefore = at > 0 && scrub_detail::IsWordRune(DecodeLastRune(text.substr(0, at)).rune);
    const bool wordAfter = end < text.size() && scrub_detail::IsWordRune(DecodeRune(text.substr(end)).rune);
    if (!wordBefore && !wordAfter) {
      out.append(text.substr(pos, at - pos));
      out += replacement;
      pos = end;
    }
    search = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string ScrubPath(std::string_view text, const Redactions& r) {
  if (text.empty()) return {};
  std::string s(text);
  for (const auto& root : longestFirst(r.FolderRoots)) s = replaceFold(s, root, "<folder>");
  for (const auto& home : longestFirst(r.HomeDirs)) s = replaceFold(s, home, "~");
  for (const auto& name : longestFirst(r.FolderNames)) s = replaceWord(s, name, "<folder>");
  for (const auto& user : longestFirst(r.UserNames)) s = replaceWord(s, user, "<user>");
  return scrub_detail::UserDirRule(s);
}

std::string ScrubText(std::string_view text, const Redactions& r) {
  using namespace scrub_detail;
  if (text.empty()) return {};
  std::string s = ToValidUTF8(text);
  if (const size_t nl = s.find('\n'); nl != std::string::npos) {
    s.resize(nl);
    s += " ";
    s += kEllipsis;
  }
  std::replace(s.begin(), s.end(), '\r', ' ');
  s = CollapseBraces(s);
  RE2::GlobalReplace(&s, DoubleQuoted(), "\"\xE2\x80\xA6\"");
  RE2::GlobalReplace(&s, SingleQuoted(), "\\1'\xE2\x80\xA6'");
  s = CollapseOtherQuotes(s);
  s = ScrubPath(s, r);
  s = CollapseSpace(s);
  return CutRunes(s, kMaxTextRunes);
}

Redactions localRedactions() {
  Redactions r;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const bool havePw = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
  if (home.empty() && havePw && pw.pw_dir != nullptr) home = pw.pw_dir;
  if (!home.empty()) {
    std::string_view h = home;
    while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
    const size_t slash = h.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? h : h.substr(slash + 1);
    if (!last.empty()) r.UserNames.emplace_back(last);
    r.HomeDirs.push_back(home);
  }
  if (havePw) {
    std::string_view account = pw.pw_name != nullptr ? pw.pw_name : "";
    if (const size_t sep = account.find_last_of("\\/"); sep != std::string_view::npos) account = account.substr(sep + 1);
    if (!account.empty()) r.UserNames.emplace_back(account);
    // The display name is the first field of the comment.
    std::string_view gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
    gecos = gecos.substr(0, gecos.find(','));
    if (!TrimSpace(gecos).empty()) r.UserNames.emplace_back(gecos);
  }
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') r.UserNames.emplace_back(v);
  }
  return r;
}

Redactions WithFolders(const Redactions& local, const FolderNamesAndRoots& folders) {
  Redactions r = local;
  if (!folders) return r;
  try {
    auto [names, roots] = folders();
    r.FolderNames = std::move(names);
    r.FolderRoots = std::move(roots);
  } catch (...) {
    // A failing callback only means that Folder names and roots are not replaced in this report.
  }
  return r;
}

bool AllowedTagKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"where", "source", "bugcheck", "bugcheck_source",
                                               "vm_running", "os_build", "msb"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

bool AllowedContextName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"os", "device", "runtime", "browser", "bugcheck"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace scrub_detail {

void ScrubStack(Stacktrace& st, const Redactions& r) {
  for (StackFrame& f : st.frames) {
    f.function = ScrubText(f.function, r);
    f.module = ScrubPath(f.module, r);
    f.filename = ScrubPath(f.filename, r);
    f.absPath = ScrubPath(f.absPath, r);
    f.package = ScrubPath(f.package, r);
    f.preContext.clear();
    f.contextLine.clear();
    f.postContext.clear();
    f.vars = json::Value();
  }
}

}  // namespace scrub_detail

void ScrubErrorEvent(ErrorEvent& e, const Redactions& r, const std::map<std::string, std::string>& identityTags,
                     const std::string& userID) {
  e.breadcrumbs = json::Value();
  e.modules = json::Value();
  e.request = json::Value();
  e.attachments.clear();
  e.serverName.clear();
  e.message = ScrubText(e.message, r);
  e.transaction = ScrubText(e.transaction, r);
  for (auto it = e.contexts.begin(); it != e.contexts.end();) {
    it = AllowedContextName(it->first) ? std::next(it) : e.contexts.erase(it);
  }
  std::map<std::string, std::string> tags = identityTags;
  for (const auto& [k, v] : e.tags) {
    if (AllowedTagKey(k)) tags[k] = ScrubText(v, r);
  }
  e.tags = std::move(tags);
  e.user = UserInfo{};
  e.user.id = userID;
  for (ExceptionInfo& x : e.exceptions) {
    x.type = ScrubText(x.type, r);
    x.value = ScrubText(x.value, r);
    x.module = ScrubPath(x.module, r);
    if (x.stacktrace) scrub_detail::ScrubStack(*x.stacktrace, r);
  }
  for (ThreadInfo& t : e.threads) {
    t.name = ScrubText(t.name, r);
    if (t.stacktrace) scrub_detail::ScrubStack(*t.stacktrace, r);
  }
}

}  // namespace quillomar::telemetry
