// Combining the two edits of one text file of a Files commit pair: reading each side as combinable text, the line
// merge (linemerge.h), and the file entry of the combined text with the same manifest a Save of that content makes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/references/workspace.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::merge {

// The content of a tree entry when it can be combined: a file not marked binary, at most 1 MiB, without NUL bytes
// and valid UTF-8; anything else is refused with ErrFileCannotBeCombined. A read failure is returned as it is.
Result<std::string> readCombinableText(const Context& ctx, const references::SyncWorkspace& ws,
                                       const filetree::sharedFileVersion& entry);

// The combined text of one file: local and origin are required ("%s: %w because one side deleted it"), the base is
// used when present and not a folder. A read failure or refusal of a side is "%s: %w" with the display path; a
// result beyond 1 MiB is "%s: %w because the combined text is larger than %d bytes".
Result<std::string> combineSharedFiles(const Context& ctx, const references::SyncWorkspace& ws,
                                       std::string_view displayPath, bool hasBase, bool hasLocal, bool hasOrigin,
                                       const filetree::sharedFileVersion& base,
                                       const filetree::sharedFileVersion& local,
                                       const filetree::sharedFileVersion& origin);

// The origin entry turned into the combined text: content hash, manifest, size, a plain file without metadata; the
// chunks and the manifest are stored in the workspace's store when `store` is set, else only their identities are
// computed. A store failure is returned as it is (chunks stored before it stay, unreferenced).
Result<filetree::sharedFileVersion> combinedFileVersion(const Context& ctx, const references::SyncWorkspace& ws,
                                                        std::string_view text, bool store,
                                                        const filetree::sharedFileVersion& origin);

// The combined text of a path across three Files commits (a side without a commit: an empty tree).
Result<std::string> CombinedFileContent(const Context& ctx, const references::SyncWorkspace& ws,
                                        const std::optional<objects::ObjectId>& baseCommitID,
                                        const std::optional<objects::ObjectId>& localCommitID,
                                        const std::optional<objects::ObjectId>& originCommitID,
                                        std::string_view path);

}  // namespace quillomar::merge
