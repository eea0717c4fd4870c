// Merging the file trees of a three-way Doveza merge: finding the paths that need a person's decision, and building
// the merged tree from the origin tree, the local changes and the decisions (keeping both versions under a " ver N"
// name, aligning folder spellings, letting the caller rewrite metadata, refusing a file where a folder should be).
//
// Trees map a path's comparison key to its entry. Everything runs in memory.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/metadata.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::merge {

inline constexpr std::string_view choiceUseOrigin = "use_origin";
inline constexpr std::string_view choiceUseLocal = "use_local";
inline constexpr std::string_view choiceKeepBoth = "keep_both";
inline constexpr std::string_view choiceCombine = "combine";

// One path that needs a decision. A structural conflict sits at a folder one side changed while the other side
// changed something inside it (or turned it into a file); it governs every local change at or under its key.
struct FileConflict {
  std::string Path;        // "path": the origin spelling (local when origin has none); a structural one: the key
  std::string LocalRoot;   // "localRoot", left out when empty
  std::string OriginRoot;  // "originRoot", left out when empty
  bool Structural = false;  // "structural", left out when false
  bool LocalDeleted = false;   // "localDeleted"
  bool OriginDeleted = false;  // "originDeleted"
  std::vector<std::string> Choices;  // "choices"

  bool operator==(const FileConflict&) const = default;
};
void ToJSON(json::Writer& w, const FileConflict& c);

// The conflicts of three trees, sorted by the comparison key of Path; empty (never absent) without conflicts.
std::vector<FileConflict> analyzeFileTreeConflicts(const filetree::SharedFileVersionMap& base,
                                                   const filetree::SharedFileVersionMap& local,
                                                   const filetree::SharedFileVersionMap& origin);

// What a metadata resolver is offered for one file of the merged tree.
struct FileRebaseMetadataRequest {
  std::string SourcePath;
  std::string TargetPath;
  std::string ContentHash;
  std::string ManifestHash;
  std::optional<filetree::FileMetadata> Metadata;  // none when the entry's metadata is empty
};
// The caller's rewrite of a file's metadata; an empty answer clears it.
using FileRebaseMetadataResolver =
    std::function<Result<filetree::FileMetadata>(const FileRebaseMetadataRequest& request)>;
// The combined entry of the file at a comparison key.
using FileCombineFunc = std::function<Result<filetree::sharedFileVersion>(std::string_view key)>;

// The state of one merge run.
struct fileTreeMerger {
  filetree::SharedFileVersionMap tree;  // the merged tree; starts as the origin tree
  const filetree::SharedFileVersionMap* local = nullptr;
  std::map<std::string, std::string> renames;  // local path as spelled -> path of its kept-both copy
  std::unordered_map<std::string, FileConflict> conflicts;  // by the comparison key of Path
  std::vector<FileConflict> structural;  // longest key first
  std::unordered_map<std::string, bool> activeLocal;
  std::unordered_map<std::string, std::string> versionedKeys;
  std::set<std::string> structuralPrepared;
  std::map<std::string, std::string> decisions;
  FileCombineFunc combine;

  // Fills tree and renames from the local changes and the decisions. Failures: "%s cannot be combined; choose this
  // device or Team version", "resolution required for %s", and those of the combine function, the resolver (may be
  // empty) and the path check, unchanged. A failed run leaves tree partly built.
  Status apply(const filetree::SharedFileVersionMap& base, const filetree::SharedFileVersionMap& local,
               const FileRebaseMetadataResolver& resolver);

 private:
  void applyLocal(const std::string& key);
  void keepBoth(const std::string& key, const FileConflict& c);
};

// A merger over the three trees (the local tree must outlive it); the caller sets combine afterwards.
fileTreeMerger newFileTreeMerger(const filetree::SharedFileVersionMap& base,
                                 const filetree::SharedFileVersionMap& local,
                                 const filetree::SharedFileVersionMap& origin,
                                 const std::vector<FileConflict>& conflicts,
                                 const std::map<std::string, std::string>& decisions);

// Gives every entry below a folder entry that folder's spelling, parents first, in place.
void alignFolderSpellings(filetree::SharedFileVersionMap& tree);

}  // namespace quillomar::merge
