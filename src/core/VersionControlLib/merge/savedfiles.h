// The bytes of a file as it was saved, read or exported without touching the working tree: from a restorable
// commit of the local history (through the repository database's rows), from the commit and tree objects alone,
// and from a Files commit of the shared side.
//
// Every read checks each chunk against its manifest as it goes; none of these operations takes a lock (the objects
// are immutable and content-addressed), and none changes anything on disk except the exported file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::merge {

// A saved file read up to a limit.
struct SavedFileContent {
  std::string Content;
  bool Truncated = false;  // the file had more than the limit; Content holds the first `maximum` bytes
};

// The commits of the local history are named by the text of their rows in the repository database, which reads them
// by that text; the shared side's commits are object ids.

// A saved file of a restorable commit, up to maxBytes (which must be positive: "maximum bytes must be positive").
// Never buffers more than maxBytes + 1 bytes and stops reading chunks once the limit is passed. Failures: those of
// the restorable-version lookup, "chunk %s is not a blob", "chunk %s size does not match its manifest", "saved file
// size does not match its manifest".
Result<SavedFileContent> ReadFileAtCommit(const Context& ctx, const repository::Repository& repo,
                                          std::string_view commitID, std::string_view path, int64_t maxBytes);

// Writes a version's chunks into destDir under the last component of its saved path (a blank name, ".", ".." or
// "\" becomes "file"), replacing an existing file of that name whole. The written path.
Result<std::string> exportFileChunks(const Context& ctx, const repository::Repository& repo, std::string_view destDir,
                                     const std::vector<chunking::manifestChunk>& chunks,
                                     const filetree::FileVersion& version);
// A saved file of a restorable commit, exported into destDir.
Result<std::string> ExportFileVersion(const Context& ctx, const repository::Repository& repo,
                                      std::string_view destDir, std::string_view commitID, std::string_view path);
// The same from the commit and tree objects alone, with the captured manifest checked: "this saved file can't be
// restored", "file is not in this save", "captured manifest has type %s", "captured manifest size does not match
// file". No row of the repository database is consulted.
Result<std::string> ExportCanonicalFile(const Context& ctx, const repository::Repository& repo,
                                        std::string_view destDir, const objects::ObjectId& commitID,
                                        std::string_view path);

// A file of a shared Files commit.
struct CommittedFile {
  bool Found = false;     // the commit's tree has a file (not a folder) at the path
  bool TooLarge = false;  // not read: larger than the limit, or the limit is not positive
  bool IsBinary = false;
  int64_t SizeBytes = 0;
  std::optional<std::string> Content;  // the whole file when it was read
};
// The file at a path of a Files commit, read through the shared read-only tree cache; a missing path or a folder
// gives Found false and no error.
Result<CommittedFile> FileContentAt(const Context& ctx, const references::SyncWorkspace& ws,
                                    const objects::ObjectId& commitID, std::string_view path, int64_t maxBytes);
// The content of one tree entry, decided from the entry's size alone whether to read it. Failures: "file manifest
// has type %s", "file manifest size does not match file", "file chunk %s does not match its manifest", "file size
// does not match its manifest", and read failures as they are.
Result<CommittedFile> readSharedFileContent(const Context& ctx, const references::SyncWorkspace& ws,
                                            int64_t maxBytes, const filetree::sharedFileVersion& entry);

// One commit record from the Doveza's object store.
Result<commit::SharedCommit> SharedCommit(const Context& ctx, const repository::Repository& repo,
                                          const objects::ObjectId& commitID);

}  // namespace quillomar::merge
