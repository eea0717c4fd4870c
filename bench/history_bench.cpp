// Ancestry tests and merge bases on a generated history of 100,000 commits, side by side with git on the same shape
// of history (`git merge-base --is-ancestor` and `git merge-base --all`, after `git commit-graph write --reachable`).
//
// The history is a main line on which, every 51 commits, a side branch of 10 commits forks off and is merged back 40
// main commits later (first parent: the main line). Three branches stay unmerged: "far" (1,000 commits) forks at
// about a quarter of the history, "mid" (300 commits) at about nine tenths, "near" (50 commits) 100 commits below the
// main tip. Commit identities are pseudo-random 64-digit hexadecimal strings, as real hashes would be, so that graph
// lookups get no help from key locality.
//
// Every commit has its `commit_graph` row (written through insertCommitGraphTx in one transaction, parents first, as
// a projection would, on a database file created like the repository's); the workspace opens that file read-only
// for each query, as the workspace does. Commit objects are served from memory: with every commit in the graph, a
// query reads only its tip(s) from the store and everything else from the graph, just as git reads the tips through
// its object database and the rest from its commit-graph file. Each of our figures is one whole call (opening the
// graph included); each git figure is one whole child process, spawn to exit (its start-up cost is shown on its own
// by `git rev-parse`). Figures are medians of several runs after one warm-up run; answers are checked against git.
// A run takes about half a minute. Run with
//   build/bench/history_bench [word...]
// where each word, if any are given, selects the operations whose names contain it (git's history is still built).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/benchutil.h"
#include "core/VersionControlLib/commitgraph/commitgraph_testing.h"
#include "core/VersionControlLib/commitgraph/graph.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/history/ancestry.h"
#include "core/VersionControlLib/history/mergebases.h"
#include "core/base/error.h"

extern char** environ;

namespace quillomar::history {
namespace history_bench {

constexpr int kCommits = 100000;
constexpr int kRuns = 7;        // timed runs per operation (after one warm-up run)
constexpr int kSlowRuns = 3;    // when one run takes longer than a second
constexpr double kAncestryGoalMs = 50;
constexpr double kMergeBaseGoalMs = 200;

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the generated history ----

struct Dag {
  std::vector<std::vector<int>> parents;  // by creation index; parents are created first
  std::vector<std::string> branch;        // the git branch each commit is made on
  std::vector<std::string> ids;           // our identities
  int mainTip = -1, farFork = -1, farTip = -1, midFork = -1, midTip = -1, nearFork = -1, nearTip = -1;

  int Add(std::vector<int> ps, const char* on) {
    parents.push_back(std::move(ps));
    branch.emplace_back(on);
    return static_cast<int>(parents.size()) - 1;
  }
  int Size() const { return static_cast<int>(parents.size()); }
  int Line(int from, int count, const char* on) {
    for (int i = 0; i < count; ++i) from = Add({from}, on);
    return from;
  }
  // One period of the main line: a side branch of 10, 40 main commits, the merge.
  void Cycle() {
    const int side = Line(mainTip, 10, "side");
    mainTip = Line(mainTip, 40, "main");
    mainTip = Add({mainTip, side}, "main");
  }
  // Main commit `steps` first parents below `from`.
  int FirstParentBelow(int from, int steps) const {
    for (int i = 0; i < steps; ++i) from = parents[from].front();
    return from;
  }
  // The side branch tip merged by the first merge at least `steps` first parents below `from`.
  int SideTipBelow(int from, int steps) const {
    from = FirstParentBelow(from, steps);
    while (parents[from].size() < 2) from = parents[from].front();
    return parents[from][1];
  }
};

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Dag Generate() {
  Dag d;
  d.parents.reserve(kCommits);
  d.mainTip = d.Add({}, "main");
  while (d.Size() < kCommits / 4) d.Cycle();
  d.farFork = d.mainTip;
  d.farTip = d.Line(d.farFork, 1000, "far");
  while (d.Size() < kCommits * 9 / 10) d.Cycle();
  d.midFork = d.mainTip;
  d.midTip = d.Line(d.midFork, 300, "mid");
  constexpr int kNearBranch = 50, kAboveNearFork = 100;
  while (d.Size() + 51 <= kCommits - kNearBranch - kAboveNearFork) d.Cycle();
  d.mainTip = d.Line(d.mainTip, kCommits - kNearBranch - kAboveNearFork - d.Size(), "main");
  d.nearFork = d.mainTip;
  d.nearTip = d.Line(d.nearFork, kNearBranch, "near");
  d.mainTip = d.Line(d.mainTip, kAboveNearFork, "main");

  uint64_t state = 20240917;
  static const char kHex[] = "0123456789abcdef";
  d.ids.reserve(d.parents.size());
  for (size_t i = 0; i < d.parents.size(); ++i) {
    std::string id;
    for (int part = 0; part < 4; ++part) {
      uint64_t v = SplitMix(state);
      for (int k = 0; k < 16; ++k, v >>= 4) id.push_back(kHex[v & 15]);
    }
    d.ids.push_back(std::move(id));
  }
  return d;
}

// ---- our side: an in-memory commit store and a workspace over the graph database ----

class benchWorkspace final : public commitgraph::SyncWorkspace {
 public:
  benchWorkspace(const std::unordered_map<std::string, commit::SharedCommit>& commits, std::string versionIndexDB)
      : commits_(commits) {
    layout_.VersionIndexDB = std::move(versionIndexDB);
  }
  const layout::StorageLayout& Layout() const override { return layout_; }
  Result<commit::SharedCommit> Commit(const Context&, const objects::ObjectId& objectId) const override {
    const std::string id = objectId.Hex();
    auto it = commits_.find(id);
    if (it == commits_.end()) return Fail(Errorf("object %s: %w", id, ErrNotExist()));
    return it->second;
  }
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context&, std::span<const objects::ObjectId>) const override {
    return Fail(Error("not used by the benchmark"));
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context&, const objects::ObjectId&) const override {
    return Fail(Error("not used by the benchmark"));
  }

