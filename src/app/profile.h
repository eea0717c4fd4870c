// The optional CPU-profile endpoint, for diagnosing a running program: with QUILLOMAR_PPROF exactly "1" the program
// listens on a free loopback port, writes "127.0.0.1:<port>" (no line end) to "pprof.addr" (0600) in the local home
// ($QUILLOMAR_ZEL_HOME as it stands, else the per-user temporary root), and answers
//
//   GET /cpu?seconds=N   a CPU profile of N seconds (1 to 600; anything else means 30) in the profiler's own format;
//                        409 with the reason while another profile runs.
//
// The endpoint serves loopback only and runs for the life of the process.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/result.h"

namespace quillomar::app {

inline constexpr std::string_view kProfileEnv = "QUILLOMAR_PPROF";
inline constexpr std::string_view kProfileAddrFile = "pprof.addr";

// The profile length for the query value: 1 to 600 seconds as given, else (missing, not a number, 0, more) 30.
int ProfileSeconds(std::string_view value);

class ProfileServer {
 public:
  ~ProfileServer();
  ProfileServer(const ProfileServer&) = delete;
  ProfileServer& operator=(const ProfileServer&) = delete;

  // Listens on 127.0.0.1:0 and starts serving. Failure: the listen failure.
  static Result<std::unique_ptr<ProfileServer>> Listen();
  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  // Stops accepting and waits for the requests in flight (a running profile ends at once).
  void Stop();

 private:
  ProfileServer() = default;
  void AcceptLoop();
  void Serve(int conn);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
};

// The process start's profile hook: nothing unless `envValue` is exactly "1". A listen failure writes
// "profile hook: <error>" and a line end to standard error; failures to write the address file are ignored.
// `addrDir` empty means the per-user temporary root.
std::unique_ptr<ProfileServer> StartProfileHook(const char* envValue, const char* addrDir);

}  // namespace quillomar::app
