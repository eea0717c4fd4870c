// Reading the references of a walk's round on a few threads at once. Most of a walk's time apart from its journal is
// spent in system calls and decoding of one small file after another, which one thread does one after the other
// while the disk and the other cores wait.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/VersionControlLib/objectgc/gc.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::objectgc {

namespace walkread_detail {

// The directory checks of one step, shared by the threads of its rounds: each check is made by the first thread that
// needs it, and the others wait for its outcome, so that every id of a fan-out directory sees the same result.
class sharedChecks {
 public:
  sharedChecks() { reset(); }

  void reset() {
    for (auto& state : states_) state.store(kUnknown, std::memory_order_relaxed);
    for (auto& err : errors_) err.reset();
  }

  // Slot 0 is the objects root, slot 1 + i the fan-out directory i.
  Status check(size_t slot, const std::function<Status()>& make) {
    std::atomic<uint8_t>& state = states_[slot];
    uint8_t expected = kUnknown;
    if (state.compare_exchange_strong(expected, kChecking, std::memory_order_acquire)) {
      auto st = make();
      if (!st) errors_[slot] = st.error();
      state.store(kDone, std::memory_order_release);
      state.notify_all();
    } else {
      while (expected != kDone) {
        state.wait(expected, std::memory_order_acquire);
        expected = state.load(std::memory_order_acquire);
      }
    }
    if (errors_[slot]) return Fail(*errors_[slot]);
    return Ok();
  }

 private:
  static constexpr uint8_t kUnknown = 0, kChecking = 1, kDone = 2;
  std::array<std::atomic<uint8_t>, 257> states_;
  std::array<std::optional<Error>, 257> errors_;
};

// Threads that run the indexes of one job: posted to run in the background (the walking thread waits for it later), or
// run with the walking thread taking indexes too.
class readPool {
 public:
  explicit readPool(size_t helpers) : wanted_(helpers) {}
  readPool(const readPool&) = delete;
  readPool& operator=(const readPool&) = delete;
  ~readPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    posted_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Starts fn(i) for every i below n on the helpers. At most one job is posted at a time.
  void post(size_t n, std::function<void(size_t)> fn) {
    start();
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn_ = std::move(fn);
      count_ = n;
      next_.store(0, std::memory_order_relaxed);
      ++generation_;
      busy_ = threads_.size();
      posted = true;
    }
    posted_.notify_all();
  }

  // Takes the posted job's remaining indexes on the calling thread too (all of them when no helper could be
  // started), then waits until every call has ended.
  void wait() {
    if (!posted) return;
    work();
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&] { return busy_ == 0; });
    posted = false;
  }

  void run(size_t n, std::function<void(size_t)> fn) {
    post(n, std::move(fn));
    wait();
  }

  // Whether a job was posted and not yet waited for.
  bool posted = false;

 private:
  // Helpers start with the first job; a process that cannot start one reads with those it has.
  void start() {
    if (started_) return;
    started_ = true;
    for (size_t i = 0; i < wanted_; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // fn_ and count_ change only while no helper is busy.
  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      fn_(i);
    }
  }

  void loop() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        posted_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      work();
      {
        std::lock_guard<std::mutex> lock(mu_);
        --busy_;
      }
      finished_.notify_one();
    }
  }

  size_t wanted_;
  bool started_ = false;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::function<void(size_t)> fn_;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

// The loose reads of one round, or of the round a lookahead announced.
struct roundReads {
  std::vector<std::string> ids;
  std::vector<objects::ObjectId> parsed;  // the ids up to the first that is not one
  std::vector<std::optional<Result<gcLooseReferences>>> loose;

  void parse(const std::vector<std::string>& from) {
    ids = from;
    parsed.clear();
    parsed.reserve(ids.size());
    for (const std::string& id : ids) {
      const auto p = objects::ParseObjectId(id);
      if (!p) break;
      parsed.push_back(*p);
    }
    loose.assign(parsed.size(), std::nullopt);
  }
};

}  // namespace walkread_detail

struct gcReferenceReader::shared {
  const ObjectStoreWorkspace& ws;
  FailureFilter tolerate;
  bool parallel;
  gcStepDirectories checked;  // the checks of the walking thread alone
  // The shared checks of the running step and of the step a lookahead announced; they trade places when that step
  // takes over the reads made ahead.
  std::unique_ptr<walkread_detail::sharedChecks> checks = std::make_unique<walkread_detail::sharedChecks>();
  std::unique_ptr<walkread_detail::sharedChecks> aheadChecks = std::make_unique<walkread_detail::sharedChecks>();
  walkread_detail::roundReads round;
  walkread_detail::roundReads ahead;
  // Last, so that its threads are joined before anything they use goes away.
  walkread_detail::readPool pool;

