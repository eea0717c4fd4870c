// The Save of a working-tree selection: the changes the person ticked in the "Save changes" view, exactly as they
// were listed against the Files HEAD of that moment, become one "saved_version" commit published as the new Files
// HEAD. Unselected changes stay in the working tree as unsaved changes; OBSERVED moves along only when every listed
// change was selected in a Save of the Doveza's own working tree.
//
// The Save holds the workspace mutation lock from before it reads HEAD until it returns, writes every object through
// one durability batch flushed once before the refs move, and removes what it created when it is not published.
// A failure that carries refs::ErrStatePublished comes with the full result: the commit is published.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/checkpoint/checkpoint.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::checkpoint {

// The Save of the Doveza's own working tree. `files` is a scan of the Doveza, `expectedHead` the commit the change
// list was computed against ("" without commits), `selectionKeys` the SelectionKey values of the chosen changes.
Status PublishFolderCheckpointSelection(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                        std::string_view expectedHead, const std::vector<std::string>& selectionKeys,
                                        std::string_view message, std::string_view author,
                                        ControlledCommitHooks hooks, CommitResult& result);

// The same, with `workingTree` false for a directory other than the Doveza's working tree: OBSERVED never moves and
// the publication materialises the files.
Status publishFolderCheckpointSelection(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                        std::string_view expectedHead, const std::vector<std::string>& selectionKeys,
                                        std::string_view message, std::string_view author,
                                        ControlledCommitHooks hooks, bool workingTree, CommitResult& result);

// Accepts a new-tree entry whose folder spelling differs from the working entry's only when the saved spelling still
// resolves on disk; else "%q is saved as %q, and Quillomar keeps the saved name of a folder renamed only by case or
// accents; rename %q back to %q, then try again" (disk prefix, saved prefix, disk prefix, saved prefix).
Status requireSavedSpellingOnDisk(const Repository& repo, const filetree::File& saved, const filetree::File& working);

}  // namespace quillomar::checkpoint
