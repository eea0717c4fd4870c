// Redaction of what the reporter sends to the error-reporting service: free text is cut to its first line with
// quotations, brace blocks and paths removed (ScrubText); paths lose Doveza roots and names, home directories and
// user names (ScrubPath). Scrubbing never fails: malformed input yields less output.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/telemetry/errorevent.h"

namespace quillomar::telemetry {

struct Redactions {
  std::vector<std::string> UserNames;
  std::vector<std::string> HomeDirs;
  std::vector<std::string> FolderNames;
  std::vector<std::string> FolderRoots;
};

// The names and root paths of the registered Folders, supplied by the Folders workspace service.
using FolderNamesAndRoots = std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()>;

std::string ScrubText(std::string_view text, const Redactions& r);
std::string ScrubPath(std::string_view text, const Redactions& r);

// The user names and home directory of the account running the process.
Redactions localRedactions();

// The reporter's local lists plus the Folders' lists from the callback, called once here; an absent callback or any
// failure inside it (exceptions included) leaves the Folders' lists empty.
Redactions WithFolders(const Redactions& local, const FolderNamesAndRoots& folders);

// Tag keys kept on every error event and context names kept on the program's own events.
bool AllowedTagKey(std::string_view key);
bool AllowedContextName(std::string_view name);

// The before-send scrub of one event, in place: sections that may carry content go, texts and paths are scrubbed,
// tags become identityTags plus the allowed old ones, the user is reduced to userID.
void ScrubErrorEvent(ErrorEvent& e, const Redactions& r, const std::map<std::string, std::string>& identityTags,
                     const std::string& userID);

// Helpers of the rules above, exposed for tests.
std::vector<std::string> longestFirst(const std::vector<std::string>& entries);
std::string replaceFold(std::string_view text, std::string_view needle, std::string_view replacement);
std::string replaceWord(std::string_view text, std::string_view needle, std::string_view replacement);

}  // namespace quillomar::telemetry
