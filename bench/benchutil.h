// Small helpers shared by the benchmark programs: running an outside tool as a comparison peer, and timing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The fastest run of each named measurement, for the comparison lines a benchmark program prints after its runs.
class BestTimes {
 public:
  // Reports one iteration's time to the benchmark and keeps it when it is the fastest of its name.
  void Record(benchmark::State& state, const std::string& name, double seconds) {
    state.SetIterationTime(seconds);
    auto it = best_.find(name);
    if (it == best_.end() || seconds < it->second) best_[name] = seconds;
  }
  bool Has(const std::string& name) const { return best_.count(name) != 0; }
  double Seconds(const std::string& name) const { return best_.at(name); }
  // Prints ours against a peer: as speed (peer time / our time) or as time (our time / peer time).
  void Ratio(const char* what, const std::string& ours, const std::string& peer, bool speed) const {
    if (!Has(ours) || !Has(peer)) return;
    const double o = Seconds(ours), q = Seconds(peer);
    std::printf("%-46s %.2fx  (%s %.3f s, %s %.3f s)\n", what, speed ? q / o : o / q, ours.c_str(), o, peer.c_str(), q);
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace quillomar::benchutil
