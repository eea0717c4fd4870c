// The process-wide connection pool: entries per connection string, generations that retire the connections of a
// replaced file, and fences over a directory.
//
// One mutex guards the pool. It is never held while a connection is opened, Prepare runs, or a connection is
// closed: work that must happen outside it is collected under it and done after it is released.
#include <pthread.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/VersionControlLib/sqlitepool/driver.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "platform/fs.h"

namespace quillomar::sqlitepool {

namespace pool_detail {

constexpr size_t kMaxIdlePerEntry = 16;
constexpr size_t kMaxIdleTotal = 64;
constexpr int kMaxAttempts = 3;

using platform::CleanPath;

// Whether the cleaned path `p` is `root` itself or lies beneath it (both cleaned). Letter case counts, as it does
// in Linux file names.
bool Inside(const std::string& p, const std::string& root) {
  const bool pAbs = !p.empty() && p[0] == '/';
  const bool rootAbs = !root.empty() && root[0] == '/';
  if (pAbs != rootAbs) return false;
  if (p == root) return true;
  if (root == "/") return true;
  if (root == ".") return p != ".." && !p.starts_with("../");
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

std::optional<platform::FileIdentity> CurrentIdentity(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  return info->id;
}

struct Entry;

struct PooledConn : DriverConn {
  std::string key;
  std::string path;
  uint64_t generation = 0;
  platform::FileIdentity identity;
  bool idle = false;
  std::list<PooledConn*>::iterator entryPos;
  std::list<PooledConn*>::iterator poolPos;
};

struct Entry {
  std::string path;
  std::optional<platform::FileIdentity> identity;
  uint64_t generation = 0;
  int open = 0;
  std::list<PooledConn*> idle;  // oldest first
};

// How one pool-backed handle opens connections.
struct Source {
  std::string key;
  std::string path;
  ConnOptions options;
  std::function<Status(const Context&, DB&)> prepare;
};

// Registered diagnostics.
struct DiagRegistry {
  std::mutex mu;
  std::atomic<int> active{0};
  std::vector<std::pair<std::string, std::shared_ptr<DiagnosticCounters>>> dirs;

  std::shared_ptr<DiagnosticCounters> For(const std::string& path) {
    if (active.load(std::memory_order_relaxed) == 0) return nullptr;
    const std::string clean = CleanPath(path);
    std::lock_guard lock(mu);
    for (auto& [dir, counters] : dirs) {
      if (Inside(clean, dir)) return counters;
    }
    return nullptr;
  }
};

DiagRegistry& Diag() {
  static DiagRegistry* r = new DiagRegistry();  // lives for the process
  return *r;
}

class Pool {
 public:
  Result<PooledConn*> Get(const Context& ctx, const Source& src);
  void Put(PooledConn* conn);
  Result<ReleaseFunc> Fence(std::string_view path);
  void CloseUnder(std::string_view path);
  PoolCounts Counts(std::string_view key);

 private:
  bool FencedLocked(const std::string& clean) const {
    return std::any_of(fences_.begin(), fences_.end(), [&](const std::string& f) { return Inside(clean, f); });
  }
  void RetireLocked(Entry& e, std::vector<PooledConn*>& close);
  void DropLocked(const std::string& key, const std::string& path, uint64_t generation);
  void RemoveIdleLocked(PooledConn* c, Entry& e);
  void OpenCountDownLocked(const std::string& key, Entry& e);
  Result<std::unique_ptr<PooledConn>> OpenNew(const Context& ctx, const Source& src, bool runPrepare);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::list<PooledConn*> idle_;  // every idle connection, in the order they became idle
  std::map<std::string, int> retiring_;
  std::vector<std::string> fences_;
  uint64_t counter_ = 0;
};

Pool*& PoolPointer() {
  static Pool* pool = nullptr;
  return pool;
}

// A forked child must never use or close the connections it inherited (closing them would drop the parent's
// SQLite locks): it starts with an empty pool and leaves the inherited one alone.
void ForgetPoolInChild() { PoolPointer() = new Pool(); }

Pool& ThePool() {
  static std::once_flag once;
  std::call_once(once, [] {
    PoolPointer() = new Pool();  // lives for the process
    pthread_atfork(nullptr, nullptr, ForgetPoolInChild);
  });
  return *PoolPointer();
}

void CloseAll(std::vector<PooledConn*>& conns) {
  for (PooledConn* c : conns) delete c;
  conns.clear();
}

void Pool::RemoveIdleLocked(PooledConn* c, Entry& e) {
  e.idle.erase(c->entryPos);
  idle_.erase(c->poolPos);
  c->idle = false;
}

// One connection of the current generation of `e` is gone: at zero the entry forgets the file, and an entry
// without idle connections leaves the map.
void Pool::OpenCountDownLocked(const std::string& key, Entry& e) {
  if (--e.open > 0) return;
  e.open = 0;
  e.identity.reset();
  if (e.idle.empty()) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.get() == &e) entries_.erase(it);
  }
}

void Pool::DropLocked(const std::string& key, const std::string& path, uint64_t generation) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second->generation == generation) {
    OpenCountDownLocked(key, *it->second);
    return;
  }
  const std::string clean = CleanPath(path);
  auto r = retiring_.find(clean);
  if (r != retiring_.end() && --r->second <= 0) retiring_.erase(r);
}

