// Commits of a whole working-tree scan. The controlled commit stores the content of every file (reusing the manifest
// of each file whose content and size match its base version), writes the Files commit and publishes it as the new
// Files HEAD with OBSERVED moved along. The soft commit records what the working tree looks like now as the new Files
// OBSERVED, storing no content and leaving HEAD alone.
//
// The controlled commit holds the workspace mutation lock from its start to its end; a commit that was not published
// removes the objects it created (and the object roots its participants reported) before the lock goes. A failure
// that carries refs::ErrStatePublished comes with the full result: the commit is published.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// "the Doveza changed before this save finished".
const Error& ErrFolderChangedBeforeSave();

inline constexpr std::string_view initialCommitMessage = "Initial commit";
inline constexpr std::string_view defaultControlledMessage = "Update folder";
inline constexpr std::string_view defaultSoftMessage = "Refresh checkpoint";
inline constexpr std::string_view defaultSoftAuthor = "filesystem refresh";

// The controlled commit of `files` (a complete scan; missing parent directories are added). `expectedHead` absent
// checks nothing beyond the local HEAD; present (even empty) must equal it. Kinds "user_commit" and "system_commit"
// only ("unsupported controlled commit kind %q"). Fills `result` whenever the commit was published, also when the
// returned failure carries ErrStatePublished.
Status createControlledCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                              std::string_view message, std::string_view author,
                              const std::optional<std::string>& expectedHead, std::string_view kind,
                              std::string_view eventType, ControlledCommitHooks hooks, CommitResult& result);

// "Initial commit", "user_commit", "folder_initialized": without an expected head and hooks, with an expected head,
// and with the caller's hooks.
Status CreateInitialControlledCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                     std::string_view author, CommitResult& result);
Status CreateInitialControlledCommitAt(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                       std::string_view expectedHead, std::string_view author, CommitResult& result);
Status CreateInitialCheckpoint(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                               std::string_view author, ControlledCommitHooks hooks, CommitResult& result);

// The soft commit: a "soft_commit" / "observed_change" commit on the local OBSERVED (else HEAD) published as the
// shared OBSERVED. A tree equal to its base writes nothing and gives the base with Changed false. Publication and
// projection failures: "publish soft commit: %w".
Status CreateSoftCommit(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                        std::string_view message, std::string_view author, CommitResult& result);

}  // namespace quillomar::checkpoint
