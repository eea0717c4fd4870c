// Undo of one working-tree change: the entry the person picked in the list of unsaved changes goes back to its state
// in the last Save. What the person has on disk never disappears silently: an added entry goes to the Trash, a
// modified or renamed entry goes to the Trash and the saved one is written back, a deleted entry is written back.
//
// The caller holds the workspace mutation lock for the whole call and passes the scan it made under that lock. The
// entry is re-checked in place and again once it has been moved aside (repository/undoaside.h), so a change made by
// another program meanwhile stops the Undo; every failure after the move aside puts the entry back, except a failed
// final write-back of a modification (the person's version is then already in the Trash).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::undo {

// Moves the entry at an absolute path to the system Trash; after success nothing may remain at the path.
using TrashFunc = std::function<Status(std::string_view path)>;

// The Trash of the user's desktop (platform/trash.h).
TrashFunc SystemTrash();

// Takes back the change of `entries` (the working tree as just scanned) whose selection key is given, against the
// Save `expectedHead` (empty when the Doveza has none). An absent `trash` means no Trash is available.
Status DiscardWorkingTreeChange(const Context& ctx, repository::Repository& repo,
                                const std::vector<filetree::File>& entries, std::string_view expectedHead,
                                std::string_view selectionKey, const TrashFunc& trash);

// The entry on disk is still the scanned one: "%s changed while Undo change was running; review the refreshed
// changes and try again" otherwise (an entry another program holds open included).
Status verifyWorkingEntryMatches(const Context& ctx, const repository::Repository& repo, const filetree::File& entry);

// The nearest ancestor of the saved path that the working tree holds must still carry its saved spelling, or the
// saved spelling must exist on disk: a write-back under a folder renamed only by case or accents would otherwise
// land beside the person's folder.
Status requireSavedParentOnDisk(const repository::Repository& repo, std::string_view savedPath,
                                const std::map<std::string, filetree::File>& currentByKey);
// The check for one directory: passes when the current entry is spelled as saved, or the saved spelling exists on
// disk; otherwise "%q is saved as %q, and Quillomar keeps the saved name of a folder renamed only by case or accents;
// rename %q back to %q, then try again".
Status requireSavedSpellingOnDisk(const repository::Repository& repo, std::string_view savedPath,
                                  const filetree::File& current);

}  // namespace quillomar::undo
