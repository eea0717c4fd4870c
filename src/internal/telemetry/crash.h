// The process's fatal-error output: where the trace of an unrecoverable failure goes when the process dies of one.
//
// Two kinds of failure are caught. An exception that nobody catches reaches the terminate handler, which writes
// "panic: " with the exception's text, a blank line and the stack, then aborts; the abort that follows adds no second
// record. A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) reaches a handler that runs on an alternate
// stack (so that a stack overflow can still be reported) and writes "fatal error: " with the signal's name, a blank
// line and the stack, then raises the signal again with its default action, so the process still dies of it.
//
// The output goes to the descriptor set with SwapCrashOutput (the log set's crash.log) and to standard error. The
// signal handler only calls async-signal-safe functions: write(2), sigaction(2), raise(3) and the stack walk,
// whose library is loaded when the handlers are installed so that it does not allocate inside a handler.
#pragma once

namespace quillomar::telemetry {

// Installs the terminate handler and the signal handlers once per process; later calls do nothing. The alternate
// signal stack is set up for the calling thread.
void InstallFatalHandlers();

// Makes fd (or -1 for none) the crash output and returns the descriptor it replaces. The caller owns both.
int SwapCrashOutput(int fd);

}  // namespace quillomar::telemetry
