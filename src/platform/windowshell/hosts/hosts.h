// The two hosts of the window shell and the choice between them.
//
// The desktop host (GTK and a web view) is used when a display is set (DISPLAY or WAYLAND_DISPLAY); the browser host
// (a loopback HTTP and WebSocket server the person opens in a browser) when QUILLOMAR_SHELL is "browser" or there is
// no display.
#pragma once

#include <memory>

#include "core/base/result.h"
#include "platform/windowshell/app.h"

namespace quillomar::windowshell {

enum class HostKind { kDesktop, kBrowser };

// The host the environment asks for.
HostKind ChooseHost();

Result<std::unique_ptr<App>> NewApp(AppOptions options);
Result<std::unique_ptr<App>> NewDesktopApp(AppOptions options);
Result<std::unique_ptr<App>> NewBrowserApp(AppOptions options);

// The browser host's own parts, for tests and the browser address line.
// The reply statement "window._quillomarHostReply?.(<id>,<ok>,<payload>)" as the array text "[<id>,<ok>,<payload>]"
// (the same bytes between the brackets), or empty for any other statement.
std::string ReplyStatementToFrame(std::string_view statement);

}  // namespace quillomar::windowshell
