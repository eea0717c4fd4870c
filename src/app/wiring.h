// The real pieces behind the entry's interfaces: the service registry and the window shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"

namespace quillomar::app {

// NewRegistry of the services layer behind the entry's registry interface.
Result<std::shared_ptr<EntryRegistry>> NewProgramRegistry(const LaunchOptions& options,
                                                          std::shared_ptr<services::PreviewFileServer> previews);

// The window shell of this program: the host chosen by the environment, the single-instance listener that feeds
// `handOver`, the preview route in front of the page's assets.
Result<std::unique_ptr<EntryShell>> NewProgramShell(std::shared_ptr<services::PreviewFileServer> previews,
                                                    std::function<void(std::vector<std::string> args)> handOver);

// The desktop facade as the entry uses it; each does nothing before the shell exists.
void FacadeHide();
void FacadeShowWindow();
void FacadeQuit();
// A quit asked for by a signal: remembered when it comes before the shell exists, so that the shell's loop ends as
// soon as it starts.
void RequestQuit();

}  // namespace quillomar::app
