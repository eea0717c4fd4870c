// A Doveza layout for tests, under a temporary directory: the Doveza in "folder" with its shared root
// "folder/.quillomar", the local root in "local"; the objects and refs directories exist, the local root not yet (the
// operations under test create it when they need it).
#pragma once

#include <filesystem>

#include "core/VersionControlLib/layout/layout.h"
#include "testing/tempdir.h"

namespace quillomar::layout {

inline StorageLayout TestStorageLayout(const quillomar::testing::TempDir& dir) {
  StorageLayout l;
  l.FolderRoot = dir.Path("folder");
  l.SharedRoot = l.FolderRoot + "/.quillomar";
  l.ObjectsRoot = l.SharedRoot + "/objects";
  l.RefsRoot = l.SharedRoot + "/refs";
  l.RefTransactionsRoot = l.SharedRoot + "/ref-transactions";
  l.LocalRoot = dir.Path("local");
  std::filesystem::create_directories(l.ObjectsRoot);
  std::filesystem::create_directories(l.RefsRoot);
  return l;
}

}  // namespace quillomar::layout
