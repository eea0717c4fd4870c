// Bundles in a Doveza's object store: every file a `blob`, and one `tree` object, the bundle tree (bundletree.h),
// listing them. The tree's id identifies the whole bundle; equal files give equal ids on every device.
//
// A BundleContentStore checks, stores and reads bundles with integrity checks under its limits and required paths.
// It is a small value made per operation over the Doveza's object store and holds no mutable state, so its
// operations may run on several threads at once as far as the object store allows. ReadBundleDirectory reads a
// source directory on disk into bundle files.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::bundle {

// A bundle tree and its id.
struct BundleTreeResult {
  std::string Hash;
  BundleTree Tree;
};

// One file read out of a bundle.
struct BundleFileContent {
  std::string Content;
  std::string MediaType;
};

// A built tree and the files it lists, normalised, with their own copies of the content, in tree order.
struct builtBundleTree {
  BundleTree Tree;
  std::vector<BundleFile> Files;
};

// Builds the tree of a list of files: 1 to MaxFiles files; each path normalised ("bundle path is invalid") and not
// equal in lower case to an earlier one ("bundle path conflict: <earlier> and <this>"); each content at most
// MaxFileBytes ("bundle file <path> exceeds the allowed size") and all at most MaxTotalBytes ("bundle exceeds the
// allowed size"); the media type given (white space trimmed) or derived from the path, at most 256 bytes without
// control characters ("bundle file media type is invalid"). Entries are sorted by path bytes, with the blob id of
// each content; a required path that no file has exactly fails with "bundle is missing required files: <paths>".
// "bundle file count exceeds the allowed limit" for no files or too many. Nothing is stored.
Result<builtBundleTree> buildBundleTree(std::span<const BundleFile> files, const BundleLimits& limits,
                                        const std::set<std::string>& requiredPaths);

class BundleContentStore;

// Opens a store over an object store (nullptr: "bundle object store is unavailable") with limits ("bundle limits must
// be positive") and required paths, each already normalised under MaxPathBytes ("invalid required bundle path %q")
// and distinct in lower case from the others ("duplicate required bundle path %q", naming the later one).
Result<BundleContentStore> OpenBundleContentStore(const objects::ObjectStore* store, const BundleLimits& limits,
                                                  std::span<const std::string> requiredPaths);

class BundleContentStore {
 public:
  // The id the files would get, with their tree; nothing is stored.
  Result<BundleTreeResult> CandidateHash(std::span<const BundleFile> files) const;
  // Stores the blobs in tree order, then the tree; returns the tree's id (the one CandidateHash gives) and the tree.
  // Nothing is stored when the tree cannot be built; a failure part way leaves the blobs already stored
  // unreferenced. "bundle blob changed during preparation" when a stored blob's id is not the one listed.
  Result<BundleTreeResult> Prepare(const Context& ctx, std::span<const BundleFile> files) const;
  // Reads and validates a stored bundle tree. The object store's failures pass through unchanged (absence stays
  // testable); an object of another type is "bundle content is not a tree". An id in upper case reads the object
  // it names.
  Result<BundleTree> Get(const Context& ctx, std::string_view id) const;
  // The bytes and media type of one file. The path is normalised and then matched exactly (letter case counts); no
  // such file is ErrNotExist ("file does not exist"). A blob of another type or size than listed is "bundle file
  // failed integrity validation". Blob ids listed in upper case are read as the objects they name.
  Result<BundleFileContent> ReadFile(const Context& ctx, std::string_view id, std::string_view path) const;

  const BundleLimits& Limits() const { return limits_; }
  const std::set<std::string>& RequiredPaths() const { return required_; }

 private:
  friend Result<BundleContentStore> OpenBundleContentStore(const objects::ObjectStore*, const BundleLimits&,
                                                           std::span<const std::string>);
  BundleContentStore() = default;

  objects::ObjectStore objects_;
  BundleLimits limits_;
  std::set<std::string> required_;
};

// Reads a source directory into bundle files, walking it depth first in byte order of names. The directory path is
// trimmed and made absolute ("bundle source directory is invalid" when that fails or leaves nothing) and must be a
// real directory ("bundle source must be a regular directory"). Below it: a link fails with "bundle source contains
// a symlink", anything but a directory or regular file with "bundle source contains a special file"; directories
// add nothing themselves. Each file is counted ("bundle file count exceeds the allowed limit"), its relative path
// normalised under MaxPathBytes, its size checked against MaxFileBytes and what MaxTotalBytes leaves before and
// after reading at most MaxFileBytes + 1 bytes; it is taken with no media type, executable when its bytes begin with
// "#!". Path conflicts, required paths and media types are left to buildBundleTree.
//
// Every entry is opened from its already opened parent directory without following a link and without waiting on
// a special file, and the opened file must be the one whose status was read: an entry swapped for a link or a pipe
// between the two fails as a link or special file, one swapped for another file fails with
// storagefile::ErrFileChangedWhileOpening. File system failures are path errors naming the full path.
Result<std::vector<BundleFile>> ReadBundleDirectory(std::string_view directory, const BundleLimits& limits);

// Test hook: called with the full path of each directory and file just before ReadBundleDirectory opens it (after
// its status was read and checked). Empty restores normal runs.
void SetBundleSourceOpenHookForTesting(std::function<void(std::string_view path)> hook);

}  // namespace quillomar::bundle
