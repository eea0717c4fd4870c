// Test helpers for the object store: a temporary Doveza layout (objects root and local root) with its store.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/objects/store.h"

namespace quillomar::objects::store_testing {

// A temporary Doveza: "<tmp>/doc/.quillomar/objects" and the local root "<tmp>/home/folders/<id>".
class StoreEnv {
 public:
  StoreEnv() {
    layout::FolderManifest m;
    m.FormatVersion = 1;
    m.FolderID = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
    m.Mode = "controlled";
    layout_ = layout::layoutFromManifest(dir_.Sub("doc"), dir_.Sub("home"), m);
    std::filesystem::create_directories(layout_.ObjectsRoot);
    store_ = NewFolderObjectStore(layout_);
  }
  ~StoreEnv() { releaseObjectPacks(store_.packs); }
  StoreEnv(const StoreEnv&) = delete;
  StoreEnv& operator=(const StoreEnv&) = delete;

  const layout::StorageLayout& layout() const { return layout_; }
  const ObjectStore& store() const { return store_; }
  ObjectStore& store() { return store_; }
  const std::string& root() const { return layout_.ObjectsRoot; }
  std::string dir() const { return dir_.path(); }

  // Every file under the objects root (outside "pack"), relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(root())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root()).string());
    }
    return out;
  }
  // Names beginning ".tmp-" under the fan-out directories.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const std::string& f : Files()) {
      if (f.find("/.tmp-") != std::string::npos) out.push_back(f);
    }
    return out;
  }

 private:
  pack_testing::TempDir dir_;
  layout::StorageLayout layout_;
  ObjectStore store_;
};

// The modification time of a path.
inline platform::FileTime ModTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return platform::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Deterministic test content: `n` bytes of a given seed, compressible or not.
inline std::string Content(uint64_t seed, size_t n, bool compressible = false) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = compressible ? static_cast<char>('a' + (x % 4)) : static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace quillomar::objects::store_testing
