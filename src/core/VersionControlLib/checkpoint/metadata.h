// Metadata checkpoints: a change that touches no file content (definitions, settings, approvals, the metadata of
// saved files) recorded as one new Files commit whose entries are exactly those of the current HEAD, with a new state
// root, new metadata references and, when the caller's resolver says so, new file metadata. The whole checkpoint
// (objects, state root, references and HEAD) becomes visible in one publication or not at all.
//
// The working tree is never read: the entries come from the index database rows of the base HEAD. Every object of
// the checkpoint, those its dependencies write included, goes through one private durability batch flushed once
// before publication. A checkpoint that was not published removes its created objects first and then the object
// roots its dependencies reported, still under the workspace mutation lock.
//
// Callers test ErrFolderChangedBeforeSave (returned as it is, never wrapped), the workspace lock's busy error and
// refs::ErrStatePublished by identity. A failure carrying ErrStatePublished comes with the full result.
#pragma once

#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// The checkpoint without a cancellation context: the workspace mutation lock is waited for at most 120 seconds.
// `baseHead` empty makes an initial state checkpoint (the hooks then need a StateRoot or PrepareDependencies).
Status CreateMetadataCheckpointAtomic(Repository* repo, std::string_view baseHead, std::string_view message,
                                      std::string_view author, ControlledCommitHooks hooks, CommitResult& result);
// The same under the caller's context, which bounds the wait for the lock; a null context is refused with
// "checkpoint context is required" before anything else.
Status CreateMetadataCheckpointAtomicContext(const Context* ctx, Repository* repo, std::string_view baseHead,
                                             std::string_view message, std::string_view author,
                                             ControlledCommitHooks hooks, CommitResult& result);
// What both forms run; `ctx` null waits at most 120 seconds for the lock.
Status createMetadataCheckpoint(const Context* ctx, Repository* repo, std::string_view baseHead,
                                std::string_view message, std::string_view author, ControlledCommitHooks hooks,
                                CommitResult& result);

// The state commit of a Doveza: the record changes applied over the parent's state root, recorded as a metadata
// checkpoint on `parent` that keeps every file's metadata. "no indexed state changes" for an empty list, "indexed
// state is unchanged" when the changes give the parent's root back.
Status CommitState(Repository& repo, std::string_view parent, std::string_view message, std::string_view author,
                   const std::vector<stateindex::IndexChange>& changes, CommitResult& result);

}  // namespace quillomar::checkpoint
