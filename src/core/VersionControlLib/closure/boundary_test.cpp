#include "core/VersionControlLib/closure/boundary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/VersionControlLib/closure/closure_testing.h"
#include "core/base/context.h"

namespace quillomar::closure {
namespace boundary_test_detail {

using namespace closure_testing;

// Forwards to another reader, records what was asked, and fails the calls a test names.
class recordingReader final : public ObjectGraphReader {
 public:
  explicit recordingReader(const ObjectGraphReader& inner) : inner_(inner) {}

  Result<commit::SharedCommit> Commit(const Context& ctx, const objects::ObjectId& id) const override {
    ++commitCalls[id.Hex()];
    if (failCommit.contains(id.Hex())) return Fail(boom);
    return inner_.Commit(ctx, id);
  }
  Result<std::map<objects::ObjectId, std::vector<NamedReference>>> NamedReferences(
      const Context& ctx, std::span<const objects::ObjectId> ids) const override {
    namedCalls.push_back(objects::ObjectIdsHex(ids));
    if (failNamed) return Fail(boom);
    return inner_.NamedReferences(ctx, ids);
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override {
    ++referenceCalls[id.Hex()];
    if (failReferences.contains(id.Hex())) return Fail(boom);
    return inner_.ObjectReferences(ctx, id);
  }

  int calls() const {
    int n = static_cast<int>(namedCalls.size());
    for (const auto& [id, c] : commitCalls) n += c;
    for (const auto& [id, c] : referenceCalls) n += c;
    return n;
  }
  void reset() const {
    commitCalls.clear();
    referenceCalls.clear();
    namedCalls.clear();
  }
  // Whether one NamedReferences call compared the two trees.
  bool compared(const std::string& a, const std::string& b) const {
    for (const auto& ids : namedCalls) {
      if (std::find(ids.begin(), ids.end(), a) != ids.end() && std::find(ids.begin(), ids.end(), b) != ids.end()) {
        return true;
      }
    }
    return false;
  }

  Error boom{"boom"};
  std::set<std::string> failCommit;
  std::set<std::string> failReferences;
  bool failNamed = false;
  mutable std::map<std::string, int> commitCalls;
  mutable std::map<std::string, int> referenceCalls;
  mutable std::vector<std::vector<std::string>> namedCalls;

 private:
  const ObjectGraphReader& inner_;
};

std::vector<std::string> refsOf(const ObjectGraphReader& r, const std::string& id) {
  auto refs = TextReferences(r, id);
  EXPECT_TRUE(refs) << refs.error().Message();
  return refs.value_or(std::vector<std::string>());
}

objectSet setOf(std::initializer_list<std::string> ids) { return objectSet(ids); }

// Every object reachable from the roots was reached by the walk or is held through a trusted id.
void expectCovered(const ObjectGraphReader& reader, const ClosureBoundary& b, const std::vector<std::string>& roots,
                   const objectSet& reached) {
  const std::vector<std::string> trusted = trustedHex(b);
  const objectSet held = closureOf(reader, trusted);
  for (const std::string& id : closureOf(reader, roots)) {
    EXPECT_TRUE(reached.contains(id) || held.contains(id)) << "lost " << id;
  }
}

// A Doveza with nested directories, chunked and plain files and a small state index: the peer commit P, and X on
// top of it with one changed chunk of one file (and one changed state record).
struct oneChange {
  folder f;
  snapshot before;
  std::string p, x, t0, t1, s0, s1;

  oneChange() {
    before.files = {{"a/b/c/f.txt", "one|two|three"},
                    {"a/b/g.txt", "g1|g2"},
                    {"a/h.txt", "plain"},
                    {"docs/readme.md", "r1|r2"},
                    {"docs/sub/z.md", "zz"},
                    {"top.txt", "t|u"}};
    before.dirs = {"empty"};
    snapshot after = before;
    after.files["a/b/c/f.txt"] = "one|TWO|three";
    t0 = writeTree(f, before);
    t1 = writeTree(f, after);
    s0 = writeState(f, {{"a", "1"}, {"b", "2|x"}, {"c", "3"}});
    s1 = writeState(f, {{"a", "1b"}, {"b", "2|x"}, {"c", "3"}});
    p = writeCommit(f, t0, {}, s0);
    x = writeCommit(f, t1, {p}, s1);
  }

