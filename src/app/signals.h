// SIGINT, SIGTERM and SIGHUP end the program through its own quit path instead of killing it mid-write: they are
// blocked in every thread from the start and taken by one thread that waits for them.
#pragma once

#include <functional>

namespace quillomar::app {

// Blocks the three signals in the calling thread; threads started afterwards inherit the mask. Call first thing in
// main, before any thread exists.
void BlockQuitSignals();

// Starts the thread that waits for the blocked signals and calls `onSignal` with each one (on that thread). The
// thread lives until the process ends.
void WatchQuitSignals(std::function<void(int signo)> onSignal);

}  // namespace quillomar::app