 private:
  const std::unordered_map<std::string, commit::SharedCommit>& commits_;
  layout::StorageLayout layout_;
};

// ---- git's side ----

struct Child {
  int exitCode = -1;
  std::string out;
};

// Runs git with `args`, its standard input from `stdinFile` (or /dev/null), its standard error discarded.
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
  std::vector<char*> argv;
  std::string git = "git";
  argv.push_back(git.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  ::close(fds[0]);
  return result;
}

// Writes the fast-import stream of the history: every commit with an empty tree, a unique message and, for a merge,
// its second parent; marks are creation index + 1.
void WriteFastImport(const Dag& d, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < d.Size(); ++i) {
    const std::string message = "c" + std::to_string(i) + "\n";
    out << "commit refs/heads/" << d.branch[i] << "\nmark :" << i + 1 << "\ncommitter Bench <bench@example.com> "
        << 1700000000 + i << " +0000\ndata " << message.size() << "\n" << message;
    const auto& ps = d.parents[i];
    if (!ps.empty()) out << "from :" << ps[0] + 1 << "\n";
    for (size_t k = 1; k < ps.size(); ++k) out << "merge :" << ps[k] + 1 << "\n";
    out << "\n";
  }
  // The side branch ref last points at a merged commit; the unmerged branches keep their tips.
  out << "done\n";
}

std::vector<std::string> ReadMarks(const std::string& path, int count) {
  std::vector<std::string> shas(static_cast<size_t>(count));
  std::ifstream in(path);
  std::string mark, sha;
  while (in >> mark >> sha) {
    const int n = std::stoi(mark.substr(1));
    if (n >= 1 && n <= count) shas[static_cast<size_t>(n - 1)] = sha;
  }
  return shas;
}

// ---- timing ----

struct Timing {
  double median = 0;
  double min = 0;
  int runs = 0;
};

Timing Measure(const std::function<void()>& op) {
  const auto warm = Clock::now();
  op();
  const int runs = MillisSince(warm) > 1000 ? kSlowRuns : kRuns;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    op();
    ms.push_back(MillisSince(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), runs};
}

void PrintRow(const char* name, const Timing& ours, const Timing& git, double goal, bool agree) {
  std::printf("%-52s %10.3f %10.3f %10.3f %10.3f %8.0f  %-4s %s\n", name, ours.median, ours.min, git.median, git.min,
              goal, ours.median <= goal ? "yes" : "NO", agree ? "" : "  ANSWERS DIFFER");
}

// Whether an operation is selected by the words of the command line (all are when there are none).
bool Selected(const std::vector<std::string>& words, const char* name) {
  if (words.empty()) return true;
  for (const auto& w : words) {
    if (std::string_view(name).find(w) != std::string_view::npos) return true;
  }
  return false;
}