  // The walk from X: what the receiving side lacks (the commit, the path to the changed file, the file's new manifest
  // and chunk, the changed state record with its leaf and root) and the parent, reached as a trusted leaf.
  objectSet expectedWalk() const {
    const auto& ws = f.ws;
    objectSet out = {x, p, t1, idAt(ws, t1, "a"), idAt(ws, t1, "a/b"), idAt(ws, t1, "a/b/c"),
                     idAt(ws, t1, "a/b/c/f.txt"), objects::objectDigest("blob", "TWO"), s1};
    // The state root's first leaf holds key "a"; its record is the changed one.
    const std::string leafA = refsOf(ws, s1).front();
    out.insert(leafA);
    out.insert(refsOf(ws, leafA).front());
    return out;
  }
};

TEST(ClosureBoundary, WithoutPeersEverythingIsWalked) {
  oneChange h;
  const std::string sameFiles = writeCommit(h.f, h.t0, {}, "", "the same files again");
  struct row {
    std::string name;
    bool absent;
    std::map<std::string, std::vector<std::string>> peers;
  };
  const std::vector<row> rows = {
      {"absent boundary", true, {}},
      {"no peers listed", false, {}},
      {"commit without peers", false, {{h.x, {}}}},
      {"only empty peer ids", false, {{h.x, {"", ""}}}},
  };
  const objectSet all = closureOf(h.f.ws, {h.x});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = newBoundary(h.f.ws, std::vector<std::string>{""}, r.peers);
    EXPECT_TRUE(b->Trusted().empty());
    const walkResult w = syncWalk(h.f.ws, r.absent ? nullptr : b.get(), {h.x});
    EXPECT_EQ(w.reached, all);
  }
  // A peer that is not the parent but holds the same files: the parent is walked as a commit compared with that
  // peer, and everything the receiving side lacks is still reached.
  auto b = newBoundary(h.f.ws, {}, {{h.x, {sameFiles}}});
  const walkResult w = syncWalk(h.f.ws, b.get(), {h.x});
  for (const std::string& id : h.expectedWalk()) EXPECT_TRUE(w.reached.contains(id)) << id;
  expectCovered(h.f.ws, *b, {h.x}, w.reached);
}

TEST(ClosureBoundary, CommitReferencesAgainstPeers) {
  folder f;
  const std::string tree = writeTree(f, snapshot{{{"a.txt", "x|y"}}, {}});
  const std::string p = writeCommit(f, tree, {});
  const std::string x = writeCommit(f, tree, {p}, "", "same files, another message");
  const std::string q = writeCommit(f, writeTree(f, snapshot{{{"b.txt", "other"}}, {}}), {});
  struct row {
    std::string name;
    std::vector<std::string> trusted;
    std::vector<std::string> peers;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      // The content root equals the peer's, so the peer holds it; the parent is the peer itself, trusted.
      {"equal content root dropped", {}, {p}, {p}},
      {"trusted reference stays though the peer holds it", {tree}, {p}, {p, tree}},
      {"no peer", {}, {}, {p, tree}},
      {"peer that shares nothing", {}, {q}, {p, tree}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = newBoundary(f.ws, r.trusted, {{x, r.peers}});
    auto kept = childrenOf(*b, x, refsOf(f.ws, x));
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, r.want);
  }
}

TEST(ClosureBoundary, OneChangedFileKeepsOnlyThePathToIt) {
  oneChange h;
  auto b = newBoundary(h.f.ws, {}, {{h.x, {h.p}}});
  EXPECT_TRUE(b->IsTrusted(objects::IdOf(h.p)));
  const walkResult w = syncWalk(h.f.ws, b.get(), {h.x});
  EXPECT_EQ(w.reached, h.expectedWalk());
  expectCovered(h.f.ws, *b, {h.x}, w.reached);

  // A second call for an object prunes only through what tree comparison saw on the peer side: the unchanged
  // sibling file of the changed directory is known from the comparison, the unchanged chunks of the changed file
  // only from the peer group that the first call used up.
  const std::string b1 = idAt(h.f.ws, h.t1, "a/b");
  const std::string manifest = idAt(h.f.ws, h.t1, "a/b/c/f.txt");
  auto again = childrenOf(*b, b1, refsOf(h.f.ws, b1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{idAt(h.f.ws, h.t1, "a/b/c")});
  again = childrenOf(*b, manifest, refsOf(h.f.ws, manifest));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, refsOf(h.f.ws, manifest));
}

TEST(ClosureBoundary, WalksWithAPersistentJournal) {
  oneChange h;
  auto b = newBoundary(h.f.ws, {}, {{h.x, {h.p}}});
  const Context ctx = Context::Background();
  auto journal = commitgraph::OpenObjectTraversal(ctx, h.f.ws, "upload/team/batch-1", std::vector<std::string>{h.x});
  ASSERT_TRUE(journal) << journal.error().Message();
  for (;;) {
    auto progress =
        journal->Step(ctx, 256, [&](const objects::ObjectId& oid) -> Result<std::vector<objects::ObjectId>> {
          if (b->IsTrusted(oid)) return std::vector<objects::ObjectId>();
          auto refs = h.f.ws.ObjectReferences(ctx, oid);
          if (!refs) return Fail(refs.error());
          return Children(ctx, b.get(), oid, *refs);
        });
    ASSERT_TRUE(progress) << progress.error().Message();
    if (progress->Done) break;
  }
  objectSet walked;
  ASSERT_TRUE(journal->VisitProcessed(ctx, 64, [&](const std::vector<objects::ObjectId>& ids) {
    for (const objects::ObjectId& id : ids) walked.insert(id.Hex());
    return Ok();
  }));
  EXPECT_EQ(walked, h.expectedWalk());
  ASSERT_TRUE(journal->Finish(ctx));
}

// Moves of a directory lib (with one file changed inside it) to another place. Only the directories on the way to
// the changed file are walked, and the file's new manifest and chunk: comparison meets the moved directory's old
// content when it pairs it with the one that disappeared under the same name, and the level-by-level peer groups
// meet it when the name changed.
TEST(ClosureBoundary, MovedDirectoryIsComparedWithTheOneThatDisappeared) {
  struct row {
    std::string name;
    std::string source;
    std::string destination;
    bool alsoDropOldLib;  // another directory named lib disappears too
    bool pairedWithSource;
    bool pairedWithOldLib;
    std::vector<std::string> walkedDirs;  // besides the root and the moved directory with its changed subdirectory
  };
  const std::vector<row> rows = {
      {"moved deeper under the same name", "src/lib", "other/nested/lib", false, true, false,
       {"src", "other", "other/nested"}},
      {"moved up under the same name", "src/inner/lib", "other/lib", false, true, false,
       {"src", "src/inner", "other"}},
      {"renamed as it moved", "src/lib", "other/nested/library", false, false, false,
       {"src", "other", "other/nested"}},
      {"two directories of that name disappeared", "src/lib", "other/nested/lib", true, true, true,
       {"src", "other", "other/nested", "old"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    folder f;
    snapshot before;
    before.files = {{"x/f.txt", "1|2|3"},      {"x/y/deep.txt", "d|e"},        {"g.txt", "g|h"},
                    {"src/main.txt", "m|n"},   {"src/inner/i.txt", "i|j"},     {"other/nested/n.txt", "n1|n2"},
                    {"old/lib/legacy.txt", "l|m"}, {"old/keep.txt", "k|k"}};
    snapshot after;
    for (auto& [path, text] : before.files) {
      if (path.rfind("x/", 0) == 0 || path == "g.txt") {
        after.files[r.destination + "/" + path] = path == "x/f.txt" ? "1|TWO|3" : text;
      } else if (!(r.alsoDropOldLib && path.rfind("old/lib/", 0) == 0)) {
        after.files[path] = text;
      }
    }
    // The moved directory's files start out under the source.
    std::map<std::string, std::string> placed;
    for (const auto& [path, text] : before.files) {
      const bool moving = path.rfind("x/", 0) == 0 || path == "g.txt";
      placed[moving ? r.source + "/" + path : path] = text;
    }
    before.files = std::move(placed);
    const std::string t0 = writeTree(f, before);
    const std::string t1 = writeTree(f, after);
    const std::string p = writeCommit(f, t0, {});
    const std::string x = writeCommit(f, t1, {p});
    recordingReader reader(f.ws);
    auto b = newBoundary(reader, {}, {{x, {p}}});
    const walkResult w = syncWalk(reader, b.get(), {x});
    expectCovered(f.ws, *b, {x}, w.reached);

    const std::string moved = idAt(f.ws, t1, r.destination);
    EXPECT_EQ(reader.compared(idAt(f.ws, t0, r.source), moved), r.pairedWithSource);
    EXPECT_EQ(reader.compared(idAt(f.ws, t0, "old/lib"), moved), r.pairedWithOldLib);
    objectSet want = {x, p, t1, moved, idAt(f.ws, t1, r.destination + "/x"),
                      idAt(f.ws, t1, r.destination + "/x/f.txt"), objects::objectDigest("blob", "TWO")};
    for (const std::string& dir : r.walkedDirs) want.insert(idAt(f.ws, t1, dir));
    EXPECT_EQ(w.reached, want);
  }
}

// Below a content root, a new object that the peer side holds one level deeper is held: it is not expanded. Here
// lib moves up out of a in X1 and a goes in X2; the walk from X2 compares X1 with X2's peer without comparing trees.
TEST(ClosureBoundary, ObjectHeldOneLevelDeeperIsNotExpanded) {
  folder f;
  const snapshot atPeer{{{"a/lib/f.txt", "1|2"}, {"a/k.txt", "k|1"}, {"top.txt", "t|1"}}, {}};
  const snapshot movedUp{{{"lib/f.txt", "1|2"}, {"a/k.txt", "k|1"}, {"top.txt", "t|1"}}, {}};
  const snapshot withoutA{{{"lib/f.txt", "1|2"}, {"top.txt", "t|1"}}, {}};
  const std::string t0 = writeTree(f, atPeer);
  const std::string t1 = writeTree(f, movedUp);
  const std::string t2 = writeTree(f, withoutA);
  const std::string p = writeCommit(f, t0, {});
  const std::string x1 = writeCommit(f, t1, {p});
  const std::string x2 = writeCommit(f, t2, {x1});
  auto b = newBoundary(f.ws, {}, {{x2, {p}}});
  const walkResult w = syncWalk(f.ws, b.get(), {x2});
  expectCovered(f.ws, *b, {x2}, w.reached);
  const std::string lib = idAt(f.ws, t1, "lib");
  EXPECT_EQ(lib, idAt(f.ws, t0, "a/lib"));
  EXPECT_EQ(w.reached, setOf({x2, x1, p, t2, t1, idAt(f.ws, t1, "a"), lib}));
}

// Tree comparison examines at most 100000 references over the whole boundary. Each tree lists `refs` references:
// files whose metadata names up to 32 objects (the same ones in every tree), and one directory of the tree's own.
// The comparison of a pair counts both trees' lists.
TEST(ClosureBoundary, ComparisonCapEndsComparisonButNotTheWalk) {
  struct row {
    std::string name;
    int refs;
    bool secondTip;      // a second new commit with its own peer is compared after the first
    bool firstPeerSeen;  // the first peer's own directory was met by comparison
    bool secondPeerSeen;
  };
  const std::vector<row> rows = {
      {"exactly at the cap", 50000, false, true, false},
      {"just above the cap", 50001, false, false, false},
      {"second comparison within the cap", 10000, true, true, true},
      {"second comparison past the cap", 26000, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    folder f;
    std::vector<std::string> shared;
    for (int i = 0; i < 32; ++i) shared.push_back(f.put("blob", "metadata object " + std::to_string(i)));
    std::sort(shared.begin(), shared.end());
    auto tree = [&](const std::string& own, const std::string& text) {
      const std::string sub = writeTree(f, snapshot{{{"f.txt", text}}, {}});
      std::vector<filetree::directoryTreeEntry> entries;
      entries.push_back({own, "dir", sub, "", "", 0, {}, ""});
      for (int left = r.refs - 1, i = 0; left > 0; ++i) {
        const int n = std::min(left, 32);
        left -= n;
        filetree::FileMetadata m{"test", "{}", std::vector<std::string>(shared.begin(), shared.begin() + n)};
        entries.push_back({"f" + std::to_string(i), "file", "", objects::objectDigest("blob", own), "", 1, m, ""});
      }
      auto payload = filetree::encodeDirectoryTree(std::move(entries), true);
      EXPECT_TRUE(payload) << payload.error().Message();
      return std::pair(f.put("tree", payload.value_or("")), sub);
    };
    const auto [peerTree1, peerDir1] = tree("peer1", "p|1");
    const auto [newTree1, newDir1] = tree("new1", "n|1");
    const std::string p1 = writeCommit(f, peerTree1, {});
    const std::string x1 = writeCommit(f, newTree1, {p1});
    std::map<std::string, std::vector<std::string>> peers = {{x1, {p1}}};
    std::vector<std::string> roots = {x1};
    std::string peerDir2;
    if (r.secondTip) {
      const auto [peerTree2, dir2] = tree("peer2", "p|2");
      const auto [newTree2, newDir2] = tree("new2", "n|2");
      peerDir2 = dir2;
      const std::string p2 = writeCommit(f, peerTree2, {});
      const std::string x2 = writeCommit(f, newTree2, {p2});
      peers[x2] = {p2};
      roots.push_back(x2);
    }
    auto b = newBoundary(f.ws, {}, peers);
    const walkResult w = syncWalk(f.ws, b.get(), roots);
    expectCovered(f.ws, *b, roots, w.reached);
    EXPECT_TRUE(w.reached.contains(newDir1));
    EXPECT_FALSE(w.reached.contains(shared.front()));

    // A repeated call prunes only through what comparison met on the peer side.
    auto probe = childrenOf(*b, std::string(64, 'f'), std::vector<std::string>{peerDir1});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->empty(), r.firstPeerSeen);
    if (r.secondTip) {
      probe = childrenOf(*b, std::string(64, 'f'), std::vector<std::string>{peerDir2});
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->empty(), r.secondPeerSeen);
    }
  }
}

TEST(ClosureBoundary, EmptyReferencesConsumeTheBookkeeping) {
  oneChange h;
  recordingReader reader(h.f.ws);
  auto b = newBoundary(reader, {}, {{h.x, {h.p}}});
  auto kept = childrenOf(*b, h.x, {});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(reader.calls(), 0);
  // The commit is no longer compared with its peer: nothing is read and nothing but trusted ids could be dropped.
  const std::vector<std::string> refs = refsOf(h.f.ws, h.x);
  kept = childrenOf(*b, h.x, refs);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, refs);
  EXPECT_EQ(reader.calls(), 0);
}

TEST(ClosureBoundary, FailuresNameTheUnreadableObject) {
  oneChange h;
  struct row {
    std::string name;
    std::string failCommit;
    std::string failReferences;
    bool failNamed;
    std::string expandFirst;  // an object expanded successfully before the failing one
    std::string failing;      // the object whose expansion fails
    std::string want;
  };
  const std::vector<row> rows = {
      {"peer references", "", h.p, false, "", h.x, "trusted object " + h.p + " is unavailable: boom"},
      {"peer commit", h.p, "", false, "", h.x, "trusted commit " + h.p + " is unavailable: boom"},
      {"the expanded commit", h.x, "", false, "", h.x, "boom"},
      {"tree comparison", "", "", true, "", h.x, "compare directory trees: boom"},
      {"peer root of a group", "", h.t0, false, h.x, h.t1, "trusted object " + h.t0 + " is unavailable: boom"},
      {"peer state root", "", h.s0, false, h.x, h.s1, "trusted object " + h.s0 + " is unavailable: boom"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recordingReader reader(h.f.ws);
    auto b = newBoundary(reader, {}, {{h.x, {h.p}}});
    if (!r.expandFirst.empty()) {
      ASSERT_TRUE(childrenOf(*b, r.expandFirst, refsOf(h.f.ws, r.expandFirst)));
    }
    if (!r.failCommit.empty()) reader.failCommit.insert(r.failCommit);
    if (!r.failReferences.empty()) reader.failReferences.insert(r.failReferences);
    reader.failNamed = r.failNamed;
    const std::vector<std::string> refs = refsOf(h.f.ws, r.failing);
    auto kept = childrenOf(*b, r.failing, refs);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), r.want);
    EXPECT_TRUE(Is(kept.error(), reader.boom));

    // The bookkeeping went with the failure: a retry reads nothing and prunes only through comparison.
    reader.reset();
    kept = childrenOf(*b, r.failing, refs);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(reader.calls(), 0);
  }
}

// Every stored id is lower case. A content root a commit spells in upper case is listed among its references as the
// id it spells, but compared as the text it is: a tip or peer root spelled so cannot be compared and fails the
// comparison (as a peer's state root spelled so fails the state root it is the peer of), and a root spelled so below
// a tip gets no peers and is walked in full.
TEST(ClosureBoundary, UpperCaseRootsInCommits) {
  auto upper = [](std::string id) {
    for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return id;
  };
  folder f;
  const std::string t0 = writeTree(f, snapshot{{{"a/x.txt", "x|1"}, {"b.txt", "b|1"}}, {}});
  const std::string t1 = writeTree(f, snapshot{{{"a/x.txt", "x|2"}, {"b.txt", "b|1"}}, {}});
  const std::string t2 = writeTree(f, snapshot{{{"a/x.txt", "x|3"}, {"b.txt", "b|1"}}, {}});
  const std::string p = writeCommit(f, t0, {});
  const std::string pUpper = writeCommit(f, upper(t0), {});
  struct row {
    std::string name;
    std::string tipRoot;
    std::string peer;
    std::string want;
  };
  const std::vector<row> rows = {
      {"tip root", upper(t1), p, "compare directory trees: object hash mismatch: " + upper(t1)},
      {"peer root", t1, pUpper, "compare directory trees: object hash mismatch: " + upper(t0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string x = writeCommit(f, r.tipRoot, {r.peer});
    auto b = newBoundary(f.ws, {}, {{x, {r.peer}}});
    auto kept = childrenOf(*b, x, refsOf(f.ws, x));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), r.want);
  }

  // A peer's state root spelled in upper case cannot be read as the peer of the new state root.
  {
    const std::string s0 = writeState(f, {{"a", "1"}});
    const std::string s1 = writeState(f, {{"a", "2"}});
    const std::string peer = writeCommit(f, t0, {}, upper(s0));
    const std::string tip = writeCommit(f, t1, {peer}, s1);
    auto b = newBoundary(f.ws, {}, {{tip, {peer}}});
    ASSERT_TRUE(childrenOf(*b, tip, refsOf(f.ws, tip)));
    auto kept = childrenOf(*b, s1, refsOf(f.ws, s1));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(),
              "trusted object " + upper(s0) + " is unavailable: object hash mismatch: " + upper(s0));
  }

