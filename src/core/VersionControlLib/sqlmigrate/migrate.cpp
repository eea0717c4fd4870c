// The migration runner: inspection, the upgrade under the write lock, backup copies and foreign-key checks.
#include "core/VersionControlLib/sqlmigrate/migrate.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/random.h"
#include "platform/fs.h"

namespace quillomar::sqlmigrate {

namespace migrate_detail {

using sqlitepool::Conn;
using sqlitepool::Ignore;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations(version TEXT PRIMARY KEY, applied_at DATETIME NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP)";
constexpr std::string_view kInsertVersion = "INSERT INTO schema_migrations(version) VALUES(?)";
constexpr auto kStaleTemporary = std::chrono::hours(1);

// Database files this process has upgraded or found current: their backups are left alone for the rest of the
// process, so a copy made by an upgrade survives at least until another process finds the database current.
struct SeenSet {
  std::mutex mu;
  std::set<std::string> paths;
};
SeenSet& Seen() {
  static SeenSet* s = new SeenSet();  // lives for the process
  return *s;
}
void MarkSeen(const std::string& path) {
  std::lock_guard lock(Seen().mu);
  Seen().paths.insert(path);
}
// Adds the path; false when it was there already.
bool MarkSeenFirst(const std::string& path) {
  std::lock_guard lock(Seen().mu);
  return Seen().paths.insert(path).second;
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

bool IsKeptBackupName(std::string_view name, std::string_view base) {
  return name.size() > base.size() + 5 && name.starts_with(base) && name.substr(base.size()).starts_with(".pre-") &&
         name.ends_with(".bak");
}

bool IsTemporaryBackupName(std::string_view name, std::string_view base) {
  return name.size() > base.size() + 5 && name.starts_with(base) && name.substr(base.size()).starts_with(".pre-") &&
         name.ends_with(".bak.tmp");
}

// The regular files of a directory; a failure gives what was read so far (listing serves clean-up only).
std::vector<std::string> RegularFileNames(const std::string& dir) {
  std::vector<std::string> names;
  auto d = platform::OpenDirectory(dir);
  if (!d) return names;
  platform::DirReader reader(*d);
  std::vector<platform::DirEntry> batch;
  for (;;) {
    batch.clear();
    auto n = reader.Next(256, batch);
    if (!n || *n == 0) break;
    for (auto& e : batch) {
      if (e.kind == platform::FileKind::kRegular) names.push_back(std::move(e.name));
    }
  }
  return names;
}

// After a run that found the database current: the first such run of each process deletes the kept backups and
// the temporary copies older than an hour (younger ones may belong to a run in another process).
void RemoveOldBackups(const std::string& file) {
  if (file.empty() || !MarkSeenFirst(file)) return;
  const std::string dir = DirOf(file);
  const std::string base = BaseOf(file);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : RegularFileNames(dir)) {
    const std::string path = JoinPath(dir, name);
    if (IsKeptBackupName(name, base)) {
      (void)sharedfile::Remove(path);
    } else if (IsTemporaryBackupName(name, base)) {
      auto info = sharedfile::Lstat(path);
      if (info && info->modTime < now - kStaleTemporary) (void)sharedfile::Remove(path);
    }
  }
}

// The database's file: the "file" column of the first row of PRAGMA database_list; empty for an in-memory one.
Result<std::string> DatabaseFile(const Context& ctx, Conn& conn) {
  std::optional<std::string> file;
  Ignore seq, name;
  auto st = conn.QueryRowContext(ctx, "PRAGMA database_list").Scan(seq, name, file);
  if (!st) return Fail(st.error());
  return file.value_or("");
}

// VACUUM INTO a new temporary file beside the database, flushed to disk. Returns the temporary file's path.
Result<std::string> MakeBackup(const Context& ctx, Conn& conn, const std::string& file) {
  uint64_t random = 0;
  QUILLOMAR_TRY(FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&random), sizeof random)));
  const std::string tmp = file + ".pre-" + std::to_string(random) + ".bak.tmp";
  uint32_t perm = 0644;
  if (auto info = platform::Stat(file)) perm = info->Perm() & 0666u;
  {
    auto created = sharedfile::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (!created) return Fail(created.error());
    if (auto closed = created->Close(); !closed) {
      (void)sharedfile::Remove(tmp);
      return Fail(closed.error());
    }
  }
  auto copy = [&]() -> Status {
    QUILLOMAR_TRY(conn.ExecContext(ctx, "VACUUM INTO ?", tmp));
    auto f = sharedfile::OpenFile(tmp, O_WRONLY, 0);
    if (!f) return Fail(f.error());
    QUILLOMAR_TRY(storagefile::SyncFile(*f));
    return f->Close();
  };
  if (auto st = copy(); !st) {
    (void)sharedfile::Remove(tmp);
    return Fail(st.error());
  }
  return tmp;
}