int Run(const std::string& dir, const std::vector<std::string>& words) {
  const Context ctx = Context::Background();
  std::printf("history_bench: %d commits\n", kCommits);

  auto start = Clock::now();
  const Dag d = Generate();
  int merges = 0;
  for (const auto& ps : d.parents) merges += ps.size() > 1;
  std::printf("generated: %d commits, %d merges, %.0f ms\n", d.Size(), merges, MillisSince(start));

  // Our store and graph.
  std::unordered_map<std::string, commit::SharedCommit> commits;
  commits.reserve(static_cast<size_t>(d.Size()));
  for (int i = 0; i < d.Size(); ++i) {
    commit::SharedCommit c;
    c.FormatVersion = 1;
    c.Domain = "files";
    c.Operation = "save";
    for (int p : d.parents[i]) c.Parents.push_back(d.ids[p]);
    commits.emplace(d.ids[i], std::move(c));
  }
  const std::string dbPath = dir + "/version-index.db";
  start = Clock::now();
  auto db = commitgraph::commitgraph_testing::OpenTestRepositoryDB(ctx, dbPath);
  if (!db) {
    std::fprintf(stderr, "open graph database: %s\n", db.error().Message().c_str());
    return 1;
  }
  {
    auto tx = db->BeginTx(ctx);
    if (!tx) {
      std::fprintf(stderr, "begin: %s\n", tx.error().Message().c_str());
      return 1;
    }
    for (int i = 0; i < d.Size(); ++i) {
      const auto& ps = commits.at(d.ids[i]).Parents;
      if (auto st = commitgraph::insertCommitGraphTx(ctx, *tx, d.ids[i], ps); !st) {
        std::fprintf(stderr, "insert graph row: %s\n", st.error().Message().c_str());
        return 1;
      }
    }
    if (auto st = tx->Commit(); !st) {
      std::fprintf(stderr, "commit: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // Steady state: the rows in the main file, as automatic checkpoints would leave them.
  (void)db->ExecContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::printf("commit_graph table: %d rows in one transaction, %.0f ms\n", d.Size(), MillisSince(start));
  benchWorkspace ws(commits, dbPath);

  // Git's history.
  const std::string gitDir = dir + "/git";
  const std::string stream = dir + "/history.fi";
  const std::string marks = dir + "/marks";
  start = Clock::now();
  WriteFastImport(d, stream);
  if (RunGit({"init", "-q", "--bare", gitDir}).exitCode != 0 ||
      RunGit({"--git-dir=" + gitDir, "fast-import", "--quiet", "--export-marks=" + marks}, stream).exitCode != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    return 1;
  }
  const auto sha = ReadMarks(marks, d.Size());
  std::printf("git history: fast-import %.0f ms\n", MillisSince(start));
  start = Clock::now();
  if (RunGit({"--git-dir=" + gitDir, "commit-graph", "write", "--reachable"}).exitCode != 0) {
    std::fprintf(stderr, "git commit-graph write failed\n");
    return 1;
  }
  std::printf("git commit-graph write --reachable: %.0f ms\n", MillisSince(start));
  const std::string gitDirArg = "--git-dir=" + gitDir;

  std::map<std::string, int> indexOf;
  for (int i = 0; i < d.Size(); ++i) indexOf[d.ids[i]] = i;

  // Process start-up of git alone, to read its figures against.
  const Timing startup = Measure([&] { (void)RunGit({gitDirArg, "rev-parse", "--verify", "-q", sha[d.mainTip]}); });
  std::printf("git start-up alone (rev-parse --verify): median %.3f ms\n\n", startup.median);

  // What one graph row costs the walks: a lookup through the reader the workspace opens.
  {
    auto opened = commitgraph::openCommitGraph(ctx, ws);
    if (opened.graph) {
      constexpr int kLookups = 20000;
      std::vector<objects::ObjectId> asked;
      asked.reserve(kLookups);
      for (int i = 0; i < kLookups; ++i) {
        asked.push_back(objects::ObjectIdOfCheckedText(d.ids[static_cast<size_t>(i) * 7919 % d.ids.size()]));
      }
      int found = 0;
      const auto lookups = Clock::now();
      for (const auto& id : asked) found += opened.graph->LookupCommit(ctx, id).has_value();
      std::printf("commit_graph lookup: %.2f us per row (%d of %d random rows found)\n\n",
                  MillisSince(lookups) * 1000 / kLookups, found, kLookups);
    }
    opened.release();
  }
  std::printf("%-52s %10s %10s %10s %10s %8s  %s\n", "operation (ms)", "ours med", "ours min", "git med", "git min",
              "goal", "met");

  struct AncestryCase {
    const char* name;
    int ancestor;
    int descendant;
  };
  const std::vector<AncestryCase> ancestry{
      {"ancestry: 1,000 main commits below the tip (true)", d.FirstParentBelow(d.mainTip, 1000), d.mainTip},
      {"ancestry: side commit at half the history (true)", d.SideTipBelow(d.mainTip, 30000),
       d.mainTip},
      {"ancestry: root commit (true)", 0, d.mainTip},
      {"ancestry: unmerged near branch tip (false)", d.nearTip, d.mainTip},
      {"ancestry: unmerged mid branch tip (false)", d.midTip, d.mainTip},
      {"ancestry: unmerged far branch tip (false)", d.farTip, d.mainTip},
  };
  for (const auto& c : ancestry) {
    if (!Selected(words, c.name)) continue;
    Result<bool> ours = false;
    const objects::ObjectId ancestor = objects::ObjectIdOfCheckedText(d.ids[c.ancestor]);
    const objects::ObjectId descendant = objects::ObjectIdOfCheckedText(d.ids[c.descendant]);
    const Timing t = Measure([&] { ours = IsAncestor(Context::Background(), ws, ancestor, descendant); });
    int gitExit = -1;
    const Timing g = Measure([&] {
      gitExit = RunGit({gitDirArg, "merge-base", "--is-ancestor", sha[c.ancestor], sha[c.descendant]}).exitCode;
    });
    if (!ours) std::printf("  %s: our call failed: %s\n", c.name, ours.error().Message().c_str());
    PrintRow(c.name, t, g, kAncestryGoalMs, ours && (*ours ? gitExit == 0 : gitExit == 1));
  }

  struct BaseCase {
    const char* name;
    int first;
    int second;
  };
  const std::vector<BaseCase> bases{
      {"merge base: near branch (fork 100 below the tip)", d.mainTip, d.nearTip},
      {"merge base: mid branch (fork ~10,000 below)", d.mainTip, d.midTip},
      {"merge base: far branch (fork ~75,000 below)", d.mainTip, d.farTip},
      {"merge base: side commit and the tip (an ancestor)", d.SideTipBelow(d.mainTip, 30000),
       d.mainTip},
  };
  for (const auto& c : bases) {
    if (!Selected(words, c.name)) continue;
    Result<std::vector<objects::ObjectId>> ours = std::vector<objects::ObjectId>{};
    const objects::ObjectId first = objects::ObjectIdOfCheckedText(d.ids[c.first]);
    const objects::ObjectId second = objects::ObjectIdOfCheckedText(d.ids[c.second]);
    const Timing t = Measure([&] { ours = MergeBases(ctx, ws, first, second); });
    Child git;
    const Timing g = Measure([&] { git = RunGit({gitDirArg, "merge-base", "--all", sha[c.first], sha[c.second]}); });
    bool agree = static_cast<bool>(ours);
    if (!ours) {
      std::printf("  %s: our call failed: %s\n", c.name, ours.error().Message().c_str());
    } else {
      std::vector<std::string> oursAsGit;
      for (const auto& id : *ours) oursAsGit.push_back(sha[indexOf.at(id.Hex())]);
      std::vector<std::string> gitBases;
      for (size_t pos = 0; pos < git.out.size();) {
        const size_t end = git.out.find('\n', pos);
        gitBases.push_back(git.out.substr(pos, end - pos));
        pos = end == std::string::npos ? git.out.size() : end + 1;
      }
      std::sort(oursAsGit.begin(), oursAsGit.end());
      std::sort(gitBases.begin(), gitBases.end());
      agree = oursAsGit == gitBases;
    }
    PrintRow(c.name, t, g, kMergeBaseGoalMs, agree);
  }

  // CommonAncestor adds only the single-base check to MergeBases; one case shows it costs the same.
  if (!Selected(words, "common ancestor: mid branch")) {
    (void)db->Close();
    return 0;
  }
  Result<std::optional<objects::ObjectId>> common = std::optional<objects::ObjectId>();
  const objects::ObjectId mainTip = objects::ObjectIdOfCheckedText(d.ids[d.mainTip]);
  const objects::ObjectId midTip = objects::ObjectIdOfCheckedText(d.ids[d.midTip]);
  const Timing t = Measure([&] { common = CommonAncestor(ctx, ws, mainTip, midTip); });
  std::printf("%-52s %10.3f %10.3f %10s %10s %8.0f  %-4s %s\n", "common ancestor: mid branch", t.median, t.min, "-",
              "-", kMergeBaseGoalMs, t.median <= kMergeBaseGoalMs ? "yes" : "NO",
              common && *common && (*common)->Hex() == d.ids[d.midFork] ? "" : "  WRONG ANSWER");

  (void)db->Close();
  return 0;
}

}  // namespace history_bench
}  // namespace quillomar::history

int main(int argc, char** argv) {
  const std::string tmpl = quillomar::benchutil::MakeBenchDir("history_bench");
  if (tmpl.empty()) return 1;
  const std::vector<std::string> words(argv + 1, argv + argc);
  const auto start = quillomar::history::history_bench::Clock::now();
  const int rc = quillomar::history::history_bench::Run(tmpl, words);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  std::printf("\ntotal run: %.1f s\n", quillomar::history::history_bench::MillisSince(start) / 1000);
  return rc;
}
