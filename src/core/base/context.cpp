#include "core/base/context.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillomar {

// One node of the context tree. A cancellable node owns the cancellation state; a value node only adds a value and
// forwards cancellation questions to the nearest cancellable ancestor.
struct Context::Node {
  std::shared_ptr<Node> parent;
  // Value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // Cancellable nodes.
  bool cancellable = false;
  std::shared_ptr<Node> cancelNode;  // for value nodes: the nearest cancellable ancestor (may be null)
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The registration with the parent's cancellation; dropped when this node is destroyed.
  CancelRegistration parentRegistration;
  // This node's entry in the deadline timer's queue (timer null when it has none). The entry goes when the node
  // ends or is destroyed, so that a queue of cancelled timeouts does not wait for their deadlines to pass.
  void* timer = nullptr;
  Clock::time_point timerWhen;
  uint64_t timerId = 0;

  ~Node();
};

namespace context_impl {

using Node = Context::Node;

void DropTimerEntry(Node& node);

void Cancel(const std::shared_ptr<Node>& node, const Error& err, const Error& cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(node->mu);
    if (node->err) return;
    node->err = err;
    node->cause = cause;
    callbacks.swap(node->callbacks);
  }
  node->cv.notify_all();
  DropTimerEntry(*node);
  for (auto& [id, fn] : callbacks) fn();
}

// Fires deadlines: one thread for the process, started on first use, never stopped (it holds only weak references).
class DeadlineTimer {
 public:
  // The timer of this process. Only the forking thread survives a fork, so a child has no timer thread and may hold a
  // copy of the parent's mutex taken mid-use: a process whose id differs from the timer's owner starts a fresh timer
  // and abandons the copied one. Timers are leaked on purpose: each lives until its process ends.
  static DeadlineTimer& Get() {
    const pid_t pid = ::getpid();
    DeadlineTimer* timer = instance_.load(std::memory_order_acquire);
    while (timer == nullptr || timer->owner_ != pid) {
      auto* fresh = new DeadlineTimer(pid);
      if (instance_.compare_exchange_strong(timer, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *timer;
  }

  // Queues the node's deadline and notes the entry in the node.
  void Add(Clock::time_point when, const std::shared_ptr<Node>& node) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      queue_.emplace(Key{when, id}, node);
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
    bool ended = false;
    {
      std::lock_guard lock(node->mu);
      node->timer = this;
      node->timerWhen = when;
      node->timerId = id;
      ended = node->err.has_value();
    }
    // Ended meanwhile (its parent was cancelled on another thread): its cancellation found no entry to drop.
    if (ended) DropTimerEntry(*node);
  }

  // Removes an entry. A timer copied into a forked child is abandoned (its mutex may have been copied while held),
  // so only the owner process touches it.
  void Remove(Clock::time_point when, uint64_t id) {
    if (owner_ != ::getpid()) return;
    std::lock_guard lock(mu_);
    queue_.erase(Key{when, id});
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto node = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (node) {
        lock.unlock();
        Cancel(node, ErrDeadlineExceeded(), ErrDeadlineExceeded());
        // The last reference may be this one: the node's destructor takes the timer's mutex.
        node.reset();
        lock.lock();
      }
    }
  }

  explicit DeadlineTimer(pid_t owner) : owner_(owner) {}

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Entries in deadline order. An entry holds its node weakly; it is removed when the node ends or is destroyed.
  std::map<Key, std::weak_ptr<Node>> queue_;
  uint64_t nextId_ = 1;
  bool started_ = false;
  static inline std::atomic<DeadlineTimer*> instance_{nullptr};
};

void DropTimerEntry(Node& node) {
  void* timer = nullptr;
  Clock::time_point when;
  uint64_t id = 0;
  {
    std::lock_guard lock(node.mu);
    std::swap(timer, node.timer);
    when = node.timerWhen;
    id = node.timerId;
  }
  if (timer != nullptr) static_cast<DeadlineTimer*>(timer)->Remove(when, id);
}

std::shared_ptr<Node> CancelNodeOf(const std::shared_ptr<Node>& node) {
  if (!node) return nullptr;
  return node->cancellable ? node : node->cancelNode;
}

std::shared_ptr<Node> NewCancellable(const Context& parent, const std::shared_ptr<Node>& parentNode) {
  auto node = std::make_shared<Node>();
  node->parent = parentNode;
  node->cancellable = true;
  if (auto pc = CancelNodeOf(parentNode)) node->deadline = pc->deadline;
  std::weak_ptr<Node> weak = node;
  node->parentRegistration = parent.OnCancel([weak, parent] {
    if (auto n = weak.lock()) {
      Cancel(n, *parent.Err(), parent.Cause().value_or(ErrCancelled()));
    }
  });
  return node;
}

}  // namespace context_impl

