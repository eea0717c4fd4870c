// The one place that includes RE2 for the portable model.
#include "core/PortableContractLib/model/patterns.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <vector>

namespace quillomar::portable {
namespace patterns_impl {

struct Entry {
  Pattern pattern;
  std::string_view text;
};

constexpr Entry kEntries[] = {
    {Pattern::kFrontEndElement,
     R"re((?is)<\s*(script|iframe|object|embed|link|base)\b|<\s*meta\b[^>]*http-equiv\s*=\s*["']?refresh|\son[a-z]+\s*=)re"},
    {Pattern::kFrontEndAddress,
     R"re((?is)\b(src|href|xlink:href|action|formaction|poster)\s*=\s*(?:["']\s*)?(https?:|//|file:|javascript:))re"},
    {Pattern::kFrontEndStyle, R"re((?is)@import\b|url\s*\(\s*["']?\s*(https?:|//|file:|javascript:))re"},
    {Pattern::kHostName, R"re(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)re"},
    {Pattern::kSecretName, R"re(^[A-Z][A-Z0-9_]*$)re"},
    {Pattern::kHexadecimal, R"re(^[0-9a-fA-F]+$)re"},
    {Pattern::kDependencyName, R"re(^[a-z][a-z0-9_-]{0,39}$)re"},
    {Pattern::kToolName, R"re(^[a-z0-9][a-z0-9+.-]{1,62}$)re"},
    {Pattern::kSnapshotStamp, R"re(^[0-9]{8}T[0-9]{6}Z$)re"},
    {Pattern::kAppDataName, R"re(^[A-Za-z0-9][A-Za-z0-9._ -]*$)re"},
    {Pattern::kAppDataIdentifier, R"re(^[A-Za-z_][A-Za-z0-9_]{0,63}$)re"},
    {Pattern::kEnvironmentName, R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {Pattern::kSQLIdentifier, R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {Pattern::kOperationName, R"re(^[A-Za-z0-9_.-]+$)re"},
    {Pattern::kNpmPackageName, R"re(^(?:@[A-Za-z0-9._~-]+/)?[A-Za-z0-9._~-]+$)re"},
    {Pattern::kPyPIPackageName, R"re(^[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?$)re"},
    {Pattern::kResolvedVersion, R"re(^[A-Za-z0-9][A-Za-z0-9._+!-]*$)re"},
    {Pattern::kPresetColour, R"re(^#[0-9a-f]{6}$)re"},
    {Pattern::kDescriptionMention, R"re(\[@((?:\\.|[^\]\\\n])*)\]\(quillomar:([A-Za-z]+)/([^)\s]*)\))re"},
    {Pattern::kCitationColumn, R"re(^[A-Z]{1,3}$)re"},
    {Pattern::kDebianArchivePath, R"re(^/archive/debian(-security)?/[0-9]{8}T[0-9]{6}Z/pool/[^?#]+$)re"},
};
constexpr size_t kCount = sizeof(kEntries) / sizeof(kEntries[0]);

// Compiled once, before first use; read-only afterwards.
const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out(kCount);
    RE2::Options options;
    options.set_log_errors(false);
    for (const Entry& e : kEntries) {
      out[static_cast<size_t>(e.pattern)] =
          std::make_unique<RE2>(re2::StringPiece(e.text.data(), e.text.size()), options);
    }
    return out;
  }();
  return compiled;
}

}  // namespace patterns_impl

std::string_view PatternText(Pattern p) {
  for (const auto& e : patterns_impl::kEntries) {
    if (e.pattern == p) return e.text;
  }
  return {};
}

bool MatchPattern(Pattern p, std::string_view text) {
  const auto& re = patterns_impl::Compiled()[static_cast<size_t>(p)];
  if (!re || !re->ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

std::vector<std::vector<std::string_view>> FindPatternMatches(Pattern p, std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  const auto& re = patterns_impl::Compiled()[static_cast<size_t>(p)];
  if (!re || !re->ok()) return out;
  const int groups = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups));
  size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() &&
         re->Match(input, pos, text.size(), RE2::UNANCHORED, found.data(), groups)) {
    std::vector<std::string_view> match;
    match.reserve(found.size());
    for (const re2::StringPiece& g : found) match.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : "");
    out.push_back(std::move(match));
    const size_t end = static_cast<size_t>(found[0].data() - text.data()) + found[0].size();
    // An empty match moves one byte on so the search always advances.
    pos = found[0].empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace quillomar::portable
