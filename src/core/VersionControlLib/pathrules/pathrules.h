// The rules for Doveza-relative paths: the comparison key that decides when two spellings name the same entry, the
// strict check that a path can be stored in history and recreated on any device, and the names Windows cannot keep.
//
// A Doveza-relative path separates its components with "/". The comparison key also reads "\" as "/" because paths
// come from Windows devices too; every other rule here refuses a "\" inside a name: such a name is legal on Linux,
// but every device that reads the path back splits it there.
//
// Every operation is a pure function of its arguments: no file system access, no state, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace quillomar::pathrules {

// The name of the shared history directory at the top of every Doveza; no portable path may begin with it.
inline constexpr std::string_view kSharedDirName = ".quillomar";
// The longest portable path, in bytes.
inline constexpr size_t kMaxPortablePathBytes = 4096;

// The comparison key of a path: "\" read as "/", the path cleaned lexically (runs of "/" collapsed, "." elements
// dropped, ".." removing the element before it, a trailing "/" dropped, "" becoming "."), then Unicode NFC, then
// full case folding (not normalised again: "Straße" and "STRASSE" both give "strasse"). Two paths name the same
// Doveza entry exactly when their keys are byte-equal; keys are stored and sorted as plain bytes, so the bytes must
// be the same on every device. Invalid UTF-8 passes through as its bytes. Never fails and never validates: a leading
// "/" or ".." survives. Pure ASCII never reaches ICU.
std::string NormalizeRelativePath(std::string_view path);

// The one refusal of the portable path check: "invalid portable file path".
const Error& ErrInvalidPortableFilePath();

// The strict check that a path can be stored in a Files commit and recreated on any device: 1 to 4096 bytes of valid
// UTF-8, no "\", no leading or trailing Unicode white space, no U+0000-U+001F or U+007F, already clean, not "." or
// "..", not rooted, not below "..", a first component other than ".quillomar" in any letter case (simple case
// folding), and every component accepted by portablePathComponent. Returns the path's comparison key, or
// ErrInvalidPortableFilePath whichever rule failed.
Result<std::string> validatePortableFilePath(std::string_view path);
// The same check without the key.
Status ValidatePortablePath(std::string_view path);

// Whether one component may be stored: false when it is empty, ends with "." or a space, holds one of < > : " | ? *
// or "\", or is a reserved device name.
bool portablePathComponent(std::string_view component);

// Whether Windows treats the name component as a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9,
// COM/LPT with a superscript 1-3), looking at the part before the first "." upper-cased without its trailing blanks.
bool IsWindowsReservedName(std::string_view name);

// The first component of a "/"-separated path that Windows cannot keep: one that ends with "." or a space, is a
// reserved device name, or holds a "\" (Windows would split it there). "." and ".." are passed over, an empty
// component does not offend. Empty when there is none.
std::string windowsUnkeepablePart(std::string_view path);

// A path that Windows cannot store, found when the path was about to be saved into history. Read it back with
// As<WindowsUnkeepableNameError>(err).
struct WindowsUnkeepableNameError : ErrorDetail {
  std::string Path;  // the path as the caller gave it
  std::string Name;  // its first offending component
  // "<Path> can't be saved: Windows can't keep the name <Name> (...); rename it, then save again", both quoted.
  std::string Message() const;
};
Error NewWindowsUnkeepableNameError(std::string_view path, std::string_view name);

// A WindowsUnkeepableNameError when windowsUnkeepablePart finds a component, else success. For paths about to be
// saved into history.
Status RefuseWindowsUnkeepableName(std::string_view path);
// For an entry about to be opened, created, copied, moved or trashed: "<path> can't be opened: Windows can't use the
// name <component> (...); rename it" when windowsUnkeepablePart finds a component, else success.
Status RefuseWindowsUnusableName(std::string_view path);

// A file name usable on every device, made from any text: characters below U+0020 and / \ : * ? " < > | become "-",
// leading and trailing spaces and dots go, and a reserved device name gets a "-" at the end of its part before the
// first "." (CON -> CON-, con.txt -> con-.txt). Invalid UTF-8 bytes become U+FFFD. The result may be empty.
std::string PortableFileName(std::string_view name);

// The path relative to root with "/" separators, computed lexically; when none exists (one path rooted and the other
// not, or a root that climbs out with ".."), the final element of the path.
std::string relativeName(std::string_view root, std::string_view path);

// The part of a "/"-separated path before its last "/" (empty when there is none), and the part after it: the folder
// key and entry name that trees are built and updated by.
std::string_view ParentOf(std::string_view path);
std::string_view LastOf(std::string_view path);

}  // namespace quillomar::pathrules