// Keeps the temporary copy under its kept name, replacing one of that name, and deletes the other kept backups
// that existed before.
Status KeepBackup(const std::string& tmp, const std::string& file, const std::string& version) {
  const std::string dir = DirOf(file);
  const std::string base = BaseOf(file);
  const std::string keptName = base + ".pre-" + version + ".bak";
  std::vector<std::string> before;
  for (const std::string& name : RegularFileNames(dir)) {
    if (IsKeptBackupName(name, base) && name != keptName) before.push_back(name);
  }
  QUILLOMAR_TRY(sharedfile::Rename(tmp, JoinPath(dir, keptName)));
  QUILLOMAR_TRY(storagefile::syncDirectory(dir));
  for (const std::string& name : before) (void)sharedfile::Remove(JoinPath(dir, name));
  return Ok();
}

// "PRAGMA foreign_key_check", each row described by its table, row id and referenced table.
Result<std::set<std::string>> ForeignKeyViolations(const Context& ctx, Conn& conn) {
  std::set<std::string> out;
  auto rows = conn.QueryContext(ctx, "PRAGMA foreign_key_check");
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string table, parent;
    std::optional<int64_t> rowid;
    Ignore fkid;
    QUILLOMAR_TRY(rows->Scan(table, rowid, parent, fkid));
    out.insert(Format("%s row %d references a missing %s", table, rowid.value_or(0), parent));
  }
  QUILLOMAR_TRY(rows->Err());
  return out;
}

// Runs `fn` when the scope ends unless dismissed.
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace migrate_detail

using namespace migrate_detail;

const Error& ErrNewerFormat() {
  static const Error e =
      Error("newer_format: made by a newer Quillomar; update Quillomar (existing data was not changed)")
          .WithCode("newer_format");
  return e;
}

