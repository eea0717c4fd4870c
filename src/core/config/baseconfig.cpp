#include "core/config/baseconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::config {

namespace baseconfig_cpp {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Narrows an existing entry this user owns to `perm` when it grants more; entries of other users are left as they
// are (a chmod would fail anyway).
Status Narrow(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathErrno("stat", path, errno));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777 & ~perm) == 0) return Ok();
  if (::chmod(path.c_str(), st.st_mode & perm) != 0) return Fail(PathErrno("chmod", path, errno));
  return Ok();
}

// Creates the database file owner-only before SQLite does, so that SQLite (which gives its side files the mode of
// the database) never makes a readable one.
Status PrepareDatabaseFiles(const std::string& dbPath) {
  int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Fail(PathErrno("open", dbPath, errno));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) QUILLOMAR_TRY(Narrow(dbPath + suffix, 0600));
  return Ok();
}

Status CheckJournalMode(const Context& ctx, sqlitepool::DB& db) {
  std::string answer;
  if (auto st = db.QueryRowContext(ctx, "PRAGMA journal_mode = WAL").Scan(answer); !st) {
    return Failf("failed to enable durable database WAL mode: %w", st.error());
  }
  if (TestHooks().journalModeAnswer) answer = TestHooks().journalModeAnswer(answer);
  if (Lower(answer) != "wal") return Failf("failed to enable durable database WAL mode: got %q", answer);
  return Ok();
}

Status Check(const Context& ctx, sqlitepool::DB& db) {
  QUILLOMAR_TRY(CheckJournalMode(ctx, db));
  if (auto r = db.ExecContext(ctx, "PRAGMA wal_autocheckpoint = 1000"); !r) {
    return Failf("failed to configure WAL checkpointing: %w", r.error());
  }
  std::string integrity;
  if (auto st = db.QueryRowContext(ctx, "PRAGMA quick_check(1)").Scan(integrity); !st) {
    return Failf("config database integrity check failed: %w", st.error());
  }
  if (integrity != "ok") return Failf("config database integrity check failed: %q", integrity);
  if (auto st = RunMigrations(ctx, db); !st) return Failf("failed to run config migrations: %w", st.error());
  return Ok();
}

Result<std::string> EnsureInstallationID(const Context& ctx, sqlitepool::DB& db) {
  std::string id;
  auto read = db.QueryRowContext(ctx, "SELECT installation_id FROM installation_identity WHERE id = 1").Scan(id);
  if (read) return id;
  if (!Is(read.error(), sqlitepool::ErrNoRows())) return Failf("failed to load installation identity: %w", read.error());
  auto fresh = NewV4();
  if (!fresh) return Failf("failed to create installation identity: %w", fresh.error());
  // OR IGNORE plus a second read: another process opening the same home at this moment keeps one identity.
  if (auto r = db.ExecContext(ctx, "INSERT OR IGNORE INTO installation_identity (id, installation_id) VALUES (1, ?)",
                              fresh->String());
      !r) {
    return Failf("failed to create installation identity: %w", r.error());
  }
  if (auto st = db.QueryRowContext(ctx, "SELECT installation_id FROM installation_identity WHERE id = 1").Scan(id);
      !st) {
    return Failf("failed to load installation identity: %w", st.error());
  }
  return id;
}

}  // namespace baseconfig_cpp

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

const sqlmigrate::Plan& ConfigPlan() {
  static const sqlmigrate::Plan plan = [] {
    sqlmigrate::Plan p;
    p.Name = "config database";
    p.Steps = sqlmigrate::MustLoad(ConfigMigrationFiles(), "migrations");
    p.AdoptUnversioned = true;
    return p;
  }();
  return plan;
}

Status RunMigrations(const Context& ctx, sqlitepool::DB& db) { return ConfigPlan().Run(ctx, db); }

std::string BaseConfig::LogsDir() const { return platform::JoinPath(configDir_, "logs"); }
std::string BaseConfig::LLMDebugLogPath() const { return platform::JoinPath(LogsDir(), "llm-debug.log"); }
std::string BaseConfig::ChatImageCacheRoot() const {
  return platform::JoinPath(platform::JoinPath(configDir_, "cache"), "chat-images");
}

