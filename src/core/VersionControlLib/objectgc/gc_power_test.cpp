// Power loss at every flush and rename of a collection that sweeps loose garbage and fully repacks (packing forced
// on), replayed by the crash file system; and failures injected at every call of it. Every object that the root
// reaches must read back afterwards.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/objectgc/objectgc_testing.h"
#include "core/VersionControlLib/objectgc/repack.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "testing/crashfs.h"
#include "testing/tempdir.h"

namespace quillomar::objectgc {
namespace gc_power_test {

using namespace std::chrono_literals;
namespace pt = objects::pack_testing;

class PackingOn {
 public:
  PackingOn() : was_(objectPacking.exchange(true)) {}
  ~PackingOn() { objectPacking.store(was_); }

 private:
  bool was_;
};

// A Doveza with a pack whose bytes are a quarter garbage (so that a collection repacks it whole), reachable and
// unreachable old loose objects, and a tree that names every reachable one.
class Scene {
 public:
  Scene() {
    ws_ = std::make_unique<gc_testing::LinesWorkspace>(layout::TestStorageLayout(dir_));
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    cutoff_ = now - 1h;
    std::vector<pt::Frame> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(pt::ObjectFrame("blob", "packed blob " + std::to_string(i)));
    pt::WritePack(root(), pt::BuildPack(frames));
    std::string tree;
    for (size_t i = 1; i < frames.size(); ++i) {
      reachable_.push_back(frames[i].id);
      tree += frames[i].id + "\n";
    }
    for (int i = 0; i < 8; ++i) {
      auto id = Put("blob", "loose blob " + std::to_string(i), now - 2h);
      if (i % 2 == 0) {
        reachable_.push_back(id);
        tree += id + "\n";
      }
    }
    tree.pop_back();
    rootID_ = Put("tree", tree, now - 2h);
    reachable_.push_back(rootID_);
  }
  ~Scene() { objects::releaseObjectPacks(ws_->Store().packs); }

  std::string dir() const { return dir_.path(); }
  const std::string& root() const { return ws_->Layout().ObjectsRoot; }

  Status Collect(ObjectGCResult& r) {
    const std::vector<std::string> roots{rootID_};
    return GarbageCollectObjects(Context::Background(), ws_.get(), roots, cutoff_, r);
  }

  // Replays the durable state and reads every reachable object there; the first failure, or "".
  std::string CheckReplay(quillomar::testing::CrashRecorder& fs, size_t boundary) {
    const std::string replay =
        dir_.path() + "-replay-" + std::to_string(boundary) + "-" + std::to_string(::gettid());
    fs.Replay(replay);
    objects::ObjectStore store;
    store.root = replay + root().substr(dir_.path().size());
    store.packs = objects::objectPacksFor(store.root);
    std::string failure;
    for (const auto& id : reachable_) {
      auto got = store.Get(Context::Background(), objects::IdOf(id));
      if (!got) {
        failure = "boundary " + std::to_string(boundary) + ": " + id + ": " + got.error().Message();
        break;
      }
    }
    objects::releaseObjectPacks(store.packs);
    std::error_code ec;
    std::filesystem::remove_all(replay, ec);
    return failure;
  }

 private:
  std::string Put(std::string_view type, std::string_view payload, FileTime time) {
    auto id = ws_->Store().Put(Context::Background(), type, payload);
    EXPECT_TRUE(id) << id.error().Message();
    gc_testing::SetModTime(ws_->Store().path(objects::IdOf(*id)), time);
    return id->Hex();
  }

  quillomar::testing::TempDir dir_{"gc-power"};
  std::unique_ptr<gc_testing::LinesWorkspace> ws_;
  FileTime cutoff_;
  std::vector<std::string> reachable_;
  std::string rootID_;
};

TEST(GCPowerLossTest, EveryFlushAndRenameBoundaryKeepsTheReachableObjects) {
  PackingOn packing;
  Scene scene;
  std::mutex mu;
  std::vector<std::string> lost;
  ObjectGCResult r;
  size_t boundaries = 0;
  {
    quillomar::testing::CrashRecorder fs(scene.dir());
    fs.onBoundary = [&](size_t b) {
      if (auto failure = scene.CheckReplay(fs, b); !failure.empty()) {
        std::lock_guard lock(mu);
        lost.push_back(failure);
      }
    };
    Status st = scene.Collect(r);
    ASSERT_TRUE(st) << st.error().Message();
    boundaries = fs.Boundaries();
    if (auto failure = scene.CheckReplay(fs, boundaries + 1); !failure.empty()) lost.push_back(failure);
  }
  EXPECT_GT(r.RemovedObjects, 0);
  EXPECT_NE(r.Repack, ObjectRepackResult{}) << "the collection did not repack";
  EXPECT_GT(boundaries, 5u);
  EXPECT_TRUE(lost.empty()) << lost.size() << " losses, first: " << lost.front();
}

TEST(GCPowerLossTest, InjectedFailuresAtEveryCallLoseNothingReachable) {
  PackingOn packing;
  size_t calls = 0;
  {
    Scene scene;
    quillomar::testing::CrashRecorder fs(scene.dir());
    ObjectGCResult r;
    ASSERT_TRUE(scene.Collect(r));
    calls = fs.Calls();
  }
  ASSERT_GT(calls, 20u);
  for (int err : {EIO, EMFILE, ENOSPC}) {
    for (size_t at = 0; at < calls; ++at) {
      Scene scene;
      quillomar::testing::CrashRecorder fs(scene.dir());
      fs.FailCall(at, err);
      ObjectGCResult r;
      Status st = scene.Collect(r);
      if (!fs.Failed()) continue;
      if (!st) {
        EXPECT_FALSE(st.error().Message().empty());
      }
      const std::string failure = scene.CheckReplay(fs, at);
      ASSERT_TRUE(failure.empty()) << "errno " << err << " at call " << at << ": " << failure;
    }
  }
}

}  // namespace gc_power_test
}  // namespace quillomar::objectgc