  shared(const ObjectStoreWorkspace& w, FailureFilter t, size_t helpers)
      : ws(w), tolerate(std::move(t)), parallel(helpers > 0 && ws.ContentReferences() != nullptr), pool(helpers) {}

  // Posts the loose reads of `r` to the pool with the checks `c`.
  void post(const Context& ctx, walkread_detail::roundReads& r, walkread_detail::sharedChecks& c) {
    const objects::ObjectStore& store = ws.Store();
    pool.post(r.parsed.size(), [this, &ctx, &r, &c, &store](size_t i) {
      if (ctx.Err()) return;
      const objects::ObjectId& id = r.parsed[i];
      const gcDirectoryChecks dirs{
          [&]() { return c.check(0, [&] { return storagefile::validateRealDirectory(store.root); }); },
          [&](size_t fanout) {
            return c.check(1 + fanout, [&] { return storagefile::validateRealDirectoryIfExists(store.fanoutDir(id)); });
          }};
      r.loose[i] = looseReferencesForGC(ws, id, dirs);
    });
  }
};

namespace walkread_detail {

size_t readHelpers() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::min(gcReadThreads, cores) - 1;
}

}  // namespace walkread_detail

gcReferenceReader::gcReferenceReader(const ObjectStoreWorkspace& ws, FailureFilter tolerate)
    : s_(std::make_unique<shared>(ws, std::move(tolerate), walkread_detail::readHelpers())) {}

gcReferenceReader::~gcReferenceReader() { s_->pool.wait(); }

void gcReferenceReader::beginStep() {
  s_->checked = gcStepDirectories{};
  s_->checks->reset();
}

traversal::BatchVisitor gcReferenceReader::visitor(const Context& ctx) {
  return [this, &ctx](const std::vector<std::string>& ids) { return read(ctx, ids); };
}

traversal::LookaheadFunc gcReferenceReader::lookahead(const Context& ctx) {
  return [this, &ctx](const std::vector<std::string>& next) { readAhead(ctx, next); };
}

void gcReferenceReader::readAhead(const Context& ctx, const std::vector<std::string>& next) {
  shared& s = *s_;
  if (!s.parallel || next.size() < gcParallelReadMinimum) return;
  s.pool.wait();
  s.ahead.parse(next);
  s.aheadChecks->reset();
  s.post(ctx, s.ahead, *s.aheadChecks);
}

Result<traversal::ReferenceMap> gcReferenceReader::read(const Context& ctx, const std::vector<std::string>& ids) {
  shared& s = *s_;
  const size_t n = ids.size();
  // The reads made ahead serve this round when it is the round they were made for (the step that announced it
  // committed); they were made at the start of this step, so their directory checks become this step's.
  bool adopted = false;
  if (s.pool.posted) {
    s.pool.wait();
    if (s.ahead.ids == ids) {
      std::swap(s.round, s.ahead);
      std::swap(s.checks, s.aheadChecks);
      adopted = true;
    }
    s.ahead.ids.clear();
  }
  if (!adopted) {
    // Stored ids were checked where they entered, except those enqueueAll took as they came: everything from the
    // first id that is not one on is never read.
    s.round.parse(ids);
    // The loose reads, side by side. A read that did not happen (a cancelled context, a round too small) is made in
    // the ordered pass below.
    if (s.parallel && s.round.parsed.size() >= gcParallelReadMinimum) {
      s.post(ctx, s.round, *s.checks);
      s.pool.wait();
    }
  }

  // In round order, as a visitor of one id at a time: the context before each id, then its references, the first
  // failure ending the round.
  walkread_detail::roundReads& r = s.round;
  traversal::ReferenceMap out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (i >= r.parsed.size()) return Failf("invalid object traversal reference");
    const objects::ObjectId& id = r.parsed[i];
    Result<std::vector<objects::ObjectId>> refs = std::vector<objects::ObjectId>{};
    if (!r.loose[i]) {
      refs = referencesForGCStep(ctx, s.ws, id, s.checked);
    } else if (!*r.loose[i]) {
      refs = Fail(r.loose[i]->error());
    } else if ((*r.loose[i])->askWorkspace) {
      refs = s.ws.ObjectReferences(ctx, id);
    } else {
      refs = std::move((*r.loose[i])->refs);
    }
    if (!refs) {
      if (!s.tolerate || !s.tolerate(id, refs.error())) return Fail(refs.error());
      refs = std::vector<objects::ObjectId>{};
    }
    out.emplace(ids[i], objects::ObjectIdsHex(*refs));
  }
  return out;
}

}  // namespace quillomar::objectgc
