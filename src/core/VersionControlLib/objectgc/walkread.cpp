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

// Threads that run the indexes of one job side by side with the thread that posts it.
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

  // Calls fn(i) for every i below n, on the helpers and the calling thread, and returns when every call has ended.
  void run(size_t n, const std::function<void(size_t)>& fn) {
    start();
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &fn;
      count_ = n;
      next_.store(0, std::memory_order_relaxed);
      ++generation_;
      busy_ = threads_.size();
    }
    posted_.notify_all();
    work(fn, n);
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
  }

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

  void work(const std::function<void(size_t)>& fn, size_t n) {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  }

  void loop() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t)>* job = nullptr;
      size_t n = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        posted_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
        n = count_;
      }
      work(*job, n);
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
  const std::function<void(size_t)>* job_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace walkread_detail

struct gcReferenceReader::shared {
  const ObjectStoreWorkspace& ws;
  FailureFilter tolerate;
  bool parallel;
  gcStepDirectories checked;  // the checks of the walking thread alone
  walkread_detail::sharedChecks checks;
  walkread_detail::readPool pool;

  shared(const ObjectStoreWorkspace& w, FailureFilter t, size_t helpers)
      : ws(w), tolerate(std::move(t)), parallel(helpers > 0 && ws.ContentReferences() != nullptr), pool(helpers) {}
};

namespace walkread_detail {

size_t readHelpers() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::min(gcReadThreads, cores) - 1;
}

}  // namespace walkread_detail

gcReferenceReader::gcReferenceReader(const ObjectStoreWorkspace& ws, FailureFilter tolerate)
    : s_(std::make_unique<shared>(ws, std::move(tolerate), walkread_detail::readHelpers())) {}

gcReferenceReader::~gcReferenceReader() = default;

void gcReferenceReader::beginStep() {
  s_->checked = gcStepDirectories{};
  s_->checks.reset();
}

traversal::BatchVisitor gcReferenceReader::visitor(const Context& ctx) {
  return [this, &ctx](const std::vector<std::string>& ids) { return read(ctx, ids); };
}

Result<traversal::ReferenceMap> gcReferenceReader::read(const Context& ctx, const std::vector<std::string>& ids) {
  shared& s = *s_;
  const size_t n = ids.size();
  // Stored ids were checked where they entered, except those enqueueAll took as they came: everything from the first
  // id that is not one on is never read.
  std::vector<objects::ObjectId> parsed;
  parsed.reserve(n);
  for (const std::string& id : ids) {
    const auto p = objects::ParseObjectId(id);
    if (!p) break;
    parsed.push_back(*p);
  }

  // The loose reads, side by side. A read that did not happen (a cancelled context, a round too small) is made in
  // the ordered pass below.
  std::vector<std::optional<Result<gcLooseReferences>>> loose(parsed.size());
  if (s.parallel && parsed.size() >= gcParallelReadMinimum) {
    const objects::ObjectStore& store = s.ws.Store();
    const std::function<void(size_t)> readOne = [&](size_t i) {
      if (ctx.Err()) return;
      const objects::ObjectId& id = parsed[i];
      const gcDirectoryChecks checks{
          [&]() { return s.checks.check(0, [&] { return storagefile::validateRealDirectory(store.root); }); },
          [&](size_t fanout) {
            return s.checks.check(1 + fanout,
                                  [&] { return storagefile::validateRealDirectoryIfExists(store.fanoutDir(id)); });
          }};
      loose[i] = looseReferencesForGC(s.ws, id, checks);
    };
    s.pool.run(parsed.size(), readOne);
  }

  // In round order, as a visitor of one id at a time: the context before each id, then its references, the first
  // failure ending the round.
  traversal::ReferenceMap out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (i >= parsed.size()) return Failf("invalid object traversal reference");
    const objects::ObjectId& id = parsed[i];
    Result<std::vector<objects::ObjectId>> refs = std::vector<objects::ObjectId>{};
    if (!loose[i]) {
      refs = referencesForGCStep(s.ws, id, s.checked);
    } else if (!*loose[i]) {
      refs = Fail(loose[i]->error());
    } else if ((*loose[i])->askWorkspace) {
      refs = s.ws.ObjectReferences(Context::Background(), id);
    } else {
      refs = std::move((*loose[i])->refs);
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
