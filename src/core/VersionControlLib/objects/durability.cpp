#include "core/VersionControlLib/objects/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "platform/fs.h"

namespace quillomar::objects {

namespace durability_detail {

// The registry of published, unflushed object files. An entry keeps its pack set alive, so that a set's address is
// never reused for another root while an entry names it.
struct registryEntry {
  std::shared_ptr<objectPackSet> keep;
  int64_t count = 0;
};
using registryKey = std::pair<const objectPackSet*, ObjectId>;

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::atomic<size_t> fileSystemThreshold{defaultFileSystemFlushThreshold};

std::map<registryKey, registryEntry>& Registry() {
  static auto* registry = new std::map<registryKey, registryEntry>();
  return *registry;
}

// Runs task(i) for i in [0, n) on min(n, limit) workers, the calling thread being one of them. Positions are handed
// out in order; a worker that cannot be started leaves its share to the others.
void RunParallel(size_t n, size_t limit, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) task(i);
  };
  const size_t workers = std::min(n, limit);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : threads) t.join();
}

// The flush workers of one batch, kept between its groups: starting 31 threads for every group of 64 small files
// cost about as much as flushing them. Threads start on demand, at most `limit`, and end in stop (the batch's release
// and destructor), so that no batch leaves a thread behind. Several groups may run at once; each job still uses at
// most `perJob` threads, the calling thread included.
class flushWorkers {
 public:
  flushWorkers(size_t limit, size_t perJob) : limit_(limit), perJob_(perJob) {}
  ~flushWorkers() { stop(); }
  flushWorkers(const flushWorkers&) = delete;
  flushWorkers& operator=(const flushWorkers&) = delete;

  // Runs task(i) for i in [0, n) and returns when every one has run; the caller works on its own job too.
  void run(size_t n, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    auto j = std::make_shared<job>();
    j->task = &task;
    j->n = n;
    {
      std::unique_lock<std::mutex> lock(mu_);
      jobs_.push_back(j);
      // Enough idle threads for this job's share (a thread that cannot start leaves its share to the others).
      const size_t helpers = std::min(n, perJob_) - 1;
      const size_t want = std::min(limit_, threads_.size() + (helpers > idle_ ? helpers - idle_ : 0));
      while (threads_.size() < want) {
        try {
          threads_.emplace_back([this] { loop(); });
          ++idle_;  // idle from its start, so that the next job counts it before it runs
        } catch (const std::system_error&) {
          break;
        }
      }
      wake_.notify_all();
      ++j->running;  // the caller
      while (j->next < j->n) {
        const size_t i = j->next++;
        lock.unlock();
        task(i);
        lock.lock();
        ++j->finished;
      }
      --j->running;
      done_.wait(lock, [&] { return j->finished == j->n; });
    }
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      threads = std::move(threads_);
      threads_.clear();
      wake_.notify_all();
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }

 private:
  struct job {
    const std::function<void(size_t)>* task = nullptr;
    size_t n = 0;
    size_t next = 0;      // the next position to hand out
    size_t running = 0;   // threads working on it
    size_t finished = 0;  // positions done
  };

  // A job with positions left and room for another thread, or none; drops exhausted jobs. Under mu_.
  std::shared_ptr<job> pick() {
    while (!jobs_.empty() && jobs_.front()->next >= jobs_.front()->n) jobs_.pop_front();
    for (auto& j : jobs_) {
      if (j->next < j->n && j->running < perJob_) return j;
    }
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      std::shared_ptr<job> j;
      wake_.wait(lock, [&] { return stopping_ || (j = pick()) != nullptr; });
      if (!j) {
        --idle_;
        return;
      }
      --idle_;
      ++j->running;
      while (j->next < j->n) {
        const size_t i = j->next++;
        lock.unlock();
        (*j->task)(i);
        lock.lock();
        if (++j->finished == j->n) done_.notify_all();
      }
      --j->running;
      if (stopping_) return;
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<job>> jobs_;
  std::vector<std::thread> threads_;
  const size_t limit_;
  const size_t perJob_;
  size_t idle_ = 0;  // threads not working on a job
  bool stopping_ = false;
};

}  // namespace durability_detail

// ---------------------------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------------------------

void markUnflushed(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id, int64_t delta) {
  using namespace durability_detail;
  std::lock_guard<std::mutex> lock(RegistryMu());
  auto& registry = Registry();
  registryKey key{packs.get(), id};
  auto it = registry.find(key);
  if (it == registry.end()) {
    if (delta <= 0) return;
    registry.emplace(std::move(key), registryEntry{packs, delta});
    return;
  }
  it->second.count += delta;
  if (it->second.count <= 0) registry.erase(it);
}