  // Below the tip: Y's root, spelled in upper case, is not paired with the peer's root, so nothing below it is pruned
  // by a peer group; the unchanged file is still known from the tip's own comparison.
  const std::string y = writeCommit(f, upper(t1), {p});
  const std::string x = writeCommit(f, t2, {y});
  auto b = newBoundary(f.ws, {}, {{x, {p}}});
  const walkResult w = syncWalk(f.ws, b.get(), {x});
  expectCovered(f.ws, *b, {x}, w.reached);
  const objectSet want = {x, y, p, t2, t1, idAt(f.ws, t2, "a"), idAt(f.ws, t1, "a"), idAt(f.ws, t2, "a/x.txt"),
                          idAt(f.ws, t1, "a/x.txt"), objects::objectDigest("blob", "3"),
                          objects::objectDigest("blob", "2"), objects::objectDigest("blob", "x")};
  EXPECT_EQ(w.reached, want);
}

TEST(ClosureBoundary, PeerListsAreCappedAndPeerReadsCached) {
  folder f;
  const std::string t0 = writeTree(f, snapshot{{{"a/x.txt", "x|1"}, {"b.txt", "b|1"}}, {}});
  std::vector<std::string> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(writeCommit(f, t0, {}, "", "peer " + std::to_string(i)));
  std::vector<std::string> listed = peers;
  listed.push_back("");
  listed.push_back(peers[3]);
  const std::string t1 = writeTree(f, snapshot{{{"a/x.txt", "x|2"}, {"b.txt", "b|1"}}, {}});
  const std::string t2 = writeTree(f, snapshot{{{"a/x.txt", "x|3"}, {"b.txt", "b|1"}}, {}});
  const std::string x1 = writeCommit(f, t1, {peers[0]});
  const std::string x2 = writeCommit(f, t2, {peers[0]});
  recordingReader reader(f.ws);
  auto b = newBoundary(reader, {}, {{x1, listed}, {x2, listed}});
  EXPECT_EQ(b->Trusted().size(), 40u);
  const walkResult w = syncWalk(reader, b.get(), {x1, x2});
  expectCovered(f.ws, *b, {x1, x2}, w.reached);

  // 32 peers per commit, each read once for both commits; both content roots share the group of their peer root.
  int peerReads = 0;
  for (int i = 0; i < 40; ++i) {
    const int refs = reader.referenceCalls[peers[i]];
    const int commits = reader.commitCalls[peers[i]];
    EXPECT_EQ(refs, i < 32 ? 1 : 0) << i;
    EXPECT_EQ(commits, refs) << i;
    peerReads += refs;
  }
  EXPECT_EQ(peerReads, 32);
  EXPECT_EQ(reader.referenceCalls[t0], 1);
  const objectSet want = {x1, x2, peers[0], t1, t2, idAt(f.ws, t1, "a"), idAt(f.ws, t2, "a"),
                          idAt(f.ws, t1, "a/x.txt"), idAt(f.ws, t2, "a/x.txt"), objects::objectDigest("blob", "2"),
                          objects::objectDigest("blob", "3")};
  EXPECT_EQ(w.reached, want);
}

}  // namespace boundary_test_detail
}  // namespace quillomar::closure
