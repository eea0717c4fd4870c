// What a window host (the desktop web view, the browser host) and the message transport that carries page calls
// agree on: the window a call came from, where the page message came from, and the transport's operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"
#include "platform/windowshell/runtime.h"

namespace quillomar::windowshell {

// A window of the shell as the transport sees it.
class Window {
 public:
  virtual ~Window() = default;
  // The shell's numeric identity of the window (never 0; 0 means "no window").
  virtual uint32_t ID() const = 0;
  virtual std::string Name() const = 0;
  // Runs one script statement in the window's top-level document. Thread-safe: callable from any thread; the host
  // moves the work to its UI thread itself. A window that is gone drops the statement.
  virtual void ExecJS(std::string statement) = 0;
};

// Where a page message came from, as the host establishes it.
struct MessageOrigin {
  // The origin ("scheme://host[:port]") of the document that posted the message, as the web engine reports it; empty
  // when the engine could not tell.
  std::string origin;
  // The origin the host serves the program's own page from (the same form).
  std::string pageOrigin;
  // The message came from the window's top-level document, not from a frame inside it. Inline-document frames
  // inherit the page's origin, so the origin alone does not tell them apart.
  bool mainFrame = false;
};

// True only for a message posted by the program's own page in the window's top-level document.
bool FromOwnTopLevelPage(const MessageOrigin& origin);

// The transport that carries page calls to the dispatcher and answers back into the window.
class Transport {
 public:
  virtual ~Transport() = default;
  // Keeps the context every call runs under and the processor that runs them. Called once, before the first message.
  virtual Status Start(const Context& ctx, MessageProcessor* processor) = 0;
  // Script the host adds to every page before its own code; empty when the page carries its client itself.
  virtual std::string JSClient() const = 0;
  // Waits for the calls in flight and refuses new ones.
  virtual Status Stop() = 0;
  // Takes one page message that is not one of the host's own reserved messages. Returns at once: the call runs on a
  // task of its own and answers (if at all) through window->ExecJS.
  virtual void HandleMessage(std::shared_ptr<Window> window, std::string message, MessageOrigin origin) = 0;
};

}  // namespace quillomar::windowshell
