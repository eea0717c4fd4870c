// The collection's walk with its reading and its journal overlapped. The walk reads a step's objects, then commits the
// step, then reads the next; in a history most pending ids of the next step are only discovered by the step before
// it, so reading could not start earlier from the journal alone. Reader threads therefore walk ahead on their own: they
// read the pending ids the journal gave them, and as each object is read (in queue order) the references that no
// earlier object of the walk named go to the end of their queue, exactly as the journal will enqueue them once the
// steps before have committed. The walking thread meanwhile commits one step after the other, taking each object's
// references from what the readers read. The walk then takes about as long as the longer of reading and journaling.
//
// The journal stays the one record of the walk: every step still takes its ids from the journal and commits exactly
// what it committed when it read them itself, and a step that fails rolls back and ends the walk, so nothing read ahead
// after a failure is ever committed; a later run reads again whatever was read ahead but not committed. The readers'
// queue is a forecast: an id it holds that the journal does not take (one the readers could not know was named before,
// say by an earlier run) is dropped when the walking thread passes it, and an id the journal takes that the queue does
// not hold is read on the walking thread, after which the queue starts again from the journal's pending ids.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/VersionControlLib/traversal/committed.h"

namespace quillomar::objectgc {

namespace walkpipe_detail {

// The directory checks of one stretch of a walk-step's length of the queue, shared by every thread that reads one of
// its ids: each check is made by the first thread that needs it and the others take its outcome, so every id of a
// fan-out directory sees the same result.
class stepChecks {
 public:
  // Slot 0 is the objects root, slot 1 + i the fan-out directory i.
  Status check(size_t i, const std::function<Status()>& make) {
    std::unique_lock<std::mutex> lock(mu_);
    slot& s = slots_[i];
    if (s.state == kUnknown) {
      s.state = kChecking;
      lock.unlock();
      auto st = make();
      lock.lock();
      if (!st) s.err = st.error();
      s.state = kDone;
      checked_.notify_all();
    } else {
      checked_.wait(lock, [&] { return s.state == kDone; });
    }
    if (s.err) return Fail(*s.err);
    return Ok();
  }

 private:
  static constexpr uint8_t kUnknown = 0, kChecking = 1, kDone = 2;
  struct slot {
    uint8_t state = kUnknown;
    std::optional<Error> err;
  };
  std::mutex mu_;
  std::condition_variable checked_;
  std::array<slot, 257> slots_{};
};

// One id of the readers' queue and what its read gave.
struct queuedRead {
  enum State { queued, reading, done };
  std::string id;                           // as the journal stores it
  std::optional<objects::ObjectId> parsed;  // absent for text that is no id (never read)
  std::shared_ptr<stepChecks> checks;
  State state = queued;
  std::optional<Result<gcLooseReferences>> loose;  // absent when the read was skipped (a cancelled context)
  // The references as the journal takes them, once known: from the read, or from the workspace (asked on the
  // walking thread). Only then are they added to the queue.
  std::vector<std::string> hex;
  bool known = false;
};

}  // namespace walkpipe_detail

class gcWalkPipeline {
  using entry = std::shared_ptr<walkpipe_detail::queuedRead>;
  static constexpr size_t kReadsPerTake = 8;
  // Once the queue is full it takes new ids only after this many left it, so that the readers wake for a batch of
  // reads instead of one read for each id the walking thread takes.
  static constexpr size_t kRefillBatch = 128;

 public:
  gcWalkPipeline(const Context& ctx, const ObjectStoreWorkspace& ws, const gcWalkOptions& options)
      : ctx_(ctx), ws_(ws), options_(options), ahead_(std::max<size_t>(options.readAhead, 1)) {
    const size_t readers = std::min<size_t>(options_.readers, std::max(std::thread::hardware_concurrency(), 1u));
    for (size_t i = 0; i < readers; ++i) {
      try {
        threads_.emplace_back([this] { readLoop(); });
      } catch (const std::system_error&) {
        break;  // a process that cannot start a thread reads with those it has, or on the walking thread alone
      }
    }
  }
  gcWalkPipeline(const gcWalkPipeline&) = delete;
  gcWalkPipeline& operator=(const gcWalkPipeline&) = delete;

