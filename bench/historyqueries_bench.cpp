// History pages and the Saves of one path over a Doveza index database of 100,000 projected commits, side by side with
// git on a history of the same shape: `git log -n 50` for a page, `git log -- <path>` for the Saves of a path (after
// `git commit-graph write --reachable --changed-paths`, so git uses its commit graph and changed-path filters).
//
// Every commit changes one file; one path in ten commits is the measured path. Ours is the query on an open
// Repository (its database handle as features use it); each git figure is one whole child process, spawn to exit, with
// git's start-up alone shown for reference. Figures are medians of several runs after one warm-up run.
//
// Usage: historyqueries_bench [commits]   (default 100000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/base/sha256.h"
#include "core/base/timefmt.h"

extern char** environ;

namespace quillomar::historyqueries_bench {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 21;
constexpr int kPage = 50;
constexpr int kTargetEvery = 10;
// Paths saved in every 10th commit (10,000 Saves in 100,000 commits), every 100th (1,000 Saves) and a typical path
// among the 1,009 others (about 90 Saves).
const char* const kTarget = "docs/target.txt";
const char* const kRare = "docs/rare.txt";
const char* const kTypical = "dir5/file5.txt";

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
  double median = 0;
  double min = 0;
};

Timing Measure(const std::function<void()>& op) {
  op();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    op();
    ms.push_back(MillisSince(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

struct Child {
  int exitCode = -1;
  std::string out;
};

// Runs git with `args`, its standard input from `stdinFile`, its standard error discarded; collects its output.
Child RunGit(const std::vector<std::string>& args, const std::string& stdinFile = "/dev/null") {
  Child result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> owned{"git"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  ::close(fds[0]);
  return result;
}

// The path commit i changes.
std::string PathOf(int i) {
  if (i % kTargetEvery == 0) return kTarget;
  if (i % 100 == 55) return kRare;
  return "dir" + std::to_string(i % 1009 % 31) + "/file" + std::to_string(i % 1009) + ".txt";
}

// One second apart from 2025-01-01T00:00:00Z, as database time text.
std::string TimeOf(int i) { return FormatDBTime(Time::FromUnix(1735689600 + i)); }

void PrintRow(const char* name, const Timing& ours, const Timing& git, double goal) {
  std::printf("%-44s %9.3f %9.3f %9.3f %9.3f %7.1f  %s\n", name, ours.median, ours.min, git.median, git.min, goal,
              ours.median <= goal ? "met" : "MISSED");
}

int Run(int commits) {
  const std::string dir = benchutil::MakeBenchDir("quillomar-historyqueries-bench");
  if (dir.empty()) return 1;
  const Context& ctx = Context::Background();
  auto opened = repository::OpenRepositoryWithMode(ctx, dir + "/doc", dir + "/home", "controlled");
  if (!opened) {
    std::fprintf(stderr, "open repository: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repository::Repository repo = std::move(*opened);

  // Our rows: one commit, its changed file's row and its change event per commit, as the projection writes them.
  auto start = Clock::now();
  std::vector<std::string> ids(static_cast<size_t>(commits));
  for (int i = 0; i < commits; ++i) ids[static_cast<size_t>(i)] = Sha256Hex("commit " + std::to_string(i));
  {
    auto tx = repo.db.BeginTx(ctx);
    if (!tx) return 1;
    std::map<std::string, std::string> lastVersion;
    for (int i = 0; i < commits; ++i) {
      const std::string& id = ids[static_cast<size_t>(i)];
      const std::string path = PathOf(i);
      const std::string time = TimeOf(i);
      auto ok = tx->ExecContext(ctx,
                                "INSERT INTO commits (id, parent_id, mode, kind, message, created_at, created_by, "
                                "file_count, restorable, event_type) VALUES (?, ?, 'controlled', 'user_commit', ?, ?, "
                                "'bench', 1000, 1, 'saved_version')",
                                id, i == 0 ? sqlitepool::Arg() : sqlitepool::Arg(ids[static_cast<size_t>(i - 1)]),
                                "save " + std::to_string(i), time);
      const std::string version = id + ":" + path;
      const std::string hash = Sha256Hex("content " + std::to_string(i));
      if (ok) {
        ok = tx->ExecContext(ctx,
                             "INSERT INTO file_versions (id, commit_id, path, normalized_path, file_type, size_bytes, "
                             "modified_at, content_hash, manifest_hash, is_binary, entry_type) "
                             "VALUES (?, ?, ?, ?, 'Text', 100, ?, ?, ?, 0, 'file')",
                             version, id, path, path, time, hash, hash);
      }
      const std::string oldVersion = lastVersion[path];
      if (ok) {
        ok = tx->ExecContext(ctx,
                             "INSERT INTO change_events (id, commit_id, path, change_type, old_file_version_id, "
                             "new_file_version_id, new_content_hash, size_delta) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                             "e" + std::to_string(i), id, path, oldVersion.empty() ? "added" : "modified",
                             oldVersion.empty() ? sqlitepool::Arg() : sqlitepool::Arg(oldVersion), version, hash);
      }
      if (!ok) {
        std::fprintf(stderr, "insert: %s\n", ok.error().Message().c_str());
        return 1;
      }
      lastVersion[path] = version;
    }
    if (!tx->Commit()) return 1;
  }
  (void)repo.db.ExecContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  (void)repo.db.ExecContext(ctx, "ANALYZE");
  std::printf("index database: %d commits with their rows in one transaction, %.0f ms\n", commits, MillisSince(start));

  // git: the same shape, one file changed per commit.
  const bool haveGit = benchutil::HaveTool("git");
  const std::string gitDir = dir + "/git";
  const std::string gitDirArg = "--git-dir=" + gitDir;
  if (haveGit) {
    start = Clock::now();
    const std::string stream = dir + "/stream";
    {
      std::ofstream out(stream, std::ios::binary);
      for (int i = 0; i < commits; ++i) {
        const std::string message = "save " + std::to_string(i) + "\n";
        const std::string content = "content " + std::to_string(i) + "\n";
        out << "commit refs/heads/main\nmark :" << i + 1 << "\ncommitter Bench <bench@example.com> "
            << 1735689600 + i << " +0000\ndata " << message.size() << "\n"
            << message;
        if (i > 0) out << "from :" << i << "\n";
        out << "M 100644 inline " << PathOf(i) << "\ndata " << content.size() << "\n" << content << "\n";
      }
      out << "done\n";
    }
    if (RunGit({"init", "-q", "--bare", gitDir}).exitCode != 0 ||
        RunGit({gitDirArg, "fast-import", "--quiet"}, stream).exitCode != 0 ||
        RunGit({gitDirArg, "commit-graph", "write", "--reachable", "--changed-paths"}).exitCode != 0) {
      std::fprintf(stderr, "git history could not be built\n");
      return 1;
    }
    std::printf("git history: fast-import and commit-graph write --changed-paths, %.0f ms\n", MillisSince(start));
  }

  // Ours.
  std::string deepCursor;
  {
    std::string cursor;
    for (int page = 0; page < commits / kPage / 2; ++page) {
      auto p = repository::ListHistoryPage(ctx, repo, cursor, kPage);
      if (!p || p->next.empty()) break;
      cursor = p->next;
    }
    deepCursor = cursor;
  }
  size_t firstRows = 0, deepRows = 0;
  const Timing firstPage =
      Measure([&] { firstRows = repository::ListHistoryPage(ctx, repo, "", kPage)->entries.size(); });
  const Timing deepPage =
      Measure([&] { deepRows = repository::ListHistoryPage(ctx, repo, deepCursor, kPage)->entries.size(); });
  const std::string format = "--format=%H%x09%P%x09%an%x09%aI%x09%s";
  Timing gitPage;
  if (haveGit) {
    const Timing gitStart = Measure([&] { (void)RunGit({gitDirArg, "rev-parse", "--verify", "-q", "main"}); });
    std::printf("git start-up alone (rev-parse --verify): median %.3f ms\n", gitStart.median);
    gitPage = Measure([&] { (void)RunGit({gitDirArg, "log", "-n", std::to_string(kPage), format, "main"}); });
  }
  std::printf("\n%-44s %9s %9s %9s %9s %7s\n", "operation (ms)", "ours med", "ours min", "git med", "git min", "goal");
  PrintRow("history page of 50, first (git log -n 50)", firstPage, gitPage, 2.0);
  PrintRow("history page of 50, mid-history cursor", deepPage, gitPage, 2.0);
  std::string counts;
  for (const char* path : {kTypical, kRare, kTarget}) {
    size_t all = 0;
    (void)repository::ListFileSaves(ctx, repo, path, commits).transform([&](const auto& v) { all = v.size(); });
    const Timing ours50 = Measure([&] { (void)repository::ListFileSaves(ctx, repo, path, kPage); });
    const Timing oursAll = Measure([&] { (void)repository::ListFileSaves(ctx, repo, path, commits); });
    Timing git50, gitAll;
    if (haveGit) {
      git50 = Measure(
          [&] { (void)RunGit({gitDirArg, "log", "-n", std::to_string(kPage), format, "main", "--", path}); });
      gitAll = Measure([&] { (void)RunGit({gitDirArg, "log", format, "main", "--", path}); });
    }
    const std::string label = std::to_string(all) + " Saves";
    PrintRow(("Saves of a path, 50 of " + label + " (-n 50 -- p)").c_str(), ours50, git50, 20.0);
    PrintRow(("Saves of a path, all " + label + " (log -- p)").c_str(), oursAll, gitAll, 20.0);
  }
  std::printf("\nrows: first page %zu, deep page %zu\n", firstRows, deepRows);
  (void)repo.Close();
  // QUILLOMAR_BENCH_KEEP keeps the databases for a look at their query plans.
  if (std::getenv("QUILLOMAR_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}

}  // namespace quillomar::historyqueries_bench

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 100000;
  return quillomar::historyqueries_bench::Run(commits > 0 ? commits : 100000);
}
