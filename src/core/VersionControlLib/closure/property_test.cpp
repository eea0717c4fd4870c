// The closure boundary never loses an object: on random histories, with random trusted sets and peers, the pruned
// walk plus the closure of the trusted ids covers the closure of the roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/closure/boundary.h"
#include "core/VersionControlLib/closure/closure_testing.h"

namespace quillomar::closure {
namespace property_test_detail {

using namespace closure_testing;

// Directory and file names come from small disjoint pools, so that the same names recur at different places (moves
// keep their name and are paired by it) and a file name never stands where a directory is needed.
const std::vector<std::string> kDirNames = {"a", "b", "lib", "src", "docs"};
const std::vector<std::string> kFileNames = {"f.txt", "g.md", "h.bin", "notes.txt"};

// One line of history: its files, its state records and its head commit.
struct branch {
  snapshot files;
  std::map<std::string, std::string> state;
  std::string head;
};

class historyGenerator {
 public:
  historyGenerator(const objectWriter& w, uint64_t seed) : w_(w), rng_(seed) {}

  // Commits of a random history, in the order they were made.
  std::vector<std::string> build(int steps) {
    branch first;
    for (int i = 0; i < 4; ++i) addFile(first.files);
    first.state = {{"k0", value()}, {"k1", value()}};
    first.head = commit(first, {});
    branches_.push_back(first);
    for (int step = 0; step < steps; ++step) {
      if (branches_.size() < 3 && chance(0.2)) {
        // A new line starts at the head of an existing one.
        branch copy = branches_[pick(branches_.size())];
        branches_.push_back(std::move(copy));
      }
      if (branches_.size() > 1 && chance(0.25)) {
        merge();
        continue;
      }
      branch& b = branches_[pick(branches_.size())];
      const int ops = 1 + static_cast<int>(pick(3));
      for (int i = 0; i < ops; ++i) change(b);
      b.head = commit(b, {b.head});
    }
    return commits_;
  }

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  // File content: chunked content shares pieces across files and versions.
  std::string content() {
    if (chance(0.3)) return "plain" + std::to_string(pick(1000));
    std::string out;
    const size_t pieces = 1 + pick(4);
    for (size_t i = 0; i < pieces; ++i) out += (i > 0 ? "|" : "") + std::string("p") + std::to_string(pick(12));
    return out;
  }
  std::string value() { return chance(0.5) ? "v" + std::to_string(pick(50)) : "v|" + std::to_string(pick(50)); }

  std::string dirPath(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += (i > 0 ? "/" : "") + kDirNames[pick(kDirNames.size())];
    return out;
  }

  static std::set<std::string> directoriesOf(const snapshot& s) {
    std::set<std::string> out = s.dirs;
    for (const auto& [path, text] : s.files) {
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        out.insert(path.substr(0, slash));
      }
    }
    return out;
  }

  void addFile(snapshot& s) {
    const std::string dir = dirPath(static_cast<int>(pick(4)));
    s.files[(dir.empty() ? "" : dir + "/") + kFileNames[pick(kFileNames.size())]] = content();
  }

  void change(branch& b) {
    snapshot& s = b.files;
    switch (pick(6)) {
      case 0:
      case 1:
        addFile(s);
        break;
      case 2:
        if (!s.files.empty()) std::next(s.files.begin(), static_cast<long>(pick(s.files.size())))->second = content();
        break;
      case 3:
        if (s.files.size() > 1) s.files.erase(std::next(s.files.begin(), static_cast<long>(pick(s.files.size()))));
        break;
      case 4:
        moveDirectory(s);
        break;
      default:
        b.state["k" + std::to_string(pick(5))] = value();
        break;
    }
  }

  // Moves a directory below another one, as a rule under the same name, and sometimes edits a file inside it.
  void moveDirectory(snapshot& s) {
    const std::set<std::string> dirs = directoriesOf(s);
    if (dirs.empty()) return;
    const std::string from = *std::next(dirs.begin(), static_cast<long>(pick(dirs.size())));
    std::vector<std::string> parents = {""};
    for (const std::string& d : dirs) {
      if (d != from && d.rfind(from + "/", 0) != 0) parents.push_back(d);
    }
    const std::string parent = parents[pick(parents.size())];
    const size_t slash = from.rfind('/');
    const std::string name = chance(0.8) ? from.substr(slash == std::string::npos ? 0 : slash + 1)
                                         : kDirNames[pick(kDirNames.size())];
    const std::string to = (parent.empty() ? "" : parent + "/") + name;
    if (to == from || dirs.contains(to) || s.files.contains(to)) return;
    snapshot moved;
    for (const auto& [path, text] : s.files) {
      if (path.rfind(from + "/", 0) == 0) {
        moved.files[to + path.substr(from.size())] = text;
      } else {
        moved.files[path] = text;
      }
    }
    for (const std::string& d : s.dirs) {
      moved.dirs.insert(d == from || d.rfind(from + "/", 0) == 0 ? to + d.substr(from.size()) : d);
    }
    if (chance(0.5)) {
      for (auto& [path, text] : moved.files) {
        if (path.rfind(to + "/", 0) == 0) {
          text = content();
          break;
        }
      }
    }
    s = std::move(moved);
  }

