// Test helpers: a controlled Doveza whose Saves are real Files commits projected into its index, with their content
// in the store and files written on disk.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/checkout/checkout_testing.h"
#include "core/VersionControlLib/repository/filesprojection.h"

namespace quillomar::restore::restore_testing {

using Files = std::vector<std::pair<std::string, std::string>>;

class saves : public checkout::checkout_testing::doveza {
 protected:
  // A Save with these folders and files (their content stored) on top of `parents`.
  std::string save(const std::vector<std::string>& parents, const Files& files,
                   const std::vector<std::string>& dirs = {}) {
    std::vector<filetree::FileVersion> vs;
    for (const auto& d : dirs) vs.push_back(checkout::checkout_testing::dirV(d));
    for (const auto& [path, content] : files) vs.push_back(saved(path, content));
    return putCommit(parents, vs);
  }
  // Moves the Files HEAD and projects it.
  void publish(const std::string& id) {
    setHead(id);
    auto synced = repository::syncFileProjectionFromShared(bg, repo_);
    ASSERT_TRUE(synced) << synced.error().Message();
  }
  // Makes the working tree hold exactly these folders and files.
  void disk(const Files& files, const std::vector<std::string>& dirs = {}) {
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      if (e.path().filename() != ".quillomar") std::filesystem::remove_all(e.path());
    }
    for (const auto& d : dirs) std::filesystem::create_directories(root() + "/" + d);
    for (const auto& [path, content] : files) put(path, content);
  }
};

}  // namespace quillomar::restore::restore_testing
