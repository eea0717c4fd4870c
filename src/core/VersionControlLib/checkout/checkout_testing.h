// Test helpers: a controlled Doveza in a temporary directory with a sync workspace over it, saved content and real
// Files commits in its object store, and files written into its working folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/versions.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/sharedtree.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::checkout::checkout_testing {

inline filetree::FileVersion fileV(std::string_view path, std::string_view content) {
  filetree::FileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.ContentHash = Sha256Hex(content);
  v.SizeBytes = static_cast<int64_t>(content.size());
  return v;
}
inline filetree::FileVersion dirV(std::string_view path) {
  filetree::FileVersion v;
  v.Path = std::string(path);
  v.NormalizedPath = pathrules::NormalizeRelativePath(path);
  v.IsDirectory = true;
  return v;
}
inline VersionSet setOf(std::vector<filetree::FileVersion> vs) {
  VersionSet out;
  for (auto& v : vs) out[v.NormalizedPath] = v;
  return out;
}

class doveza : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("doc"));
    auto opened = repository::OpenRepositoryWithMode(bg, dir_.Path("doc"), dir_.Path("home"), "controlled");
    ASSERT_TRUE(opened) << opened.error().Message();
    repo_ = std::move(*opened);
    ws_.emplace(references::MutationWorkspace(repo_));
    ws_->LendRepository(repo_);
  }
  void TearDown() override { ASSERT_TRUE(repo_.Close()); }

  std::string root() const { return repo_.layout.FolderRoot; }
  void put(std::string_view rel, std::string_view content) {
    const std::filesystem::path p = root() + "/" + std::string(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string get(std::string_view rel) {
    std::ifstream in(root() + "/" + std::string(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string readAbs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(std::string_view rel) {
    std::error_code ec;
    return std::filesystem::symlink_status(root() + "/" + std::string(rel), ec).type() !=
           std::filesystem::file_type::not_found;
  }

  // A file version whose content is saved in the store.
  filetree::FileVersion saved(std::string_view path, std::string_view content) {
    auto v = fileV(path, content);
    objects::MemoryReader reader(content);
    auto manifest = repo_.StoreFileObject(bg, &reader, static_cast<int64_t>(content.size()), v.ContentHash);
    EXPECT_TRUE(manifest) << manifest.error().Message();
    v.ManifestHash = manifest ? *manifest : "";
    return v;
  }

  // Stores a Files commit of the versions (with its tree and its changes against the first parent).
  std::string putCommit(const std::vector<std::string>& parents, const std::vector<filetree::FileVersion>& vs) {
    filetree::FileVersionMap old;
    if (!parents.empty()) {
      for (const auto& v : versionsOf_[parents.front()]) old[v.NormalizedPath] = v;
    }
    filetree::FileMap now;
    std::vector<filetree::directoryTreeItem> items;
    for (const auto& v : vs) {
      filetree::File f;
      f.Path = v.Path;
      f.NormalizedPath = v.NormalizedPath;
      f.ContentHash = v.ContentHash;
      f.SizeBytes = v.SizeBytes;
      f.IsDirectory = v.IsDirectory;
      now[v.NormalizedPath] = f;
      filetree::sharedFileVersion s;
      s.Path = v.Path;
      s.NormalizedPath = v.NormalizedPath;
      s.FileType = v.IsDirectory ? "Doveza" : "text";
      s.SizeBytes = v.SizeBytes;
      s.ContentHash = v.ContentHash;
      s.ManifestHash = v.ManifestHash;
      s.EntryType = v.IsDirectory ? "directory" : "file";
      auto entry = filetree::directoryTreeEntryFor(s);
      EXPECT_TRUE(entry) << entry.error().Message();
      if (entry) items.push_back({v.Path, *entry});
    }
    auto changes = filetree::putFileChangesTracked<std::map<std::string, chunking::createdObject>>(
        bg, repo_.objects, filetree::buildChangeEvents(old, now), nullptr);
    EXPECT_TRUE(changes) << changes.error().Message();
    auto tree = filetree::buildDirectoryTrees(
        items, [&](std::string_view payload) { return repo_.objects.Put(bg, objects::ObjectTypeTree, payload); });
    EXPECT_TRUE(tree) << tree.error().Message();
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = "files";
    c.Parents = parents;
    c.Operation = "user_commit";
    c.CreatedAt = "2026-02-0" + std::to_string(1 + versionsOf_.size() % 9) + "T08:00:00.000000000Z";
    c.Mode = "controlled";
    c.Kind = "user_commit";
    c.EventType = "saved_version";
    c.Restorable = true;
    c.TargetHash = tree ? tree->Hex() : "";
    c.Changes = changes && *changes ? (*changes)->Hex() : "";
    c.FileCount = static_cast<int64_t>(vs.size());
    auto id = repo_.objects.PutJSON(bg, objects::ObjectTypeCommit, c);
    EXPECT_TRUE(id) << id.error().Message();
    const std::string hex = id ? id->Hex() : "";
    versionsOf_[hex] = vs;
    return hex;
  }
  void setHead(std::string_view commitID) {
    ASSERT_TRUE(storagefile::writeAtomic(repo_.layout.RefsRoot + "/files/HEAD", std::string(commitID) + "\n", 0644));
  }

  const Context bg = Context::Background();
  testing::TempDir dir_{"checkout"};
  repository::Repository repo_;
  std::optional<references::SyncWorkspace> ws_;
  std::map<std::string, std::vector<filetree::FileVersion>> versionsOf_;
};

}  // namespace quillomar::checkout::checkout_testing