  // Merges the head of one line into another: the first side's files win, the second adds what the first lacks.
  void merge() {
    const size_t into = pick(branches_.size());
    size_t other = pick(branches_.size() - 1);
    if (other >= into) ++other;
    branch& a = branches_[into];
    const branch& b = branches_[other];
    if (a.head == b.head) return;
    for (const auto& [path, text] : b.files.files) a.files.files.emplace(path, text);
    for (const auto& [key, v] : b.state) a.state.emplace(key, v);
    a.head = commit(a, {a.head, b.head});
  }

  std::string commit(const branch& b, std::vector<std::string> parents) {
    const std::string tree = writeTree(w_, b.files);
    const std::string state = chance(0.8) ? writeState(w_, b.state) : "";
    commits_.push_back(writeCommit(w_, tree, std::move(parents), state, "c" + std::to_string(commits_.size())));
    return commits_.back();
  }

  const objectWriter& w_;
  std::mt19937_64 rng_;
  std::vector<branch> branches_;
  std::vector<std::string> commits_;
};

TEST(ClosureBoundaryProperty, PrunedWalkAndTrustedClosureCoverTheRoots) {
  memoryGraph f;
  const ObjectGraphReader& reader = f.graph();
  size_t prunedExtra = 0;    // objects walked although the receiving side holds them, with the boundary
  size_t unprunedExtra = 0;  // the same without peers
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    historyGenerator gen(f, seed);
    const std::vector<std::string> commits = gen.build(16);
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " trial " << trial);
      // Roots among the later commits; their peers and the trusted ids among the commits made before them.
      std::vector<std::string> roots;
      std::map<std::string, std::vector<std::string>> peers;
      std::vector<std::string> trusted;
      const size_t rootCount = 1 + gen.pick(3);
      for (size_t i = 0; i < rootCount; ++i) {
        const size_t at = commits.size() / 3 + gen.pick(commits.size() - commits.size() / 3);
        roots.push_back(commits[at]);
        auto& list = peers[commits[at]];
        const size_t peerCount = gen.pick(4);
        for (size_t j = 0; j < peerCount && at > 0; ++j) list.push_back(commits[gen.pick(at)]);
        if (at > 0 && gen.chance(0.3)) trusted.push_back(commits[gen.pick(at)]);
      }
      if (gen.chance(0.3)) {
        // A held subtree: the content root of an early commit.
        auto c = reader.Commit(Context::Background(), objects::IdOf(commits[gen.pick(commits.size() / 2 + 1)]));
        ASSERT_TRUE(c);
        trusted.push_back(c->TargetHash);
      }

      auto b = newBoundary(reader, trusted, peers);
      const walkResult w = syncWalk(reader, b.get(), roots);
      const std::vector<std::string> trustedIDs = trustedHex(*b);
      const objectSet held = closureOf(reader, trustedIDs);
      const objectSet all = closureOf(reader, roots);
      for (const std::string& id : all) {
        ASSERT_TRUE(w.reached.contains(id) || held.contains(id)) << "lost " << id;
      }
      for (const std::string& id : w.reached) EXPECT_TRUE(all.contains(id)) << "not below the roots: " << id;

      // The same walk with the same leaves but nothing to compare with.
      auto plain = newBoundary(reader, trustedIDs, {});
      const walkResult u = syncWalk(reader, plain.get(), roots);
      for (const std::string& id : w.reached) prunedExtra += held.contains(id) ? 1 : 0;
      for (const std::string& id : u.reached) unprunedExtra += held.contains(id) ? 1 : 0;
    }
  }
  // The boundary does prune: a boundary that kept everything would pass the coverage check above.
  EXPECT_LT(prunedExtra * 2, unprunedExtra);
}

}  // namespace property_test_detail
}  // namespace quillomar::closure