Context::Node::~Node() {
  if (timer != nullptr) static_cast<context_impl::DeadlineTimer*>(timer)->Remove(timerWhen, timerId);
}

size_t DeadlineTimerQueueSizeForTesting() { return context_impl::DeadlineTimer::Get().Size(); }

void CancelFunc::operator()() const { (*this)(ErrCancelled()); }

void CancelFunc::operator()(const Error& cause) const {
  if (!state_) return;
  context_impl::Cancel(std::static_pointer_cast<Context::Node>(state_), ErrCancelled(), cause);
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Stop(); }

bool CancelRegistration::Stop() {
  if (!state_ || id_ == 0) return false;
  auto node = std::static_pointer_cast<Context::Node>(state_);
  bool removed = false;
  {
    std::lock_guard lock(node->mu);
    removed = node->callbacks.erase(id_) > 0;
  }
  state_.reset();
  id_ = 0;
  return removed;
}

Context Context::Background() { return Context(nullptr); }

std::optional<Error> Context::Err() const {
  auto node = context_impl::CancelNodeOf(node_);
  if (!node) return std::nullopt;
  {
    std::lock_guard lock(node->mu);
    if (node->err) return node->err;
  }
  // The timer thread may lag; a deadline that has passed counts as reached now.
  if (node->deadline && Clock::now() >= *node->deadline) {
    context_impl::Cancel(node, ErrDeadlineExceeded(), ErrDeadlineExceeded());
    std::lock_guard lock(node->mu);
    return node->err;
  }
  return std::nullopt;
}

std::optional<Error> Context::Cause() const {
  if (!Err()) return std::nullopt;
  auto node = context_impl::CancelNodeOf(node_);
  std::lock_guard lock(node->mu);
  return node->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto node = context_impl::CancelNodeOf(node_);
  if (!node) return std::nullopt;
  return node->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto node = context_impl::CancelNodeOf(node_);
  if (!node) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(node->mu);
  for (;;) {
    if (node->err) return true;
    auto limit = until;
    if (node->deadline && *node->deadline < limit) limit = *node->deadline;
    if (Clock::now() >= limit) break;
    node->cv.wait_until(lock, limit);
  }
  lock.unlock();
  return Err().has_value();
}

Status Context::Wait() const {
  auto node = context_impl::CancelNodeOf(node_);
  // Nothing can end a context without a cancellable ancestor: the wait would never return and nobody would learn why.
  if (!node) return Fail(ErrNeverDone());
  while (!WaitFor(std::chrono::hours(24))) {
  }
  return Ok();
}

const Error& ErrNeverDone() {
  static const Error err = NewSentinel("wait on a context that can never be done");
  return err;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  auto node = context_impl::CancelNodeOf(node_);
  if (!node) return reg;
  if (!Err()) {
    std::lock_guard lock(node->mu);
    if (!node->err) {
      reg.state_ = node;
      reg.id_ = node->nextId++;
      node->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::shared_ptr<const void> Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (!n->cancellable && n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = context_impl::NewCancellable(parent, parent.node_);
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = context_impl::NewCancellable(parent, parent.node_);
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
    context_impl::DeadlineTimer::Get().Add(deadline, node);
  }
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  node->cancelNode = context_impl::CancelNodeOf(parent.node_);
  return Context(node);
}

}  // namespace quillomar
