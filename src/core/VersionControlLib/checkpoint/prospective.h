// Prospective checkpoints: a state of the Doveza prepared in a separate directory (the prospective root, laid out
// like the Doveza itself) is published as one Save on top of the Files HEAD with every difference selected. The
// files are read and verified under the root, OBSERVED never moves, and the publication checks the new files out
// into the Doveza's working tree.
//
// A caller either fills an empty root from HEAD with BuildCheckpointCandidate, edits it and publishes it whole with
// PublishFolderCheckpointCandidate, or keeps only the changed paths in the root, lists them with
// SparseCheckpointFiles and publishes that list with PublishFolderCheckpointCandidateFiles. The root belongs to the
// caller: nothing here removes it.
//
// The preparatory operations take no lock and change no ref and no working tree; they compare with the HEAD of the
// moment, which the Save checks again under the workspace mutation lock. A HEAD that is missing or not the expected
// one gives ErrFolderChangedBeforeSave unwrapped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// Fills `root` with the files of `expectedHead` (compared with surrounding white space trimmed). A missing root is
// created with its parents (0700); an existing one must be empty. A failing write may leave a partly filled root.
Status BuildCheckpointCandidate(const Context& ctx, Repository& repo, std::string_view expectedHead,
                                std::string_view root);

// The files of a sparse root: every HEAD entry whose comparison key is not among `paths`, plus each listed path
// that exists in the root as a regular file (a missing one is deleted by the checkpoint), sorted by comparison key.
Result<std::vector<filetree::File>> SparseCheckpointFiles(const Context& ctx, Repository& repo,
                                                          std::string_view expectedHead, std::string_view root,
                                                          const std::vector<std::string>& paths);

// Scans the root (operating-system clutter excluded) and publishes it as PublishFolderCheckpointCandidateFiles does.
Status PublishFolderCheckpointCandidate(const Context& ctx, Repository& repo, std::string_view root,
                                        std::string_view expectedHead, std::string_view message,
                                        std::string_view author, ControlledCommitHooks hooks, CommitResult& result);

// Publishes `files` as the content of the root: a Save with every change against HEAD selected. `expectedHead` is
// compared as given. A failure carrying refs::ErrStatePublished comes with the full result.
Status PublishFolderCheckpointCandidateFiles(const Context& ctx, Repository& repo, std::string_view root,
                                             std::vector<filetree::File> files, std::string_view expectedHead,
                                             std::string_view message, std::string_view author,
                                             ControlledCommitHooks hooks, CommitResult& result);

}  // namespace quillomar::checkpoint