void clearUnflushed(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id, int64_t expected) {
  using namespace durability_detail;
  std::lock_guard<std::mutex> lock(RegistryMu());
  auto it = Registry().find(registryKey{packs.get(), id});
  if (it != Registry().end() && it->second.count == expected) Registry().erase(it);
}

int64_t unflushedCount(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id) {
  using namespace durability_detail;
  std::lock_guard<std::mutex> lock(RegistryMu());
  auto it = Registry().find(registryKey{packs.get(), id});
  return it == Registry().end() ? 0 : it->second.count;
}

// ---------------------------------------------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------------------------------------------

size_t fileSystemFlushThreshold() {
  return durability_detail::fileSystemThreshold.load(std::memory_order_relaxed);
}
void setFileSystemFlushThresholdForTesting(size_t objects) {
  durability_detail::fileSystemThreshold.store(objects, std::memory_order_relaxed);
}

durabilityBatch::durabilityBatch(storagefile::DirectoryFlush barrier)
    : barrier_(std::move(barrier)),
      fileSystemThreshold_(fileSystemFlushThreshold()),
      workers_(std::make_unique<durability_detail::flushWorkers>(deferredObjectWorkers * deferredGroupsInFlight,
                                                                 deferredObjectWorkers)) {
  if (!barrier_) barrier_ = storagefile::syncDirectory;
}

durabilityBatch::~durabilityBatch() {
  workers_->stop();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& o : objects_) {
    if (o->file) (void)o->file->Close();
    o->file.reset();
  }
}

std::shared_ptr<durabilityBatch> newDurabilityBatch(storagefile::DirectoryFlush durabilityBarrier) {
  return std::make_shared<durabilityBatch>(std::move(durabilityBarrier));
}

Status durabilityBatch::syncFile(platform::File& file) const { return storagefile::orderedFsync(file); }

Status durabilityBatch::syncDirectory(std::string_view dir) {
  deferDirectory(dir, dir);
  return Ok();
}

void durabilityBatch::deferDirectory(std::string_view dir, std::string_view barrierDir) {
  std::lock_guard<std::mutex> lock(mu_);
  directories_.insert_or_assign(std::string(dir), std::string(barrierDir));
}

std::optional<uint64_t> durabilityBatch::noteNewFile(const platform::File& file) {
  struct stat st {};
  if (!file.IsOpen() || ::fstat(file.Fd(), &st) != 0) return std::nullopt;
  const auto device = static_cast<uint64_t>(st.st_dev);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fileSystems_.find(device);
  if (it == fileSystems_.end()) {
    // The first new file on a device lends its descriptor: it was opened before any write of the batch's files on
    // that device, so a writeback failure of any of them is reported to the flush through it.
    std::unique_ptr<platform::File> handle;
    if (storagefile::FileSystemFlushReportsErrors() && storagefile::FileSystemFlushCovers(file)) {
      const int fd = ::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) handle = std::make_unique<platform::File>(fd, platform::DirName(file.Name()));
    }
    it = fileSystems_.emplace(device, std::move(handle)).first;
  }
  if (!it->second) return std::nullopt;
  return device;
}

