#include "core/VersionControlLib/pathrules/spelling.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/base/unicode.h"
#include "platform/fs.h"

namespace quillomar::pathrules {

namespace spelling_detail {

// Whether a lookup failed because the entry is not there. A path that runs through a file is not there either:
// Linux says "not a directory" where Windows says the path was not found.
bool IsMissing(const Error& err) { return IsNotFound(err) || FindErrno(err) == ENOTDIR; }

}  // namespace spelling_detail

std::string spellingClashError::Message() const {
  return Format(
      "%q and %q are the same name to Quillomar, which ignores differences in case and accents; rename one of them, "
      "then try again",
      first, second);
}

Error NewSpellingClashError(std::string_view first, std::string_view second) {
  auto detail = std::make_shared<spellingClashError>();
  detail->first = std::string(first);
  detail->second = std::string(second);
  std::string message = detail->Message();
  return Error(std::move(message)).WithDetail(std::move(detail));
}

std::string shortNameAliasError::Message() const {
  return Format(
      "%q is the short name Windows gives %q, so writing it would change that file; rename one of them, then try "
      "again",
      name, longName);
}

Error NewShortNameAliasError(std::string_view name, std::string_view longName) {
  auto detail = std::make_shared<shortNameAliasError>();
  detail->name = std::string(name);
  detail->longName = std::string(longName);
  std::string message = detail->Message();
  return Error(std::move(message)).WithDetail(std::move(detail));
}

bool hasOtherCompositions(std::string_view name) {
  // NFC and NFD leave ASCII as it is, so ICU is not asked.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::NFC(name) != name || unicode::NFD(name) != name;
  }
  return false;
}

std::vector<std::string> compositionSpellings(std::string_view name) {
  std::vector<std::string> out;
  out.emplace_back(name);
  if (!hasOtherCompositions(name)) return out;
  for (std::string spelling : {unicode::NFC(name), unicode::NFD(name)}) {
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == spelling;
    if (!seen) out.push_back(std::move(spelling));
  }
  return out;
}

Status refuseShortNameAlias(std::string_view dir, std::string_view name) {
  if (name.find('~') == std::string_view::npos) return Ok();
  auto disk = sharedfile::DiskName(platform::JoinPath(dir, name));
  if (!disk) {
    if (spelling_detail::IsMissing(disk.error())) return Ok();
    return Fail(disk.error());
  }
  if (*disk == name || unicode::EqualFold(*disk, name)) return Ok();
  return Fail(NewShortNameAliasError(name, *disk));
}

Result<FoundSpelling> lstatSpelling(std::string_view dir, std::string_view name) {
  auto given = sharedfile::Lstat(platform::JoinPath(dir, name));
  if (given) {
    if (auto st = refuseShortNameAlias(dir, name); !st) return Fail(st.error());
    return FoundSpelling{std::string(name), std::move(*given)};
  }
  if (!spelling_detail::IsMissing(given.error()) || !hasOtherCompositions(name)) return Fail(given.error());

  // Short-name aliases are a matter of the name as given only: compositions are never short names (those are ASCII).
  const std::vector<std::string> spellings = compositionSpellings(name);
  std::optional<FoundSpelling> found;
  for (size_t i = 1; i < spellings.size(); ++i) {
    auto info = sharedfile::Lstat(platform::JoinPath(dir, spellings[i]));
    if (!info) {
      if (spelling_detail::IsMissing(info.error())) continue;
      return Fail(info.error());
    }
    if (!found) {
      found = FoundSpelling{spellings[i], std::move(*info)};
    } else if (!(found->info.id == info->id)) {
      return Fail(NewSpellingClashError(found->name, spellings[i]));
    }
    // The same file under both spellings: the disk treats them as one name; keep the first.
  }
  if (found) return std::move(*found);
  return Fail(given.error());
}

Result<std::string> existingSpelledPath(std::string_view root, std::string_view relativePath) {
  std::string rel(relativePath);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  std::string current = platform::CleanPath(root);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string_view component = std::string_view(rel).substr(start, slash - start);
    if (!component.empty() && component != ".") {
      auto spelled = lstatSpelling(current, component);
      if (!spelled) {
        if (spelling_detail::IsMissing(spelled.error())) {
          return platform::JoinPath(current, std::string_view(rel).substr(start));
        }
        return Fail(spelled.error());
      }
      current = platform::JoinPath(current, spelled->name);
    }
    start = slash + 1;
  }
  return current;
}

}  // namespace quillomar::pathrules