void Pool::RetireLocked(Entry& e, std::vector<PooledConn*>& close) {
  const int handedOut = e.open - static_cast<int>(e.idle.size());
  if (handedOut > 0) retiring_[CleanPath(e.path)] += handedOut;
  for (PooledConn* c : e.idle) {
    idle_.erase(c->poolPos);
    c->idle = false;
    close.push_back(c);
  }
  e.idle.clear();
  e.identity.reset();
  e.open = 0;
  e.generation = ++counter_;
}

Result<std::unique_ptr<PooledConn>> Pool::OpenNew(const Context& ctx, const Source& src, bool runPrepare) {
  if (runPrepare && src.prepare) {
    DB prep(NewDirectConnector(src.options), 1);
    prep.SetMaxOpenConns(1);
    auto st = src.prepare(ctx, prep);
    auto closed = prep.Close();
    if (!st) return Fail(st.error());
    if (!closed) return Fail(closed.error());
  }
  auto conn = std::make_unique<PooledConn>();
  QUILLOMAR_TRY(OpenDriverConnInto(src.options, *conn));
  auto info = platform::Stat(src.path);
  if (!info) return Fail(info.error());
  conn->identity = info->id;
  conn->key = src.key;
  conn->path = src.path;
  return conn;
}

Result<PooledConn*> Pool::Get(const Context& ctx, const Source& src) {
  const std::string clean = CleanPath(src.path);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto current = CurrentIdentity(src.path);
    std::vector<PooledConn*> close;
    uint64_t noted = 0;
    bool hadIdentity = false;
    {
      std::unique_lock lock(mu_);
      if (FencedLocked(clean)) return Fail(ErrBeingReplaced());
      auto it = entries_.find(src.key);
      if (it == entries_.end()) {
        auto e = std::make_shared<Entry>();
        e->path = src.path;
        e->generation = ++counter_;
        it = entries_.emplace(src.key, std::move(e)).first;
      }
      Entry& e = *it->second;
      if (e.identity && (!current || *current != *e.identity)) RetireLocked(e, close);  // the file was replaced
      if (!e.idle.empty()) {
        PooledConn* c = e.idle.back();
        RemoveIdleLocked(c, e);
        lock.unlock();
        CloseAll(close);
        return c;
      }
      ++e.open;
      noted = e.generation;
      hadIdentity = e.identity.has_value();
    }
    CloseAll(close);

    auto opened = OpenNew(ctx, src, !hadIdentity);

    std::unique_lock lock(mu_);
    if (!opened) {
      DropLocked(src.key, src.path, noted);
      return Fail(opened.error());
    }
    std::unique_ptr<PooledConn> conn = std::move(*opened);
    conn->generation = noted;
    auto it = entries_.find(src.key);
    if (it != entries_.end() && it->second->generation == noted) {
      Entry& e = *it->second;
      if (!e.identity || *e.identity == conn->identity) {
        if (!e.identity && !hadIdentity) e.identity = conn->identity;
        if (e.identity) {
          if (auto d = Diag().For(src.path)) d->opens.fetch_add(1, std::memory_order_relaxed);
          return conn.release();
        }
      }
    }
    // Retired meanwhile, the file changed, or the identity vanished while this connection skipped Prepare.
    DropLocked(src.key, src.path, noted);
    lock.unlock();
    conn.reset();
  }
  return Fail(Errorf("open %s: the database file kept changing while it was opened", src.path));
}

void Pool::Put(PooledConn* conn) {
  const bool reusable = !conn->InTransaction() && !conn->discarded;
  std::vector<PooledConn*> close;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(conn->key);
    if (reusable && it != entries_.end() && it->second->generation == conn->generation &&
        it->second->idle.size() < kMaxIdlePerEntry) {
      Entry& e = *it->second;
      conn->entryPos = e.idle.insert(e.idle.end(), conn);
      conn->poolPos = idle_.insert(idle_.end(), conn);
      conn->idle = true;
      while (idle_.size() > kMaxIdleTotal) {
        PooledConn* oldest = idle_.front();
        auto oe = entries_.find(oldest->key);
        // Idle connections always belong to the current generation of an entry in the map.
        Entry& owner = *oe->second;
        RemoveIdleLocked(oldest, owner);
        close.push_back(oldest);
        OpenCountDownLocked(oldest->key, owner);
      }
    } else {
      DropLocked(conn->key, conn->path, conn->generation);
      close.push_back(conn);
    }
  }
  CloseAll(close);
}