std::pair<std::shared_ptr<deferredObject>, Status> durabilityBatch::deferObject(std::unique_ptr<objectWriteFile> file) {
  // The data goes on its way to the device now, while later objects are written, rather than all at the flush.
  const std::optional<uint64_t> device = file ? file->FileSystemDevice() : std::nullopt;
  const bool whole = device && newFilesDeferred_.fetch_add(1, std::memory_order_relaxed) >= fileSystemThreshold_;
  if (file) file->StartWriteout();
  if (whole) {
    // Past the threshold the file waits for the flush of its file system, closed: a large batch then holds no
    // descriptor per object, and nothing but that one flush is left to do for it at the commit point.
    Status closed = file->Close();
    file.reset();
    auto object = std::make_shared<deferredObject>();
    std::lock_guard<std::mutex> lock(mu_);
    if (objectErr_) return {object, Fail(*objectErr_)};
    if (!closed) return {object, closed};
    object->awaitsFileSystemFlush = true;
    object->device = *device;
    awaiting_.push_back(object);
    return {object, Ok()};
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto object = std::make_shared<deferredObject>();
  object->file = std::move(file);
  objects_.push_back(object);
  if (objectErr_) return {object, Fail(*objectErr_)};
  if (objects_.size() >= deferredObjectCap) return {object, flushObjectsLocked(lock, false)};
  return {object, Ok()};
}

Status durabilityBatch::publishing(const std::shared_ptr<deferredObject>& object,
                                   const std::shared_ptr<objectPackSet>& packs, const ObjectId& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (objectErr_) return Fail(*objectErr_);
  if (object && (object->file || object->awaitsFileSystemFlush) && !object->key) {
    object->key = unflushedKey{packs, id};
    markUnflushed(packs, id, +1);
    if (object->awaitsFileSystemFlush) awaitingKeys_.emplace(packs.get(), id);
  }
  return Ok();
}

bool durabilityBatch::holds(const std::shared_ptr<objectPackSet>& packs, const ObjectId& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (awaitingKeys_.count({packs.get(), id}) > 0) return true;
  for (const auto& o : objects_) {
    if (o->file && o->key && o->key->store == packs && o->key->hash == id) return true;
  }
  return false;
}

void durabilityBatch::abandon(const std::shared_ptr<deferredObject>& object) {
  std::lock_guard<std::mutex> lock(mu_);
  if (object && object->awaitsFileSystemFlush) {
    object->awaitsFileSystemFlush = false;
    awaiting_.erase(std::remove(awaiting_.begin(), awaiting_.end(), object), awaiting_.end());
    if (object->key) {
      auto it = awaitingKeys_.find({object->key->store.get(), object->key->hash});
      if (it != awaitingKeys_.end()) awaitingKeys_.erase(it);
      markUnflushed(object->key->store, object->key->hash, -1);
    }
    return;
  }
  // An object of a group being flushed is that flush's to finish.
  if (!object || !object->file || object->inFlight) return;
  objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
  (void)object->file->Close();
  object->file.reset();
  if (object->key) markUnflushed(object->key->store, object->key->hash, -1);
}

Status durabilityBatch::closeObjectsLocked() {
  for (auto& o : objects_) {
    if (o->file) (void)o->file->Close();
    o->file.reset();
  }
  objects_.clear();
  return Fail(*objectErr_);
}

Status durabilityBatch::flushObjectsLocked(std::unique_lock<std::mutex>& lock, bool drain) {
  if (drain) {
    groupDone_.wait(lock, [&] { return groupsInFlight_ == 0; });
  } else {
    groupDone_.wait(lock, [&] { return groupsInFlight_ < deferredGroupsInFlight; });
  }
  if (objectErr_) return closeObjectsLocked();
  std::vector<std::shared_ptr<deferredObject>> list = std::move(objects_);
  objects_.clear();
  lastWorkers_ = std::min(list.size(), deferredObjectWorkers);
  if (list.empty()) return Ok();

  // The group's files are flushed without the mutex, so that the batch's other writers go on meanwhile. Until the
  // group is settled below, its objects are marked in flight: abandon leaves them alone, and publishing may still give
  // one its key (counted in the registry, and taken back below once its flush succeeded).
  for (auto& o : list) o->inFlight = true;
  ++groupsInFlight_;
  lock.unlock();
  std::vector<std::optional<Error>> slots(list.size());
  workers_->run(list.size(), [&](size_t i) {
    objectWriteFile& file = *list[i]->file;
    std::vector<Error> errs;
    if (auto st = file.Sync(); !st) errs.push_back(st.error());
    if (auto st = file.Close(); !st) errs.push_back(st.error());
    // The object keeps its registry count on failure: a later reuse flushes the published file again.
    if (!errs.empty()) slots[i] = Join(std::move(errs));
  });
  lock.lock();
  std::vector<Error> failed;
  for (size_t i = 0; i < list.size(); ++i) {
    deferredObject& o = *list[i];
    o.file.reset();
    o.inFlight = false;
    if (slots[i]) {
      failed.push_back(std::move(*slots[i]));
    } else if (o.key) {
      markUnflushed(o.key->store, o.key->hash, -1);
    }
  }
  --groupsInFlight_;
  groupDone_.notify_all();
  if (failed.empty()) return objectErr_ ? Fail(*objectErr_) : Ok();
  // A group that failed while another had failed already reports both.
  if (objectErr_) failed.insert(failed.begin(), *objectErr_);
  objectErr_ = Join(std::move(failed));
  return Fail(*objectErr_);
}

Result<std::set<uint64_t>> durabilityBatch::flushFileSystemsLocked() {
  std::set<uint64_t> devices;
  for (const auto& o : awaiting_) devices.insert(o->device);
  std::vector<Error> failed;
  for (uint64_t device : devices) {
    if (auto st = storagefile::FlushFileSystem(*fileSystems_.at(device)); !st) failed.push_back(st.error());
  }
  if (!failed.empty()) {
    // Nothing of the failed flush counts as durable: the objects keep their registry counts (a later reuse flushes
    // each file on its own), and the batch fails for good, as after a failed file flush.
    for (auto& o : awaiting_) o->awaitsFileSystemFlush = false;
    awaiting_.clear();
    awaitingKeys_.clear();
    if (objectErr_) failed.insert(failed.begin(), *objectErr_);
    objectErr_ = Join(std::move(failed));
    return Fail(*objectErr_);
  }
  for (auto& o : awaiting_) {
    o->awaitsFileSystemFlush = false;
    if (o->key) markUnflushed(o->key->store, o->key->hash, -1);
  }
  awaiting_.clear();
  awaitingKeys_.clear();
  return devices;
}

Status durabilityBatch::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  QUILLOMAR_TRY(flushObjectsLocked(lock, true));
  auto covered = flushFileSystemsLocked();
  if (!covered) return Fail(covered.error());

  // Every directory that gained an entry is flushed itself, whether recorded as a barrier or as covered by one:
  // a flush of the objects root does not make the entries of its fan-out directories durable. A directory on a
  // file system flushed whole just now needs nothing more: that flush wrote its entries too.
  std::set<std::string> unique;
  for (const auto& [dir, barrierDir] : directories_) {
    unique.insert(dir);
    unique.insert(barrierDir);
  }
  if (!covered->empty()) {
    for (auto it = unique.begin(); it != unique.end();) {
      struct stat st {};
      const bool skip = ::stat(it->c_str(), &st) == 0 && covered->count(static_cast<uint64_t>(st.st_dev)) > 0;
      it = skip ? unique.erase(it) : std::next(it);
    }
  }
  const std::vector<std::string> dirs(unique.begin(), unique.end());
  std::vector<std::optional<Error>> slots(dirs.size());
  durability_detail::RunParallel(dirs.size(), deferredObjectWorkers, [&](size_t i) {
    if (auto st = barrier_(dirs[i]); !st && !IsNotFound(st.error())) slots[i] = st.error();
  });
  for (auto& slot : slots) {
    if (slot) return Fail(*slot);
  }
  directories_.clear();
  return Ok();
}

