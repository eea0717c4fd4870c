#include "core/VersionControlLib/chunking/roots.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/sha256.h"

namespace quillomar::chunking {

namespace roots_detail {

template <class Digest>
std::string rootHash(std::span<const File> files, const Digest& digestOf) {
  // The last file of each key, and every key as often as it occurs.
  std::unordered_map<std::string_view, const File*> last;
  std::vector<std::string_view> keys;
  last.reserve(files.size());
  keys.reserve(files.size());
  for (const File& f : files) {
    last[f.NormalizedPath] = &f;
    keys.push_back(f.NormalizedPath);
  }
  std::sort(keys.begin(), keys.end());
  Sha256 h;
  std::string line;
  for (std::string_view key : keys) {
    const File& f = *last[key];
    line.assign(key);
    line.push_back('\0');
    line.append(f.IsDirectory ? "directory" : "file");
    line.push_back('\0');
    line.append(digestOf(f));
    line.push_back('\0');
    line.append(std::to_string(f.SizeBytes));
    line.push_back('\n');
    h.Update(line);
  }
  return h.HexSum();
}

}  // namespace roots_detail

std::string contentRootHash(std::span<const File> files, const std::map<std::string, std::string>& manifests) {
  return roots_detail::rootHash(files, [&](const File& f) -> std::string_view {
    auto it = manifests.find(f.NormalizedPath);
    return it == manifests.end() ? std::string_view() : std::string_view(it->second);
  });
}

std::string observedRootHash(std::span<const File> files) {
  return roots_detail::rootHash(files, [](const File& f) -> std::string_view { return f.ContentHash; });
}

}  // namespace quillomar::chunking