  // Stops the readers: each ends after the read it is making.
  ~gcWalkPipeline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Fills the queue from the journal's pending ids (at the start, and after the queue was given up).
  Status refill(traversal::ObjectTraversal& walk) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!off_ && !window_.empty()) return Ok();
      off_ = false;
    }
    traversal::pendingFeed feed;
    feed.room = [this] { return ahead_; };
    feed.take = [this](std::vector<std::string>&& ids) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::string& id : ids) {
          if (auto key = traversal::committedKeyOf(id)) seen_.remember(*key);
          push(std::move(id));
        }
        expandLocked();
      }
      queued_.notify_all();
    };
    return walk.feedPending(ctx_, feed);
  }

  // Called after each committed step.
  void stepped() { ++stepsWalked_; }

  // The batch visitor of the steps: each id's references, in round order, exactly as a visitor of one id at a time
  // would give them; the first failure in round order ends the round.
  Result<traversal::ReferenceMap> visit(const std::vector<std::string>& ids, std::chrono::nanoseconds& waited) {
    struct addWait {
      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
      std::chrono::nanoseconds& waited;
      ~addWait() { waited += std::chrono::steady_clock::now() - started; }
    } add{.waited = waited};
    traversal::ReferenceMap out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
      if (auto err = ctx_.Err()) return Fail(*err);
      QUILLOMAR_TRY(referencesOf(id, out));
    }
    return out;
  }

 private:
  // Appends an id to the queue; mu_ is held.
  void push(std::string id) {
    auto r = std::make_shared<walkpipe_detail::queuedRead>();
    r->parsed = objects::ParseObjectId(id);
    r->id = std::move(id);
    if (!checks_ || queuedCount_ % gcWalkBatch == 0) checks_ = std::make_shared<walkpipe_detail::stepChecks>();
    r->checks = checks_;
    ++queuedCount_;
    index_.emplace(r->id, r.get());
    window_.push_back(std::move(r));
  }

  // Adds the references of the queue's objects, in queue order, as far as they are known and the queue has room:
  // those that no id of the walk named before go to its end. mu_ is held.
  size_t expandLocked(bool force = false) {
    const size_t before = window_.size();
    if (!force && full_) {
      if (window_.size() + std::min(kRefillBatch, ahead_ / 2) > ahead_) return 0;
      full_ = false;
    }
    while (expand_ < window_.size()) {
      walkpipe_detail::queuedRead& r = *window_[expand_];
      if (!r.known) break;
      for (; expandRef_ < r.hex.size(); ++expandRef_) {
        if (!force && window_.size() >= ahead_) {
          full_ = true;
          return window_.size() - before;
        }
        const std::string& ref = r.hex[expandRef_];
        if (auto key = traversal::committedKeyOf(ref)) {
          if (seen_.remembered(*key)) continue;
          seen_.remember(*key);
        }
        push(ref);
      }
      ++expand_;
      expandRef_ = 0;
      force = false;
    }
    return window_.size() - before;
  }

  Result<gcLooseReferences> readLoose(const walkpipe_detail::queuedRead& r) {
    if (options_.beforeRead) options_.beforeRead(*r.parsed);
    walkpipe_detail::stepChecks& c = *r.checks;
    const objects::ObjectStore& store = ws_.Store();
    const objects::ObjectId& id = *r.parsed;
    const gcDirectoryChecks dirs{
        [&]() { return c.check(0, [&] { return storagefile::validateRealDirectory(store.root); }); },
        [&](size_t fanout) {
          return c.check(1 + fanout, [&] { return storagefile::validateRealDirectoryIfExists(store.fanoutDir(id)); });
        }};
    return looseReferencesForGC(ws_, id, dirs);
  }

  // Reads an entry (unlocked) and records the outcome (locked; `lock` is held on return).
  void readEntry(walkpipe_detail::queuedRead& r, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::optional<Result<gcLooseReferences>> loose;
    std::vector<std::string> hex;
    if (r.parsed && !ctx_.Err()) {
      loose = readLoose(r);
      // The text the journal takes is made here, off the walking thread, which has the journal's work to do.
      if (*loose && !(*loose)->askWorkspace) hex = objects::ObjectIdsHex((*loose)->refs);
    }
    lock.lock();
    r.loose = std::move(loose);
    r.known = r.loose && *r.loose && !(*r.loose)->askWorkspace;
    r.hex = std::move(hex);
    r.state = walkpipe_detail::queuedRead::done;
  }

  // Reads queued ids in queue order until stopped, a few at a time, so that the queue's lock and the wake-ups are
  // shared by several reads (the walking thread takes that lock once per id as well).
  void readLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<entry> taken;
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || nextRead_ < window_.size(); });
      if (stopping_) return;
      taken.clear();
      while (taken.size() < kReadsPerTake && nextRead_ < window_.size()) {
        // Held: the walking thread may drop it from the queue meanwhile.
        taken.push_back(window_[nextRead_++]);
        taken.back()->state = walkpipe_detail::queuedRead::reading;
      }
      for (const entry& r : taken) {
        if (stopping_) return;  // the rest were claimed by this thread, and nobody waits for them any more
        readEntry(*r, lock);
        // Only the walking thread waits for a read, and mostly it does not.
        if (waiting_) read_.notify_all();
      }
      wake(expandLocked());
    }
  }

  // Wakes as many sleeping readers as ids were added. mu_ is held.
  void wake(size_t added) {
    if (added >= threads_.size()) {
      queued_.notify_all();
    } else {
      for (size_t i = 0; i < added; ++i) queued_.notify_one();
    }
  }

  // Removes the queue's first entry; mu_ is held.
  void popFront() {
    index_.erase(window_.front()->id);
    window_.pop_front();
    if (nextRead_ > 0) --nextRead_;
    if (expand_ > 0) {
      --expand_;
    } else {
      expandRef_ = 0;
    }
  }

  // The queue's entry for `id` with its read ended, read here when no reader has begun it; the entries before it are
  // dropped (the journal did not take them). Nothing when the queue does not hold `id`: the queue is then given up
  // for the rest of the step.
  entry take(const std::string& id) {
    std::unique_lock<std::mutex> lock(mu_);
    if (off_) return nullptr;
    auto it = index_.find(id);
    if (it == index_.end()) {
      off_ = true;
      while (!window_.empty()) popFront();
      return nullptr;
    }
    while (window_.front().get() != it->second) popFront();
    entry r = window_.front();
    if (r->state == walkpipe_detail::queuedRead::queued) {
      // No reader has got to it: the walking thread would only wait, so it reads it itself.
      ++nextRead_;
      r->state = walkpipe_detail::queuedRead::reading;
      readEntry(*r, lock);
    } else {
      waiting_ = true;
      read_.wait(lock, [&] { return r->state == walkpipe_detail::queuedRead::done; });
      waiting_ = false;
    }
    return r;
  }

  // Gives the queue's first entry back once its references are known (`hex` when the workspace gave them), adding
  // them to the queue first.
  void release(const entry& r, const std::vector<std::string>* hex) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (window_.empty() || window_.front() != r) return;  // the queue was given up meanwhile
      if (hex != nullptr) {
        r->hex = *hex;
        r->known = true;
      }
      size_t added = r->known ? expandLocked(expand_ == 0) : 0;
      popFront();
      added += expandLocked();
      wake(added);
    }
  }

  // An id read on the walking thread without the queue, with the directory checks of the running step.
  Result<std::vector<objects::ObjectId>> readHere(const objects::ObjectId& id) {
    if (stepsWalked_ != uncheckedStep_) {
      unchecked_ = gcStepDirectories{};
      uncheckedStep_ = stepsWalked_;
    }
    return referencesForGCStep(ctx_, ws_, id, unchecked_);
  }

  // Adds the references of one id, as referencesForGCStep gives them, to `out`: from the queue when it holds the id.
  Status referencesOf(const std::string& id, traversal::ReferenceMap& out) {
    entry r = take(id);
    if (!r) {
      const auto parsed = objects::ParseObjectId(id);
      if (!parsed) return Failf("invalid object traversal reference");
      auto refs = readHere(*parsed);
      if (!refs) return Fail(refs.error());
      out.emplace(id, objects::ObjectIdsHex(*refs));
      return Ok();
    }
    if (!r->parsed) return Failf("invalid object traversal reference");
    if (!r->loose || (*r->loose && (*r->loose)->askWorkspace)) {
      // Skipped by a reader that saw the context cancelled, or to be listed by the workspace, on this thread.
      auto refs = r->loose ? ws_.ObjectReferences(ctx_, *r->parsed) : readHere(*r->parsed);
      if (!refs) return Fail(refs.error());
      std::vector<std::string> hex = objects::ObjectIdsHex(*refs);
      release(r, &hex);
      out.emplace(id, std::move(hex));
      return Ok();
    }
    if (!*r->loose) return Fail(r->loose->error());
    release(r, nullptr);  // the queue is done with the entry: its text can move
    out.emplace(id, std::move(r->hex));
    return Ok();
  }

  const Context& ctx_;
  const ObjectStoreWorkspace& ws_;
  gcWalkOptions options_;
  size_t ahead_;
  size_t stepsWalked_ = 0;
  gcStepDirectories unchecked_;
  size_t uncheckedStep_ = SIZE_MAX;

  std::mutex mu_;
  std::condition_variable queued_;  // an id entered the queue, or the readers are to stop
  std::condition_variable read_;    // a read ended
  // The queue: ids the walking thread has not taken yet, in the order the journal is expected to take them.
  std::deque<entry> window_;
  std::unordered_map<std::string, walkpipe_detail::queuedRead*> index_;
  size_t nextRead_ = 0;   // the first entry no thread has taken up
  size_t expand_ = 0;     // the first entry whose references are not all in the queue yet
  size_t expandRef_ = 0;  // how many of its references are
  // Ids the queue has held: named before, so not queued again. Exact where it says yes, like the journal's own memory
  // of committed ids; an id it has forgotten is queued again and dropped when the walking thread passes it.
  traversal::committedIDs seen_;
  std::shared_ptr<walkpipe_detail::stepChecks> checks_;
  size_t queuedCount_ = 0;
  bool full_ = false;  // the queue filled up and has not yet made room for a batch
  bool off_ = false;  // the queue was given up for the rest of the running step
  bool stopping_ = false;
  bool waiting_ = false;  // the walking thread waits for a read
  // Last, so that the readers are joined (by the destructor) while everything they use is still there.
  std::vector<std::thread> threads_;
};

