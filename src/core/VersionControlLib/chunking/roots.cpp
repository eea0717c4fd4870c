#include "core/VersionControlLib/chunking/roots.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/sha256.h"

namespace quillomar::chunking {

namespace roots_detail {

// Calls `digestOf` in ascending key order.
template <class Digest>
std::string rootHash(std::span<const File> files, const Digest& digestOf) {
  Sha256 h;
  std::string line;
  const auto add = [&](std::string_view key, const File& f) {
    line.assign(key);
    line.push_back('\0');
    line.append(f.IsDirectory ? "directory" : "file");
    line.push_back('\0');
    line.append(digestOf(f));
    line.push_back('\0');
    line.append(std::to_string(f.SizeBytes));
    line.push_back('\n');
    h.Update(line);
  };
  // A list already in strictly ascending key order, as a Save builds its tree, holds each key once: it needs
  // neither the index of last files nor the sort.
  bool ascending = true;
  for (size_t i = 1; i < files.size() && ascending; ++i) {
    ascending = std::string_view(files[i - 1].NormalizedPath) < std::string_view(files[i].NormalizedPath);
  }
  if (ascending) {
    for (const File& f : files) add(f.NormalizedPath, f);
    return h.HexSum();
  }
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
  for (std::string_view key : keys) add(key, *last[key]);
  return h.HexSum();
}

}  // namespace roots_detail

std::string contentRootHash(std::span<const File> files, const std::map<std::string, std::string>& manifests) {
  // Keys come in ascending order, so the map is walked alongside them instead of searched for each.
  auto it = manifests.begin();
  return roots_detail::rootHash(files, [&](const File& f) -> std::string_view {
    const std::string_view key = f.NormalizedPath;
    while (it != manifests.end() && std::string_view(it->first) < key) ++it;
    return it == manifests.end() || it->first != key ? std::string_view() : std::string_view(it->second);
  });
}

std::string observedRootHash(std::span<const File> files) {
  return roots_detail::rootHash(files, [](const File& f) -> std::string_view { return f.ContentHash; });
}

}  // namespace quillomar::chunking
