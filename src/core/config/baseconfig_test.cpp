#include "core/config/baseconfig.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "testing/tempdir.h"

namespace quillomar::config {
namespace {

const Context bg = Context::Background();

sqlitepool::DB OpenRaw(const std::string& path) {
  auto db = sqlitepool::OpenDirect(
      bg, "file:" + sqlitepool::URIPath(path) + "?_busy_timeout=5000&_foreign_keys=1&_synchronous=FULL");
  EXPECT_TRUE(db) << db.error().Message();
  return std::move(*db);
}

std::vector<std::string> Versions(sqlitepool::Querier& q) {
  std::vector<std::string> out;
  auto rows = q.QueryContext(bg, "SELECT version FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(rows);
  while (rows->Next()) {
    std::string v;
    EXPECT_TRUE(rows->Scan(v));
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> AllVersions() {
  std::vector<std::string> out;
  for (const auto& s : ConfigPlan().Steps) out.push_back(s.Version);
  return out;
}

int64_t Count(sqlitepool::Querier& q, const std::string& table) {
  int64_t n = -1;
  // Table names come from the test's own list, never from input.
  EXPECT_TRUE(q.QueryRowContext(bg, "SELECT count(*) FROM " + table).Scan(n)) << table;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigDBTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.Path("home"); }
  std::string DBPath() const { return dir_.Path("home/config.db"); }
  BaseConfig Open() {
    auto cfg = NewBaseConfigWithDir(bg, Home());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return std::move(*cfg);
  }
  testing::TempDir dir_;
};

TEST_F(ConfigDBTest, FreshDatabase) {
  BaseConfig cfg = Open();
  EXPECT_EQ(Versions(cfg.DB()), AllVersions());
  ASSERT_EQ(AllVersions().size(), 11u);
  EXPECT_EQ(AllVersions().front(), "001_local_mcp_scope_config");
  EXPECT_EQ(AllVersions().back(), "011_external_assistant_request_directory");

  std::string name, version, env, theme, lang, prefs, level, project, storage;
  int64_t debug = -1, logging = -1;
  std::optional<std::string> provider = "x";
  ASSERT_TRUE(cfg.DB()
                  .QueryRowContext(bg,
                                   "SELECT app_name, app_version, app_environment, app_debug, ui_theme, ui_language,"
                                   " ui_preferences, logging_level, logging_enabled, project_settings,"
                                   " storage_settings, current_llm_provider FROM app_config WHERE id = 1")
                  .Scan(name, version, env, debug, theme, lang, prefs, level, logging, project, storage, provider));
  EXPECT_EQ(name, "Quillomar Zel V2");
  EXPECT_EQ(version, "0.1.0");
  EXPECT_EQ(env, "local");
  EXPECT_EQ(debug, 0);
  EXPECT_EQ(theme, "light");
  EXPECT_EQ(lang, "en");
  EXPECT_EQ(prefs, "{}");
  EXPECT_EQ(level, "info");
  EXPECT_EQ(logging, 1);
  EXPECT_EQ(project, "{}");
  EXPECT_EQ(storage, "{}");
  EXPECT_FALSE(provider.has_value());
  EXPECT_EQ(Count(cfg.DB(), "app_config"), 1);
  EXPECT_EQ(Count(cfg.DB(), "installation_identity"), 1);
  for (const char* t :
       {"llm_providers", "smart_folders", "datasource_login_profiles", "datasource_local_bindings",
        "capability_local_creations", "remote_mcp_credential_profiles", "remote_mcp_local_bindings",
        "local_mcp_bindings", "local_mcp_binding_generations", "package_registry_credential_profiles",
        "skill_bindings", "skill_binding_publications", "cloud_account", "encrypted_state_markers",
        "external_assistant_connections", "external_assistant_deliveries", "external_assistant_revisions",
        "company_ai_teams"}) {
    EXPECT_EQ(Count(cfg.DB(), t), 0) << t;
  }
  int64_t gone = -1;
  ASSERT_TRUE(cfg.DB()
                  .QueryRowContext(bg, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'standalone_app%'")
                  .Scan(gone));
  EXPECT_EQ(gone, 0);

  // Identity: a v4 UUID, kept across reopening.
  auto id = ParseUuid(cfg.InstallationID());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(id->String(), cfg.InstallationID());
  const std::string first = cfg.InstallationID();
  ASSERT_TRUE(cfg.Close());
  BaseConfig again = Open();
  EXPECT_EQ(again.InstallationID(), first);
  EXPECT_EQ(again.ConfigDir(), Home());
  EXPECT_EQ(again.LogsDir(), Home() + "/logs");
  EXPECT_EQ(again.LLMDebugLogPath(), Home() + "/logs/llm-debug.log");
  EXPECT_EQ(again.ChatImageCacheRoot(), Home() + "/cache/chat-images");
  EXPECT_FALSE(std::filesystem::exists(again.LogsDir()));

  // Owner-only home and database files.
  struct stat st {};
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = DBPath() + suffix;
    if (::stat(p.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
  }
}

TEST_F(ConfigDBTest, ExistingWideHomeAndFilesAreNarrowed) {
  std::filesystem::create_directories(Home());
  ::chmod(Home().c_str(), 0755);
  { Open().Close(); }
  ::chmod(DBPath().c_str(), 0644);
  BaseConfig cfg = Open();
  struct stat st {};
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigDBTest, UpdatedAtMoves) {
  BaseConfig cfg = Open();
  auto& db = cfg.DB();
  // Rows written with an old time; the triggers must replace it on any update.
  ASSERT_TRUE(db.ExecContext(bg, "DELETE FROM app_config"));
  ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO app_config (id, updated_at) VALUES (1, '2000-01-01 00:00:00')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO llm_providers (id, name, provider_type, config, updated_at)"
                             " VALUES ('p', 'n', 't', '{}', '2000-01-01 00:00:00')"));
  ASSERT_TRUE(db.ExecContext(bg, "UPDATE app_config SET ui_theme = 'dark'"));
  ASSERT_TRUE(db.ExecContext(bg, "UPDATE llm_providers SET config = '{\"a\":1}'"));
  for (const char* table : {"app_config", "llm_providers"}) {
    std::string at;
    ASSERT_TRUE(db.QueryRowContext(bg, std::string("SELECT updated_at FROM ") + table).Scan(at));
    EXPECT_NE(at, "2000-01-01 00:00:00") << table;
    EXPECT_EQ(at.size(), 19u) << at;
  }
}

TEST_F(ConfigDBTest, BindingGenerationsAndCascade) {
  BaseConfig cfg = Open();
  auto& db = cfg.DB();
  ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO smart_folders (id, path, last_opened_at) VALUES ('f', '/f', 't')"));
  const std::string insert =
      "INSERT INTO local_mcp_bindings (folder_id, server_id, content_ref, lock_object_hash, runtime_bundle_digest,"
      " artifact_digest, artifact_path, platform, launch_plan_hash, updated_at)"
      " VALUES ('f', 's', 'c', 'l', 'r', 'a', 'p', 'x', 'h', 't')";
  auto generation = [&] {
    int64_t g = 0;
    EXPECT_TRUE(db.QueryRowContext(bg,
                                   "SELECT generation FROM local_mcp_binding_generations"
                                   " WHERE folder_id = 'f' AND server_id = 's'")
                    .Scan(g));
    return g;
  };
  ASSERT_TRUE(db.ExecContext(bg, insert));
  EXPECT_EQ(generation(), 1);
  ASSERT_TRUE(db.ExecContext(bg, "UPDATE local_mcp_bindings SET launch_approved = 1"));
  EXPECT_EQ(generation(), 2);
  ASSERT_TRUE(db.ExecContext(bg, "DELETE FROM local_mcp_bindings"));
  EXPECT_EQ(generation(), 3);

  ASSERT_TRUE(db.ExecContext(bg, insert));
  EXPECT_EQ(generation(), 4);
  ASSERT_TRUE(db.ExecContext(bg, "DELETE FROM smart_folders WHERE id = 'f'"));
  EXPECT_EQ(Count(db, "local_mcp_bindings"), 0);
  EXPECT_EQ(Count(db, "local_mcp_binding_generations"), 0);
}

TEST_F(ConfigDBTest, RefusedRows) {
  BaseConfig cfg = Open();
  auto& db = cfg.DB();
  ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO smart_folders (id, path, last_opened_at) VALUES ('f', '/f', 't')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO datasource_login_profiles (id, connector_id, label, ciphertext, nonce,"
                             " algorithm, created_at, updated_at) VALUES ('lp', 'c', 'L', x'00', x'00',"
                             " 'AES-256-GCM', 't', 't')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO datasource_local_bindings (folder_id, capability_id, connector_id,"
                             " login_profile_id, revision) VALUES ('f', 'ok', 'c', 'lp', 'r')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO external_assistant_connections (id, client_key, name, state,"
                             " requested_folder_id, requested_at) VALUES ('w1', 'k', 'n', 'waiting', 'f', 't')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO external_assistant_connections (id, client_key, name, folder_id, outside,"
                             " state, requested_at) VALUES ('o1', 'k', 'n', 'f', 1, 'connected', 't')"));
  const std::pair<std::string, std::string> refused[] = {
      {"profile and private login",
       "INSERT INTO datasource_local_bindings (folder_id, capability_id, connector_id, private_login_ciphertext,"
       " private_login_nonce, private_login_algorithm, private_login_key_version, login_profile_id, revision)"
       " VALUES ('f', 'b', 'c', x'00', x'00', 'AES-256-GCM', 1, 'lp', 'r')"},
      {"ciphertext without nonce",
       "INSERT INTO datasource_local_bindings (folder_id, capability_id, connector_id, private_login_ciphertext,"
       " private_login_algorithm, private_login_key_version, revision)"
       " VALUES ('f', 'c', 'c', x'00', 'AES-256-GCM', 1, 'r')"},
      {"unknown Doveza",
       "INSERT INTO datasource_local_bindings (folder_id, capability_id, connector_id, revision)"
       " VALUES ('nope', 'd', 'c', 'r')"},
      {"referenced login profile", "DELETE FROM datasource_login_profiles WHERE id = 'lp'"},
      {"second settings row", "INSERT INTO app_config (id) VALUES (2)"},
      {"preferences not an object", "UPDATE app_config SET ui_preferences = '[]'"},
      {"second waiting request",
       "INSERT INTO external_assistant_connections (id, client_key, name, state, requested_folder_id,"
       " requested_at) VALUES ('w2', 'k', 'n2', 'waiting', 'f', 't')"},
      {"second outside connection",
       "INSERT INTO external_assistant_connections (id, client_key, name, folder_id, outside, state,"
       " requested_at) VALUES ('o2', 'k', 'n', 'g', 1, 'connected', 't')"},
      {"connected without Doveza",
       "INSERT INTO external_assistant_connections (id, client_key, name, state, requested_at)"
       " VALUES ('c3', 'k3', 'n', 'connected', 't')"},
      {"waiting outside",
       "INSERT INTO external_assistant_connections (id, client_key, name, outside, state, requested_at)"
       " VALUES ('c4', 'k4', 'n', 1, 'waiting', 't')"},
  };
  for (const auto& [name, sql] : refused) {
    auto r = db.ExecContext(bg, sql);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(sqlitepool::IsConstraint(r.error())) << name << ": " << r.error().Message();
  }
}

TEST(MigrationsLockTest, ListsEveryEmbeddedFileWithItsDigest) {
  const std::string lock = ReadFile(std::string(QUILLOMAR_CONFIG_SOURCE_DIR) + "/migrations.lock");
  std::string want = "# Released schema files: never edit or remove a recorded file; add a new migration.\n";
  std::vector<sqlmigrate::EmbeddedFile> files(ConfigMigrationFiles().begin(), ConfigMigrationFiles().end());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  for (const auto& f : files) want += std::string(f.Path) + " " + Sha256Hex(f.Data) + "\n";
  EXPECT_EQ(lock, want) << "a released migration changed, or a new one is missing from migrations.lock";
  EXPECT_EQ(files.size(), 11u);
}

// A database at version 008, with rows the later steps rewrite.
void MakeVersion008(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlitepool::DB db = OpenRaw(path);
  sqlmigrate::Plan plan;
  plan.Name = "config database";
  plan.Steps.assign(ConfigPlan().Steps.begin(), ConfigPlan().Steps.begin() + 8);
  ASSERT_EQ(plan.Steps.back().Version, "008_demo_folder_placeholder_paths");
  ASSERT_TRUE(plan.Run(bg, db));
  ASSERT_TRUE(db.ExecContext(bg, "PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO external_assistant_connections (id, client_key, name, folder_id, state,"
                             " requested_at) VALUES ('c', 'k', 'n', 'f', 'connected', 't')"));
  ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO installation_identity (id, installation_id) VALUES (1, 'keep-me')"));
  ASSERT_TRUE(db.Close());
}

TEST_F(ConfigDBTest, UpgradeFrom008KeepsBackup) {
  MakeVersion008(DBPath());
  BaseConfig cfg = Open();
  EXPECT_EQ(Versions(cfg.DB()), AllVersions());
  EXPECT_EQ(cfg.InstallationID(), "keep-me");
  EXPECT_EQ(Count(cfg.DB(), "external_assistant_connections"), 0);  // consent reset
  std::string cwd = "x";
  ASSERT_TRUE(cfg.DB()
                  .ExecContext(bg,
                               "INSERT INTO external_assistant_connections (id, client_key, name, state,"
                               " requested_at) VALUES ('w', 'k', 'n', 'waiting', 't')"));
  ASSERT_TRUE(cfg.DB().QueryRowContext(bg, "SELECT requested_cwd FROM external_assistant_connections").Scan(cwd));
  EXPECT_EQ(cwd, "");
  EXPECT_TRUE(std::filesystem::exists(DBPath() + ".pre-009_external_assistant_folder_connections.bak"));
}

TEST_F(ConfigDBTest, NewerDatabaseIsRefusedUnchanged) {
  { Open().Close(); }
  {
    sqlitepool::DB db = OpenRaw(DBPath());
    ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO schema_migrations (version) VALUES ('012_future')"));
    ASSERT_TRUE(db.Close());
  }
  const std::string before = ReadFile(DBPath());
  auto cfg = NewBaseConfigWithDir(bg, Home());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "failed to run config migrations: config database: newer_format: made by a newer Quillomar; update "
            "Quillomar (existing data was not changed)");
  EXPECT_EQ(ReadFile(DBPath()), before);
}

TEST_F(ConfigDBTest, OpenFailures) {
  // The home is a file.
  dir_.WriteText("file", "x");
  auto file = NewBaseConfigWithDir(bg, dir_.Path("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message().rfind("failed to create config directory: ", 0), 0u) << file.error().Message();

  // The journal-mode answer.
  for (const auto& [answer, want] : {std::pair<std::string, std::string>{"delete", R"(failed to enable durable database WAL mode: got "delete")"},
                                     {"WAL", ""}}) {
    TestHooks().journalModeAnswer = [answer = answer](std::string) { return answer; };
    auto cfg = NewBaseConfigWithDir(bg, Home());
    TestHooks().journalModeAnswer = nullptr;
    if (want.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      ASSERT_TRUE(cfg->Close());
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), want);
    }
  }
}

TEST_F(ConfigDBTest, DamagedPageFailsIntegrityCheck) {
  {
    BaseConfig cfg = Open();
    // Enough rows for several pages, then a checkpoint so that they live in the main file.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(cfg.DB().ExecContext(bg, "INSERT INTO llm_providers (id, name, provider_type, config)"
                                           " VALUES (?, ?, 't', ?)",
                                       std::to_string(i), "name" + std::to_string(i), std::string(200, 'x')));
    }
    ASSERT_TRUE(cfg.DB().ExecContext(bg, "PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(cfg.Close());
  }
  const auto size = std::filesystem::file_size(DBPath());
  ASSERT_GT(size, 4096u * 8);
  {
    std::fstream f(DBPath(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5a');
    f.seekp(static_cast<std::streamoff>(size - 4096 * 3));  // a leaf page near the end
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto cfg = NewBaseConfigWithDir(bg, Home());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message().rfind("config database integrity check failed: ", 0), 0u) << cfg.error().Message();
}

TEST_F(ConfigDBTest, BlankHomeVariableCountsAsUnset) {
  const char* savedHome = std::getenv("HOME");
  const char* savedZel = std::getenv("QUILLOMAR_ZEL_HOME");
  const std::string keepHome = savedHome ? savedHome : "", keepZel = savedZel ? savedZel : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("QUILLOMAR_ZEL_HOME", " \t ", 1);
  auto cfg = NewBaseConfig(bg);
  savedHome ? ::setenv("HOME", keepHome.c_str(), 1) : ::unsetenv("HOME");
  savedZel ? ::setenv("QUILLOMAR_ZEL_HOME", keepZel.c_str(), 1) : ::unsetenv("QUILLOMAR_ZEL_HOME");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ConfigDir(), dir_.path() + "/.quillomar-zel-v2");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/.quillomar-zel-v2/config.db"));
  ASSERT_TRUE(cfg->Close());
}

TEST_F(ConfigDBTest, EncryptedStateProbeAndMarkers) {
  BaseConfig cfg = Open();
  auto& db = cfg.DB();
  EXPECT_FALSE(HasEncryptedState(bg, db).value());
  ASSERT_TRUE(db.ExecContext(bg, "INSERT INTO smart_folders (id, path, last_opened_at) VALUES ('f', '/f', 't')"));
  ASSERT_TRUE(db.ExecContext(bg,
                             "INSERT INTO datasource_local_bindings (folder_id, capability_id, connector_id, revision)"
                             " VALUES ('f', 'c', 'c', 'r')"));
  EXPECT_FALSE(HasEncryptedState(bg, db).value());

  ASSERT_TRUE(MarkEncryptedState(bg, db, "app_secrets"));
  std::string first;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT marked_at FROM encrypted_state_markers").Scan(first));
  EXPECT_EQ(first.size(), 24u) << first;  // 2006-01-02T15:04:05.000Z
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first.back(), 'Z');
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(MarkEncryptedState(bg, db, "app_secrets"));
  std::string second;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT marked_at FROM encrypted_state_markers").Scan(second));
  EXPECT_EQ(second, first);
  EXPECT_EQ(Count(db, "encrypted_state_markers"), 1);
  EXPECT_TRUE(HasEncryptedState(bg, db).value());
}

TEST(LocalProfileTest, Vectors) {
  const std::string id = "6f1c2c38-0d8e-4e43-9a51-3c1f1b2d7a10";
  const std::string signedIn = "local-profile:aa52df2e6447c7581a873adc0880932cc2431d663743d0f331c4aa9279ca5775";
  const std::string signedOut = "local-profile:9fa70e39ada2af7356dad1b594432022105a1e98e927753e6cdfeb25b6f8d47c";
  EXPECT_EQ(LocalProfileFor(id, " https://cloud.example// ", " u1 "), signedIn);
  EXPECT_EQ(LocalProfileFor(id, "https://cloud.example", "u1"), signedIn);
  EXPECT_EQ(LocalProfileFor(id, "srv/", ""), signedOut);
  EXPECT_EQ(LocalProfileFor(id, "", ""), signedOut);
  EXPECT_EQ(LocalProfileFor(id, "", "  "), signedOut);
}

// A child process opens the home and is killed at a random moment (a first open takes tens of milliseconds, so the
// kills land before, inside and after it); the next open must complete the database.
TEST_F(ConfigDBTest, KilledOpenIsCompletedByTheNextOne) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 24; ++round) {
    const std::string home = dir_.Path("crash" + std::to_string(round));
    const bool upgrade = round % 2 == 1;
    if (upgrade) MakeVersion008(home + "/config.db");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto cfg = NewBaseConfigWithDir(Context::Background(), home);
      ::_exit(cfg ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto cfg = NewBaseConfigWithDir(bg, home);
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().Message();
    EXPECT_EQ(Versions(cfg->DB()), AllVersions()) << round;
    std::string check;
    ASSERT_TRUE(cfg->DB().QueryRowContext(bg, "PRAGMA quick_check").Scan(check));
    EXPECT_EQ(check, "ok") << round;
    EXPECT_EQ(Count(cfg->DB(), "installation_identity"), 1) << round;
    if (upgrade) {
      EXPECT_EQ(cfg->InstallationID(), "keep-me") << round;
    }
    const std::string id = cfg->InstallationID();
    ASSERT_TRUE(cfg->Close());
    auto again = NewBaseConfigWithDir(bg, home);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->InstallationID(), id);
    ASSERT_TRUE(again->Close());
  }
}

}  // namespace
}  // namespace quillomar::config