Status walkForGC(const Context& ctx, const ObjectStoreWorkspace& ws, traversal::ObjectTraversal& walk,
                 const std::function<void(const traversal::ObjectTraversalProgress&)>& stepped,
                 const gcWalkOptions& options, gcWalkTimes* times) {
  gcWalkTimes local;
  gcWalkTimes& t = times != nullptr ? *times : local;
  if (ws.ContentReferences() == nullptr) {
    // Every object's references come from the workspace, which is asked from this thread only: nothing to read ahead.
    gcReferenceReader reader(ws);
    const traversal::BatchVisitor references = [&](const std::vector<std::string>& ids) {
      const auto started = std::chrono::steady_clock::now();
      auto out = reader.read(ctx, ids);
      t.waiting += std::chrono::steady_clock::now() - started;
      return out;
    };
    for (;;) {
      reader.beginStep();
      auto progress = walk.stepFilledBatch(ctx, gcWalkBatch, references);
      if (!progress) return Fail(progress.error());
      ++t.steps;
      if (stepped) stepped(*progress);
      if (progress->Done) return Ok();
    }
  }
  gcWalkPipeline pipe(ctx, ws, options);
  const traversal::BatchVisitor references = [&](const std::vector<std::string>& ids) {
    return pipe.visit(ids, t.waiting);
  };
  for (;;) {
    QUILLOMAR_TRY(pipe.refill(walk));
    auto progress = walk.stepFilledBatch(ctx, gcWalkBatch, references);
    if (!progress) return Fail(progress.error());
    ++t.steps;
    pipe.stepped();
    if (stepped) stepped(*progress);
    if (progress->Done) return Ok();
  }
}

}  // namespace quillomar::objectgc
