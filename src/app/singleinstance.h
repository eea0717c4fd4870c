// One desktop instance per user and build: a second start hands its arguments to the running instance and exits,
// and every start registers the build's URL scheme with the desktop so that desktop URLs reach the program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::app {

// The variable that marks a UI end-to-end test instance.
inline constexpr std::string_view kUIE2EInstanceEnv = "QUILLOMAR_UI_E2E_INSTANCE_ID";
// The prefix of every single-instance name, shared by the sending side and the listener.
inline constexpr std::string_view kSingleInstancePrefix = "qsi-";

// The build's single-instance identity; in UI end-to-end mode followed by ".ui-e2e." and the first 16 hexadecimal
// digits of the SHA-256 of the trimmed test-instance value, so that test instances never meet each other or a normal
// instance.
std::string effectiveSingleInstanceID();
// The prefix followed by the effective identity: the name of the lock and the listener.
std::string singleInstanceName();

// How long a second start keeps looking for the instance that holds the start-up lock, and how often.
struct ForwardTiming {
  std::chrono::milliseconds deadline{20000};
  std::chrono::milliseconds retry{100};
};

// Either takes the start-up lock (this process becomes the instance and keeps the lock for life; returns false) or
// hands the arguments and working directory to the instance that holds it (returns true: the caller exits 0). While
// the holder has no listener yet the hand-over is retried; after the deadline, or when the lock cannot be taken for
// another reason, this process starts as the instance without the lock.
bool forwardToRunningInstance(const std::vector<std::string>& args, const ForwardTiming& timing = {});
// Whether this process holds the start-up lock (and may therefore take over a socket left by a dead instance).
bool holdsStartupLock();

// The arguments that are desktop URLs, trimmed, in order.
std::vector<std::string> desktopURLArguments(const std::vector<std::string>& args);

// The Exec value of a desktop entry that runs `exe` with one URL: the path quoted ('"', '`', '$' and '\' escaped,
// '%' doubled, then the string-level escaping of '\'), a space and %u. Paths with control characters are refused.
Result<std::string> desktopEntryExec(std::string_view exe);

// Writes "<dataHome>/applications/<AppID>.desktop" for `exe` and sets this scheme's handler line in
// "<configHome>/mimeapps.list", both atomically; returns the failures joined.
Status writeDesktopURLScheme(std::string_view dataHome, std::string_view configHome, std::string_view exe);
// At every desktop start outside UI end-to-end mode: writeDesktopURLScheme for this program under
// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config). Skipped silently when the executable or
// the home cannot be found.
Status registerDesktopURLScheme();

}  // namespace quillomar::app
