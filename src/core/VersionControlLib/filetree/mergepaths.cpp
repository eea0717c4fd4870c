#include "core/VersionControlLib/filetree/mergepaths.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "platform/fs.h"

namespace quillomar::filetree {

namespace mergepaths_detail {

std::string Slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// A whole text that reads as a signed 64-bit decimal integer: an optional sign and at least one digit.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// The stem without a trailing " ver<number>" (the marker matched without regard to ASCII case).
std::string_view StemWithoutVersion(std::string_view stem) {
  std::string lower(stem);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t marker = lower.rfind(" ver");
  if (marker == std::string::npos) return stem;
  if (!IsDecimalInteger(stem.substr(marker + 4))) return stem;
  return stem.substr(0, marker);
}

}  // namespace mergepaths_detail

std::vector<std::string> fileTreeKeys(const std::vector<const SharedFileVersionMap*>& trees) {
  std::unordered_set<std::string> seen;
  for (const SharedFileVersionMap* tree : trees) {
    if (tree == nullptr) continue;
    for (const auto& entry : *tree) seen.insert(entry.first);
  }
  std::vector<std::string> keys(seen.begin(), seen.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool sameSharedFile(const sharedFileVersion* a, const sharedFileVersion* b) {
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  if (a->isDirectory() != b->isDirectory()) return false;
  if (a->FileType != b->FileType || a->ContentHash != b->ContentHash || a->ManifestHash != b->ManifestHash) {
    return false;
  }
  return sameFileMetadata(a->Metadata, b->Metadata);
}

std::string allocateVersionedEntryPath(std::string_view path, const std::vector<std::string>& existing,
                                       bool isDirectory) {
  using namespace mergepaths_detail;
  const std::string slashed = Slashed(path);
  const size_t slash = slashed.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : slashed.substr(0, slash + 1);
  const std::string_view base = std::string_view(slashed).substr(dir.size());
  std::string_view extension;
  if (!isDirectory) {
    if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) extension = base.substr(dot);
  }
  const std::string_view stem = StemWithoutVersion(base.substr(0, base.size() - extension.size()));

  std::unordered_set<std::string> taken;
  for (const std::string& p : existing) {
    std::string key = pathrules::NormalizeRelativePath(p);
    for (size_t cut = key.rfind('/'); cut != std::string::npos && cut > 0; cut = key.rfind('/', cut - 1)) {
      taken.insert(key.substr(0, cut));
    }
    taken.insert(std::move(key));
  }
  for (int64_t n = 2;; ++n) {
    std::string name(stem);
    name.append(" ver");
    name.append(std::to_string(n));
    name.append(extension);
    std::string candidate = platform::JoinPath(dir, name);
    if (!taken.contains(pathrules::NormalizeRelativePath(candidate))) return candidate;
  }
}

Status validateFileTreePaths(const SharedFileVersionMap& tree) {
  for (const auto& entry : tree) {
    const std::string& key = entry.first;
    for (size_t cut = key.rfind('/'); cut != std::string::npos && cut > 0; cut = key.rfind('/', cut - 1)) {
      auto ancestor = tree.find(key.substr(0, cut));
      if (ancestor != tree.end() && !ancestor->second.isDirectory()) {
        return Failf("file/directory path conflict between %q and %q", ancestor->second.Path, entry.second.Path);
      }
    }
  }
  return Ok();
}

std::string pathPrefixWithOriginalCase(std::string_view path, std::string_view prefix) {
  using namespace mergepaths_detail;
  const std::string slashed = Slashed(path);
  const auto parts = Split(slashed);
  const size_t n = Split(prefix).size();
  if (parts.size() < n) return std::string(prefix);
  return Join(parts, 0, n);
}

std::string remapDisplayPath(std::string_view path, std::string_view oldPrefix, std::string_view newPrefix) {
  using namespace mergepaths_detail;
  const std::string p = Slashed(path);
  const std::string from = Slashed(oldPrefix);
  const std::string to = Slashed(newPrefix);
  if (pathrules::NormalizeRelativePath(p) == pathrules::NormalizeRelativePath(from)) return to;
  const auto parts = Split(p);
  const size_t n = Split(from).size();
  if (parts.size() < n) return p;
  return platform::JoinPath(to, Join(parts, n, parts.size()));
}

}  // namespace quillomar::filetree
