// Undo asides: before an Undo discards what the person has on disk at a path, the entry is renamed into a fresh
// directory beside it (".quillomar-undo-<uuid>"), with a journal "<LocalRoot>/undo-aside/<uuid>.json" written first
// that names the directory. The Undo then checks the entry, sends it to the Trash or puts it back. If the process
// dies in between, the next writable open of the Repository puts the person's version back. At every moment the
// person's version is under its own name, in the Trash, or in an aside directory that a journal names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/result.h"

namespace quillomar::repository {

// The prefix of every aside directory's name.
inline constexpr std::string_view undoAsidePrefix = ".quillomar-undo-";

// One entry moved aside. An aside rebuilt from a journal during recovery has only `directory` and `journal`.
struct discardAside {
  std::string original;   // the entry's path before it moved
  std::string directory;  // the aside directory
  std::string path;       // the entry inside the aside directory
  std::string journal;

  // Whether the entry moved aside is still the `File` the Undo planned to discard.
  Status verify(const filetree::File& expected) const;
  // Hands the entry to the Trash; the aside is finished once the entry is gone from `path`.
  Status trash(const std::function<Status(std::string_view path)>& moveToTrash) const;
  // Puts the entry back under its former name (never replacing what is there) and gives the error to report.
  Error putBack(const Error& cause) const;
  // Removes the (empty) aside directory, then the journal; keeps the journal when the directory stays.
  void finish() const;
};

// Journals and moves the entry at the absolute working path aside.
Result<discardAside> moveWorkingEntryAside(const Repository& repo, std::string_view workingPath);
// Settles every journal of the Doveza with one attempt at the workspace mutation lock (held elsewhere: nothing
// happens). Failures of single journals are collected and joined.
Status recoverUndoAsides(const Repository& repo);
Status recoverUndoAside(const Repository& repo, std::string_view journalPath);

// Test seam: the directory flush of putting an entry back and of recovery; null restores the full flush.
void SetUndoAsideDirectoryFlushForTesting(std::function<Status(std::string_view dir)> flush);

}  // namespace quillomar::repository
