// The user's Trash on Linux, as desktop file managers share it: a trash directory holds "files/" with the trashed
// entries and "info/" with one "<name>.trashinfo" per entry, written before the entry moves:
//
//   [Trash Info]
//   Path=<the original path, percent-encoded; absolute, or relative to the top directory of a volume trash>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
//
// An entry on the file system of the home trash ("$XDG_DATA_HOME/Trash", "$HOME/.local/share/Trash" when the
// variable is unset or not absolute) goes there. An entry on another file system goes to "$topdir/.Trash-$uid" of
// the mount point that holds it, created 0700; a trashed entry never crosses a file system, so the move is one
// rename. The name under "files/" is the entry's base name, or that name with " 2", " 3", ... when it is taken; the
// info file is created exclusively, which is how two programs agree on a free name.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::platform {

// Where an entry went.
struct TrashedEntry {
  std::string trashDirectory;  // the trash directory used
  std::string name;            // the name under files/ and info/ (without ".trashinfo")
};

// Moves the entry at the absolute path (a file, a directory with its content, or a link as itself) to the Trash.
// Failures: "move %s to the Trash: %w" with the cause; the info file is removed again when the move fails.
Result<TrashedEntry> MoveToTrash(std::string_view path);
// The same for an entry that was moved out of the person's way first: the info file records `originalPath` (absolute,
// on the same file system), where a "restore" of the file manager should put it back.
Result<TrashedEntry> MoveToTrashFrom(std::string_view path, std::string_view originalPath);

// The home trash directory as the environment names it; "no home directory for the Trash" when neither
// XDG_DATA_HOME nor HOME is usable.
Result<std::string> HomeTrashDirectory();

// The percent-encoding of a path in an info file: every byte other than letters, digits, "-", "_", ".", "~" and "/"
// is written as "%XX".
std::string EncodeTrashPath(std::string_view path);

}  // namespace quillomar::platform
