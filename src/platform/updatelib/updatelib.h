// The update library: the entry points the updater's manual path calls, written for this platform. It reads the
// same feed with the same release key as the silent updater, checks once a day on its own when asked to (the time
// of the last check is kept in a state file of its own, "last-check" in its cache directory), and on request checks
// at once; it reports through the five call-backs, asks the host whether to install (no skip choice is offered, so
// the skipped call-back never fires), downloads and verifies the installer, asks whether the program can shut down,
// starts the installer and asks the program to quit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
typedef int (*win_sparkle_can_shutdown_callback_t)();
typedef void (*win_sparkle_shutdown_request_callback_t)();
typedef void (*win_sparkle_did_find_update_callback_t)();
typedef void (*win_sparkle_did_not_find_update_callback_t)();
typedef void (*win_sparkle_update_skipped_callback_t)();

void win_sparkle_set_appcast_url(const char* url);
int win_sparkle_set_eddsa_public_key(const char* pubkey);
void win_sparkle_set_app_build_version(const wchar_t* build);
void win_sparkle_set_can_shutdown_callback(win_sparkle_can_shutdown_callback_t cb);
void win_sparkle_set_shutdown_request_callback(win_sparkle_shutdown_request_callback_t cb);
void win_sparkle_set_did_find_update_callback(win_sparkle_did_find_update_callback_t cb);
void win_sparkle_set_did_not_find_update_callback(win_sparkle_did_not_find_update_callback_t cb);
void win_sparkle_set_update_skipped_callback(win_sparkle_update_skipped_callback_t cb);
void win_sparkle_set_automatic_check_for_updates(int state);
void win_sparkle_set_update_check_interval(int seconds);
void win_sparkle_init();
void win_sparkle_check_update_with_ui();
void win_sparkle_check_update_with_ui_and_install();
void win_sparkle_cleanup();
}

namespace quillomar::updatelib {

// The host's question "install version X now?" (the desktop host shows a dialog); absent: never install.
using AskInstall = std::function<bool(const std::string& version)>;
void SetAskInstall(AskInstall ask);
// Where the library keeps its downloads and state (default: the per-user temporary root's "updatelib-updates").
void SetCacheDir(std::string dir);
// Waits until a check started by the entry points has ended (for tests and the shutdown).
void WaitIdle();

}  // namespace quillomar::updatelib
