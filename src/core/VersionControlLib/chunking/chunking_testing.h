// Test helpers for chunked file content: the manifest tables of version-index.db (as the repository database will
// create them) and a temporary Doveza with an object store and that database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/VersionControlLib/chunking/repository.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/packset.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "testing/tempdir.h"

namespace quillomar::chunking::chunking_testing {

// The three manifest tables and their index.
inline constexpr std::string_view kManifestTables = R"sql(
CREATE TABLE chunks (
  hash TEXT PRIMARY KEY,
  size_bytes INTEGER NOT NULL,
  storage_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  ref_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE file_manifests (
  hash TEXT PRIMARY KEY,
  file_size_bytes INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE file_manifest_chunks (
  manifest_hash TEXT NOT NULL REFERENCES file_manifests(hash),
  chunk_hash TEXT NOT NULL REFERENCES chunks(hash),
  chunk_order INTEGER NOT NULL,
  offset_start INTEGER NOT NULL,
  offset_end INTEGER NOT NULL,
  PRIMARY KEY (manifest_hash, chunk_order)
);
CREATE INDEX idx_file_manifest_chunks_chunk ON file_manifest_chunks(chunk_hash);
)sql";

// A temporary Doveza "<tmp>/doc" with its objects root, a version-index.db holding the manifest tables (WAL, full
// synchronous, foreign keys, one connection), and a Repository over both.
class RepoEnv {
 public:
  RepoEnv() {
    layout::FolderManifest m;
    m.FormatVersion = 1;
    m.FolderID = "0f4c3a2b-1d5e-4f60-9a7b-8c9d0e1f2a3b";
    m.Mode = "controlled";
    layout_ = layout::layoutFromManifest(dir_.Path("doc"), dir_.Path("home"), m);
    std::filesystem::create_directories(layout_.ObjectsRoot);
    std::filesystem::create_directories(layout_.LocalRoot);
    auto db = sqlitepool::OpenDirect(
        Context::Background(), "file:" + sqlitepool::URIPath(layout_.VersionIndexDB) +
                                   "?_foreign_keys=1&_journal_mode=WAL&_synchronous=FULL&_txlock=immediate");
    if (!db) std::abort();
    db->SetMaxOpenConns(1);
    db->SetMaxIdleConns(1);
    if (!db->ExecContext(Context::Background(), kManifestTables)) std::abort();
    repo_.folderPath = layout_.FolderRoot;
    repo_.db = *db;
    repo_.objects = objects::NewFolderObjectStore(layout_);
  }
  ~RepoEnv() {
    (void)repo_.db.Close();
    objects::releaseObjectPacks(repo_.objects.packs);
  }
  RepoEnv(const RepoEnv&) = delete;
  RepoEnv& operator=(const RepoEnv&) = delete;

  Repository& repo() { return repo_; }
  const layout::StorageLayout& layout() const { return layout_; }
  // Writes a working file of the Doveza.
  void WriteFile(std::string_view rel, std::string_view data) const { dir_.WriteText("doc/" + std::string(rel), data); }
  std::string FolderPath(std::string_view rel) const { return dir_.Path("doc/" + std::string(rel)); }

 private:
  quillomar::testing::TempDir dir_{"quillomar-chunking"};
  layout::StorageLayout layout_;
  Repository repo_;
};

}  // namespace quillomar::chunking::chunking_testing