Result<Inspection> Plan::Inspect(const Context& ctx, Querier& q) const {
  const std::string label = Name.empty() ? "database" : Name;
  auto refuse = [&] { return Fail(Errorf("%s: %w", label, ErrNewerFormat())); };
  int64_t exists = 0;
  QUILLOMAR_TRY(q.QueryRowContext(ctx,
                                  "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                  "name='schema_migrations')")
                    .Scan(exists));
  Inspection out;
  if (exists != 0) {
    std::set<std::string> applied;
    auto rows = q.QueryContext(ctx, "SELECT version FROM schema_migrations");
    if (!rows) return Fail(rows.error());
    bool unknown = false;
    while (rows->Next()) {
      std::optional<std::string> v;
      QUILLOMAR_TRY(rows->Scan(v));
      if (!v) {
        unknown = true;
        continue;
      }
      applied.insert(std::move(*v));
    }
    QUILLOMAR_TRY(rows->Err());
    if (unknown) return refuse();
    std::set<std::string> known(BaselineVersions.begin(), BaselineVersions.end());
    for (const Step& s : Steps) known.insert(s.Version);
    for (const std::string& v : applied) {
      if (!known.contains(v)) return refuse();
    }
    for (const std::string& b : BaselineVersions) {
      if (!applied.contains(b)) return refuse();
    }
    for (const Step& s : Steps) {
      if (!applied.contains(s.Version)) out.Pending.push_back(s);
    }
    return out;
  }
  int64_t count = 0;
  QUILLOMAR_TRY(q.QueryRowContext(ctx, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").Scan(count));
  if (count != 0 && !AdoptUnversioned) return refuse();
  out.New = true;
  // Run records the baseline versions as applied when it initialises the database: a step of one of them is
  // already part of the schema and must not run (or be recorded) a second time.
  const std::set<std::string> baseline(BaselineVersions.begin(), BaselineVersions.end());
  for (const Step& s : Steps) {
    if (!baseline.contains(s.Version)) out.Pending.push_back(s);
  }
  return out;
}

Status Plan::Run(const Context& ctx, sqlitepool::DB& db) const {
  const std::string label = Name.empty() ? "database" : Name;
  const Context bg = Context::Background();
  auto conn = db.Conn(ctx);
  if (!conn) return Fail(conn.error());
  Conn& c = *conn;

  // 1. A first look inside a read transaction; nothing is written when it fails or refuses.
  if (auto r = c.ExecContext(ctx, "BEGIN"); !r) return Fail(Errorf("failed to read %s schema: %w", label, r.error()));
  auto first = Inspect(ctx, c);
  auto rolledBack = c.ExecContext(bg, "ROLLBACK");
  if (!first) return Fail(first.error());
  if (!rolledBack) return Fail(rolledBack.error());

  // 2. The database's file, for backups.
  std::string file;
  if (!first->New) {
    auto f = DatabaseFile(ctx, c);
    if (!f) return Fail(f.error());
    file = *f;
  }

  // 3. Current already.
  if (!first->New && first->Pending.empty()) {
    RemoveOldBackups(file);
    return Ok();
  }

  // 4. A copy of the database as it was, removed on every way out unless kept below.
  std::string tmpBackup;
  bool keptBackup = false;
  Finally dropTemporary([&] {
    if (!tmpBackup.empty() && !keptBackup) (void)sharedfile::Remove(tmpBackup);
  });
  if (!first->New && !file.empty()) {
    auto b = MakeBackup(ctx, c, file);
    if (!b) return Fail(Errorf("failed to back up %s before upgrading: %w", label, b.error()));
    tmpBackup = *b;
  }

  // 5. Foreign keys stay unenforced while the steps rebuild tables; violations are compared instead.
  int64_t foreignKeys = 0;
  QUILLOMAR_TRY(c.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(foreignKeys));
  const bool enforced = foreignKeys != 0;
  if (enforced) QUILLOMAR_TRY(c.ExecContext(ctx, "PRAGMA foreign_keys=OFF"));
  Finally restoreForeignKeys([&] {
    if (enforced) (void)c.ExecContext(bg, "PRAGMA foreign_keys=ON");
  });

  // 6. The database's single write lock.
  if (auto r = c.ExecContext(ctx, "BEGIN IMMEDIATE"); !r) {
    return Fail(Errorf("failed to lock %s schema: %w", label, r.error()));
  }
  bool committed = false;
  Finally rollback([&] {
    if (!committed && c.InTransaction()) (void)c.ExecContext(bg, "ROLLBACK");
  });

  // 7. Another runner may have done the work meanwhile.
  auto second = Inspect(ctx, c);
  if (!second) return Fail(second.error());

  // 8. Keep the copy only when it shows the database as it was before the steps about to run.
  if (!tmpBackup.empty() && !second->New && !second->Pending.empty() &&
      second->Pending.front().Version == first->Pending.front().Version) {
    auto kept = KeepBackup(tmpBackup, file, second->Pending.front().Version);
    keptBackup = kept.has_value() || !sharedfile::Lstat(tmpBackup).has_value();
    if (!kept) return Fail(Errorf("failed to back up %s before upgrading: %w", label, kept.error()));
  }

  // 10. A concurrent runner finished the work: nothing to write.
  if (!second->New && second->Pending.empty()) return Ok();

  // 9. The upgrade, in one transaction.
  std::set<std::string> violationsBefore;
  if (enforced) {
    auto v = ForeignKeyViolations(ctx, c);
    if (!v) return Fail(v.error());
    violationsBefore = std::move(*v);
  }
  if (second->New) {
    QUILLOMAR_TRY(c.ExecContext(ctx, kCreateTable));
    if (!IsBlank(Schema)) {
      if (auto r = c.ExecContext(ctx, Schema); !r) {
        return Fail(Errorf("failed to initialize %s schema: %w", label, r.error()));
      }
    }
    for (const std::string& v : BaselineVersions) QUILLOMAR_TRY(c.ExecContext(ctx, kInsertVersion, v));
  }
  for (const Step& step : second->Pending) {
    Status applied = Ok();
    if (step.Apply) {
      applied = step.Apply(ctx, c);
    } else if (!IsBlank(step.SQL)) {
      auto r = c.ExecContext(ctx, step.SQL);
      if (!r) applied = Fail(r.error());
    }
    if (!applied) return Fail(Errorf("failed to apply %s migration %s: %w", label, step.Version, applied.error()));
    QUILLOMAR_TRY(c.ExecContext(ctx, kInsertVersion, step.Version));
  }
  if (enforced) {
    auto after = ForeignKeyViolations(ctx, c);
    if (!after) return Fail(after.error());
    std::vector<std::string> added;
    for (const std::string& v : *after) {
      if (!violationsBefore.contains(v)) added.push_back(v);
    }
    if (!added.empty()) {
      std::string joined;
      for (size_t i = 0; i < added.size() && i < 5; ++i) {
        if (i > 0) joined += "; ";
        joined += added[i];
      }
      return Fail(Errorf("%s migrations broke foreign keys: %w", label, Error(joined)));
    }
  }
  if (auto r = c.ExecContext(ctx, "COMMIT"); !r) {
    return Fail(Errorf("failed to commit %s schema: %w", label, r.error()));
  }
  committed = true;
  if (!file.empty() && !first->New) MarkSeen(file);
  return Ok();
}

Result<std::vector<Step>> Load(EmbeddedFS files, std::string_view dir) {
  std::string prefix(dir);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += '/';
  bool found = prefix.empty();
  std::vector<Step> steps;
  for (const EmbeddedFile& f : files) {
    if (!f.Path.starts_with(prefix)) continue;
    found = true;
    const std::string_view rest = f.Path.substr(prefix.size());
    // Entries in subdirectories are directories of this one, not steps.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    if (!rest.ends_with(".sql")) continue;
    steps.push_back(Step{std::string(rest.substr(0, rest.size() - 4)), std::string(f.Data), nullptr});
  }
  if (!found) {
    return Fail(Errorf("failed to read migrations: %w", PathError("open", dir, ErrNotExist())));
  }
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.Version < b.Version; });
  return steps;
}

std::vector<Step> MustLoad(EmbeddedFS files, std::string_view dir) {
  auto steps = Load(files, dir);
  if (!steps) {
    std::fprintf(stderr, "%s\n", steps.error().Message().c_str());
    std::abort();
  }
  return std::move(*steps);
}

}  // namespace quillomar::sqlmigrate
