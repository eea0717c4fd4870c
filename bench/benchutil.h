// Small helpers shared by the benchmark programs: running an outside tool as a comparison peer, and timing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quillomar::benchutil {

// Runs a program found on PATH with its standard output discarded and, when inputPath is given, that file as its
// standard input; true when it exits 0.
inline bool RunQuiet(const std::vector<std::string>& argv, const std::string& inputPath = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!inputPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a tool is on PATH.
inline bool HaveTool(const std::string& tool) { return RunQuiet({"sh", "-c", "command -v " + tool}); }

// A new private directory for a benchmark's data, under $QUILLOMAR_BENCH_DIR (default: the system temporary
// directory); empty when it cannot be made (the reason is printed).
inline std::string MakeBenchDir(const std::string& name) {
  const char* base = std::getenv("QUILLOMAR_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) + "/" + name +
                     "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return "";
  }
  return tmpl;
}

// Seconds taken by fn().
template <class Fn>
double Timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quillomar::benchutil