Status durabilityBatch::flushObjects() {
  std::unique_lock<std::mutex> lock(mu_);
  QUILLOMAR_TRY(flushObjectsLocked(lock, true));
  auto covered = flushFileSystemsLocked();
  if (!covered) return Fail(covered.error());
  return Ok();
}

void durabilityBatch::release() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    (void)flushObjectsLocked(lock, true);
    // After a failure the waiting objects stay counted as unflushed; otherwise they are made durable like the
    // pending files, so that their registry counts go.
    if (objectErr_) {
      for (auto& o : awaiting_) o->awaitsFileSystemFlush = false;
      awaiting_.clear();
      awaitingKeys_.clear();
    } else {
      (void)flushFileSystemsLocked();
    }
  }
  // The batch may be used again (a clean-up releases it before its owner does); its workers start again then.
  workers_->stop();
}

std::map<std::string, std::string> durabilityBatch::directoriesForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return directories_;
}

size_t durabilityBatch::pendingForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return objects_.size();
}

size_t durabilityBatch::awaitingFileSystemFlushForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return awaiting_.size();
}

size_t durabilityBatch::lastObjectWorkersForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastWorkers_;
}

Status syncFile(durabilityBatch* batch, platform::File& file) {
  if (batch == nullptr) return storagefile::SyncFile(file);
  return batch->syncFile(file);
}

Status syncDirectory(durabilityBatch* batch, std::string_view dir) {
  if (batch == nullptr) return storagefile::syncDirectory(dir);
  return batch->syncDirectory(dir);
}

void release(durabilityBatch* batch) {
  if (batch != nullptr) batch->release();
}

// ---------------------------------------------------------------------------------------------------------------
// Store side
// ---------------------------------------------------------------------------------------------------------------

ObjectStore ObjectStore::inDurabilityBatch(std::shared_ptr<durabilityBatch> b) const {
  ObjectStore copy = *this;
  copy.batch = std::move(b);
  return copy;
}

Status ObjectStore::syncIfUnflushed(const ObjectId& id) const {
  const int64_t count = unflushedCount(packs, id);
  if (count == 0) return Ok();
  if (batch && batch->holds(packs, id)) return Ok();
  auto file = sharedfile::OpenFile(path(id), O_RDWR, 0);
  if (!file) return Fail(file.error());
  std::vector<Error> errs;
  if (auto st = storagefile::SyncFile(*file); !st) errs.push_back(st.error());
  if (auto st = file->Close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return Fail(Join(std::move(errs)));
  clearUnflushed(packs, id, count);
  return Ok();
}

Status ObjectEnvelopeBatch::Retain(const ObjectId& id) const {
  QUILLOMAR_TRY(store.packs->ensureLoaded());
  if (store.packs->lookup(id)) durability->deferDirectory(platform::JoinPath(store.root, "pack"), store.root);
  auto info = sharedfile::Lstat(store.path(id));
  if (!info) {
    if (IsNotFound(info.error())) return Ok();
    return Fail(info.error());
  }
  if (auto st = objectStoreSteps::flushReused(store, id); !st && !IsNotFound(st.error())) return st;
  durability->deferDirectory(store.fanoutDir(id), store.root);
  return Ok();
}

}  // namespace quillomar::objects
