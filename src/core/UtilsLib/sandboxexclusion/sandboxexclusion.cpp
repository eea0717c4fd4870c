#include "core/UtilsLib/sandboxexclusion/sandboxexclusion.h"

#include <re2/re2.h>

#include <memory>

#include "core/base/format.h"

namespace quillomar::sandboxexclusion {

namespace sandboxexclusion_cpp {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The byte length of the UTF-8 sequence that starts with c (1 for a byte that starts none, so that every byte is
// copied once and a malformed pattern reaches the compiler, which refuses it).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

std::unique_ptr<RE2> Compile(const std::string& expr, std::string* error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, options);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace sandboxexclusion_cpp

Result<std::optional<std::string>> exclusionRegexp(std::string_view pattern) {
  using namespace sandboxexclusion_cpp;
  const std::string trimmed(TrimSpace(Slashes(pattern)));
  if (trimmed.empty() || trimmed.front() == '#') return std::optional<std::string>();
  if (trimmed.front() == '!') return Failf("sandbox exclusions cannot negate a global rule: %s", trimmed);

  std::string_view text = trimmed;
  const bool leadingSlash = text.front() == '/';
  const bool trailingSlash = text.back() == '/';
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);

  std::string expr = "(?i)";
  expr += (leadingSlash || text.find('/') != std::string_view::npos) ? "^" : "(^|.*/)";
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("**/")) {
      expr += "(?:.*/)?";
      i += 3;
    } else if (text.substr(i).starts_with("**")) {
      expr += ".*";
      i += 2;
    } else if (text[i] == '*') {
      expr += "[^/]*";
      i += 1;
    } else if (text[i] == '?') {
      expr += "[^/]";
      i += 1;
    } else {
      size_t n = std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
      expr += RE2::QuoteMeta(re2::StringPiece(text.data() + i, n));
      i += n;
    }
  }
  expr += trailingSlash ? "(/.*)?$" : "$";

  std::string error;
  if (!Compile(expr, &error)) return Failf("invalid sandbox exclusion %q: %w", trimmed, Error(error));
  return std::optional<std::string>(std::move(expr));
}

Status ValidateExclusionPatterns(std::span<const std::string> patterns) {
  using namespace sandboxexclusion_cpp;
  for (const std::string& p : patterns) {
    const std::string_view trimmed = TrimSpace(p);
    if (trimmed.empty() || trimmed.size() != p.size() || p.find('\\') != std::string::npos || p.front() == '#' ||
        p.find(':') != std::string::npos) {
      return Failf("sandbox exclusions must be portable Doveza-relative patterns: %q", p);
    }
    std::string_view body = p;
    while (!body.empty() && body.front() == '/') body.remove_prefix(1);
    while (!body.empty() && body.back() == '/') body.remove_suffix(1);
    for (size_t start = 0; start <= body.size();) {
      size_t end = body.find('/', start);
      if (end == std::string_view::npos) end = body.size();
      const std::string_view segment = body.substr(start, end - start);
      if (segment == "." || segment == "..") return Failf("sandbox exclusion escapes the Doveza: %q", p);
      start = end + 1;
    }
    QUILLOMAR_TRY(exclusionRegexp(p));
  }
  return Ok();
}

bool PathExcluded(std::span<const std::string> patterns, std::string_view path) {
  using namespace sandboxexclusion_cpp;
  if (path.starts_with("./")) path.remove_prefix(2);
  const std::string target = Slashes(path);
  for (const std::string& p : patterns) {
    auto expr = exclusionRegexp(p);
    if (!expr || !*expr) continue;
    std::string error;
    auto re = Compile(**expr, &error);
    if (re && RE2::PartialMatch(target, *re)) return true;
  }
  return false;
}

}  // namespace quillomar::sandboxexclusion