std::string BaseConfig::LocalProfile(std::string_view serverAddress, std::string_view userID) const {
  return LocalProfileFor(installID_, serverAddress, userID);
}

Status BaseConfig::Close() {
  if (!open_) return Ok();
  open_ = false;
  return db_.Close();
}

std::string LocalProfileFor(std::string_view installationID, std::string_view serverAddress, std::string_view userID) {
  const std::string user(TrimSpace(userID));
  std::string_view server = TrimSpace(serverAddress);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const std::vector<std::string> parts{std::string(installationID), user.empty() ? std::string() : std::string(server),
                                       user};
  // Three strings always encode.
  const std::string text = json::Marshal(parts, json::kCompact).value_or("");
  return "local-profile:" + Sha256Hex(text);
}

Result<BaseConfig> NewBaseConfig(const Context& ctx) {
  auto home = layout::DefaultLocalHome();
  if (!home) return Fail(home.error());
  return NewBaseConfigWithDir(ctx, *home);
}

Result<BaseConfig> NewBaseConfigWithDir(const Context& ctx, std::string_view dir) {
  using namespace baseconfig_cpp;
  const std::string home(dir);
  if (auto st = platform::MkdirAll(home, 0700); !st) return Failf("failed to create config directory: %w", st.error());
  if (auto st = Narrow(home, 0700); !st) return Failf("failed to create config directory: %w", st.error());

  const std::string dbPath = platform::JoinPath(home, kConfigDBName);
  if (auto st = PrepareDatabaseFiles(dbPath); !st) return Failf("failed to open config database: %w", st.error());
  const std::string dsn = "file:" + sqlitepool::URIPath(dbPath) + "?_busy_timeout=5000&_foreign_keys=1&_synchronous=FULL";
  auto opened = sqlitepool::OpenDirect(ctx, dsn);
  if (!opened) return Failf("failed to open config database: %w", opened.error());

  BaseConfig cfg;
  cfg.db_ = std::move(*opened);
  cfg.open_ = true;
  cfg.db_.SetMaxOpenConns(1);
  cfg.db_.SetMaxIdleConns(1);
  cfg.configDir_ = home;

  auto fail = [&cfg](Error err) -> Result<BaseConfig> {
    (void)cfg.Close();
    return Fail(std::move(err));
  };
  if (auto st = Check(ctx, cfg.db_); !st) return fail(st.error());
  auto id = EnsureInstallationID(ctx, cfg.db_);
  if (!id) return fail(id.error());
  cfg.installID_ = std::move(*id);
  return cfg;
}

Result<bool> HasEncryptedState(const Context& ctx, sqlitepool::Querier& q) {
  int64_t found = 0;
  QUILLOMAR_TRY(q.QueryRowContext(ctx,
                                  "SELECT EXISTS (SELECT 1 FROM datasource_login_profiles)"
                                  " OR EXISTS (SELECT 1 FROM datasource_local_bindings"
                                  " WHERE private_login_ciphertext IS NOT NULL)"
                                  " OR EXISTS (SELECT 1 FROM remote_mcp_local_bindings WHERE auth_ciphertext IS NOT NULL)"
                                  " OR EXISTS (SELECT 1 FROM remote_mcp_credential_profiles)"
                                  " OR EXISTS (SELECT 1 FROM package_registry_credential_profiles)"
                                  " OR EXISTS (SELECT 1 FROM local_mcp_bindings"
                                  " WHERE runtime_secret_ciphertext IS NOT NULL)"
                                  " OR EXISTS (SELECT 1 FROM skill_bindings WHERE runtime_secret_ciphertext IS NOT NULL)"
                                  " OR EXISTS (SELECT 1 FROM encrypted_state_markers)")
                    .Scan(found));
  return found != 0;
}

Status MarkEncryptedState(const Context& ctx, sqlitepool::Querier& q, std::string_view kind) {
  QUILLOMAR_TRY(q.ExecContext(ctx,
                              "INSERT OR IGNORE INTO encrypted_state_markers (kind, marked_at)"
                              " VALUES (?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                              kind));
  return Ok();
}

}  // namespace quillomar::config
