// Finding the entry the disk holds for a Doveza-relative path. The history compares names by their comparison key,
// which ignores Unicode composition, but a disk keeps a name in the composition it was written in: a name saved on
// one device in composed form may lie on another disk in decomposed form. These operations find the spelling that
// exists, refuse when two compositions of one name exist as different files, and refuse a Windows short-name alias
// of another file (a name with "~" that the directory lists under another long name).
//
// They hold no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::pathrules {

// Two compositions of one name that both exist, as different files. Read it back with As<spellingClashError>.
struct spellingClashError : ErrorDetail {
  std::string first;   // the spelling found first
  std::string second;  // the other one
  // "<first> and <second> are the same name to Quillomar, which ignores differences in case and accents; rename one
  // of them, then try again", both quoted.
  std::string Message() const;
};
Error NewSpellingClashError(std::string_view first, std::string_view second);

// A name that is the short-name alias of an entry with another long name. Read it back with As<shortNameAliasError>.
struct shortNameAliasError : ErrorDetail {
  std::string name;      // the name asked for
  std::string longName;  // the name the directory reports for that entry
  // "<name> is the short name Windows gives <longName>, so writing it would change that file; rename one of them,
  // then try again", both quoted.
  std::string Message() const;
};
Error NewShortNameAliasError(std::string_view name, std::string_view longName);

// Whether another composition of the name exists: it is not both in Normalization Form C and in Form D. Never true
// for plain ASCII.
bool hasOtherCompositions(std::string_view name);
// The name as given, then its NFC, then its NFD, later duplicates left out: one to three spellings.
std::vector<std::string> compositionSpellings(std::string_view name);

struct FoundSpelling {
  std::string name;         // the spelling that exists in the directory
  platform::FileInfo info;  // its status, links not followed
};

// The spelling of a name that exists in a directory, with its status. The name as given is looked up first (and,
// when it exists, refused if it is a short-name alias); only when it is not found are its other compositions tried.
// Fails with the lookup's "not found" error when no spelling exists, a spellingClashError when two compositions
// exist as different files, or any other lookup error unchanged.
Result<FoundSpelling> lstatSpelling(std::string_view dir, std::string_view name);

// A shortNameAliasError when the name (only one holding "~" is looked at) is listed by the directory under a long
// name that differs from it other than by letter case (simple case folding); a lookup error other than "not found";
// else success.
Status refuseShortNameAlias(std::string_view dir, std::string_view name);

// The on-disk path of a Doveza-relative path ("/" or "\" separators) below root: each existing component in the
// spelling the disk holds; from the first component that does not exist on, the remaining components as given (not
// a failure). Any other lookup failure is returned.
Result<std::string> existingSpelledPath(std::string_view root, std::string_view relativePath);

}  // namespace quillomar::pathrules