Result<ReleaseFunc> Pool::Fence(std::string_view path) {
  const std::string clean = CleanPath(path);
  std::vector<PooledConn*> close;
  {
    std::lock_guard lock(mu_);
    for (const std::string& f : fences_) {
      if (Inside(f, clean) || Inside(clean, f)) return Fail(ErrBeingReplaced());
    }
    for (const auto& [key, e] : entries_) {
      if (Inside(CleanPath(e->path), clean) && static_cast<int>(e->idle.size()) < e->open) return Fail(ErrInUse());
    }
    for (const auto& [p, n] : retiring_) {
      if (n > 0 && Inside(p, clean)) return Fail(ErrInUse());
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (Inside(CleanPath(it->second->path), clean)) {
        RetireLocked(*it->second, close);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    fences_.push_back(clean);
  }
  CloseAll(close);
  auto done = std::make_shared<std::once_flag>();
  return ReleaseFunc([this, clean, done] {
    std::call_once(*done, [&] {
      std::lock_guard lock(mu_);
      auto it = std::find(fences_.begin(), fences_.end(), clean);
      if (it != fences_.end()) fences_.erase(it);
    });
  });
}

void Pool::CloseUnder(std::string_view path) {
  const std::string clean = CleanPath(path);
  std::vector<PooledConn*> close;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (Inside(CleanPath(it->second->path), clean)) {
        RetireLocked(*it->second, close);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseAll(close);
}

PoolCounts Pool::Counts(std::string_view key) {
  std::lock_guard lock(mu_);
  PoolCounts c;
  c.idleTotal = static_cast<int>(idle_.size());
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    c.idle = static_cast<int>(it->second->idle.size());
    c.open = it->second->open;
  }
  return c;
}

class PoolConnector : public Connector {
 public:
  explicit PoolConnector(Source src) : src_(std::move(src)) {}
  Result<DriverConn*> Connect(const Context& ctx) override {
    auto c = ThePool().Get(ctx, src_);
    if (!c) return Fail(c.error());
    PooledConn* conn = *c;
    conn->diag = Diag().For(src_.path);
    if (conn->diag) conn->diag->connections.fetch_add(1, std::memory_order_relaxed);
    return static_cast<DriverConn*>(conn);
  }
  void Release(DriverConn* conn) override { ThePool().Put(static_cast<PooledConn*>(conn)); }

 private:
  Source src_;
};

class Registration : public DiagnosticsRegistration {
 public:
  Registration(std::string dir, std::shared_ptr<DiagnosticCounters> counters)
      : dir_(std::move(dir)), counters_(std::move(counters)) {}
  ~Registration() override {
    auto& r = Diag();
    std::lock_guard lock(r.mu);
    auto it = std::find_if(r.dirs.begin(), r.dirs.end(), [&](const auto& d) { return d.second == counters_; });
    if (it != r.dirs.end()) {
      r.dirs.erase(it);
      r.active.fetch_sub(1);
    }
  }
  Diagnostics Read() const override {
    Diagnostics d;
    d.Statements = counters_->statements.load();
    d.Rows = counters_->rows.load();
    d.Opens = counters_->opens.load();
    d.Connections = counters_->connections.load();
    return d;
  }

 private:
  std::string dir_;
  std::shared_ptr<DiagnosticCounters> counters_;
};

}  // namespace pool_detail

using namespace pool_detail;

const Error& ErrBeingReplaced() {
  static const Error e = NewSentinel("this Doveza's local data is being replaced; try again");
  return e;
}

const Error& ErrInUse() {
  static const Error e = NewSentinel("this Doveza's local data is in use; try again when the current work finishes");
  return e;
}

Result<DB> Open(const Context& ctx, const Database& database) {
  auto options = ParseDSN(database.DSN);
  if (!options) return Fail(options.error());
  if (database.Path.empty()) return Fail(Errorf("sqlite database %q has no file path", database.DSN));
  Source src{database.DSN, database.Path, std::move(*options), database.Prepare};
  DB db(std::make_shared<PoolConnector>(std::move(src)), 0);
  QUILLOMAR_TRY(db.PingContext(ctx));
  return db;
}

Result<ReleaseFunc> Fence(std::string_view path) { return ThePool().Fence(path); }

void CloseUnder(std::string_view path) { ThePool().CloseUnder(path); }

PoolCounts CountsFor(std::string_view dsn) { return ThePool().Counts(dsn); }

std::unique_ptr<DiagnosticsRegistration> RegisterDiagnostics(std::string_view dir) {
  auto counters = std::make_shared<DiagnosticCounters>();
  auto& r = Diag();
  {
    std::lock_guard lock(r.mu);
    r.dirs.emplace_back(CleanPath(dir), counters);
    r.active.fetch_add(1);
  }
  return std::make_unique<Registration>(CleanPath(dir), counters);
}

}  // namespace quillomar::sqlitepool
