// One running desktop instance per user and build, and the hand-over of a second start's arguments to it.
//
// Everything lives in one private directory: $XDG_RUNTIME_DIR/quillomar when the session has a runtime directory,
// else "single-instance" under the per-user temporary root. The directory must be a real directory (not a link)
// owned by this user with no access for anyone else; it is created 0700 when missing.
//
// Files of one single-instance name N in that directory:
//   N-startup.lock  the start-up lock: flock(LOCK_EX|LOCK_NB), taken by the first instance and held until it exits
//                   (the kernel drops it when the process dies, however it dies);
//   N-siw.sock      the listener (AF_UNIX stream socket) that receives hand-overs.
// A unix socket path holds at most 107 bytes and a terminating NUL (sun_path is 108 bytes); when the socket's path
// would be longer, the file is named by the first 16 hexadecimal digits of the SHA-256 of N instead.
//
// Hand-over frame, one per connection, all integers little-endian:
//   offset 0  uint32  tag, always 1542
//   offset 4  uint32  length L of the text, at most kMaxHandOverBytes
//   offset 8  L bytes the hand-over text: compact JSON {"args":[...],"workingDir":"...","additionalData":{...}}
//                     ("additionalData" left out when empty)
// The receiver answers one byte (1) once its handler has taken the hand-over. Both sides give up after 5 seconds.
// The receiver serves only peers of its own uid (SO_PEERCRED): another user must not inject desktop URLs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.h"

namespace quillomar::platform {

inline constexpr uint32_t kHandOverTag = 1542;
inline constexpr uint32_t kHandOverHeaderBytes = 8;
inline constexpr uint32_t kMaxHandOverBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};
// sun_path of struct sockaddr_un, NUL included.
inline constexpr size_t kUnixSocketPathBytes = 108;

// What one second start hands over.
struct HandOver {
  std::vector<std::string> args;
  std::string workingDir;
  std::map<std::string, std::string> additionalData;
};

// The compact JSON text of a hand-over; fails only when the text cannot be encoded.
Result<std::string> EncodeHandOverText(const HandOver& handOver);
// Reads a hand-over text strictly: an object with "args" (list of texts), "workingDir" (text) and optionally
// "additionalData" (object of texts); other keys are refused.
Result<HandOver> DecodeHandOverText(std::string_view text);
// The frame around a text: tag, length, text.
std::string EncodeHandOverFrame(std::string_view text);
// Reads one whole frame (exactly header and text, nothing after) and decodes its text.
Result<HandOver> DecodeHandOverFrame(std::string_view frame);

struct SingleInstancePaths {
  std::string directory;
  std::string lockPath;
  std::string socketPath;
};

// The private directory (created and checked) and the two paths of the single-instance name.
Result<SingleInstancePaths> SingleInstancePathsFor(std::string_view name);
// The checked private directory alone.
Result<std::string> SingleInstanceDirectory();

// The start-up lock, held while the object lives (normally for the life of the process).
class StartupLock {
 public:
  StartupLock() = default;
  StartupLock(StartupLock&& other) noexcept;
  StartupLock& operator=(StartupLock&& other) noexcept;
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;
  ~StartupLock();
  bool Held() const { return fd_ >= 0; }

  // Takes the lock without waiting. A lock held by another process fails with an already-exists error
  // (IsAlreadyExists), any other failure with its system cause.
  static Result<StartupLock> Acquire(std::string_view lockPath);

 private:
  explicit StartupLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The outcome of one attempt to hand over.
enum class SendOutcome {
  kDelivered,   // connected to our user's listener and sent the frame (an unanswered frame counts as delivered)
  kNoListener,  // nothing listens at the path (missing, or a socket left by a process that died)
};

// Connects to the listener at socketPath and sends the frame of `text`, then waits for the answer byte; sending and
// waiting are each bounded by `timeout`. A listener of another uid fails.
Result<SendOutcome> SendHandOver(std::string_view socketPath, std::string_view text,
                                 std::chrono::milliseconds timeout = kHandOverTimeout);

// Receives hand-overs on a thread of its own and gives each to the handler, which must return quickly (it runs on
// the listener's thread and the sender waits for it).
class HandOverListener {
 public:
  using Handler = std::function<void(HandOver)>;
  ~HandOverListener();
  HandOverListener(const HandOverListener&) = delete;
  HandOverListener& operator=(const HandOverListener&) = delete;

  // Binds the socket and starts accepting. An existing file at the path is removed only when `ownsStartupLock`:
  // a socket left behind by a killed instance is then stale for certain, while without the lock it may belong to a
  // live instance. Fails with the bind failure ("listen <path>: <cause>").
  static Result<std::unique_ptr<HandOverListener>> Start(std::string_view socketPath, bool ownsStartupLock,
                                                         Handler handler);

  // Stops accepting, joins the thread and removes the socket file. Safe to call twice.
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  HandOverListener() = default;
  void Run();
  void Serve(int conn);

  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quillomar::platform
