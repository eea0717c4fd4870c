// SIGINT, SIGTERM and SIGHUP end the program through its own quit path instead of killing it mid-write. Their handler
// only writes the signal number into a pipe (the one thing a handler may safely do); one thread reads the pipe and
// acts. A handler, unlike a blocked mask, holds whatever thread the kernel picks: libraries start threads of their own
// with masks of their own.
#pragma once

#include <functional>

namespace quillomar::app {

// Installs the handlers. Call first thing in main; signals that arrive before a watcher exists wait in the pipe.
void InstallQuitSignalHandlers();

// Starts the thread that calls `onSignal` with each signal received (on that thread). The thread lives until the
// process ends. Call once.
void WatchQuitSignals(std::function<void(int signo)> onSignal);

}  // namespace quillomar::app
