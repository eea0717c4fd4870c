// The local home of this installation and its configuration database "config.db".
//
// BaseConfig is the first object the program makes: it settles the home directory, opens "config.db" there (one
// connection, outside the shared pool), brings its schema up to date and reads or creates the installation
// identity. Everything that keeps per-device state works through the one handle it owns.
//
// The home is created 0700 (an existing one this user owns is narrowed to 0700) and the database files are 0600:
// settings, sealed logins and account rows are nobody else's business on a shared machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/VersionControlLib/sqlmigrate/migrate.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::config {

// The embedded migration set ("migrations/NNN_name.sql"), compiled in at build time.
sqlmigrate::EmbeddedFS ConfigMigrationFiles();
// The plan "config database": the embedded steps, no baseline, backup before an upgrade, adopts a database that has
// tables but no "schema_migrations".
const sqlmigrate::Plan& ConfigPlan();
// Applies the plan to the open database.
Status RunMigrations(const Context& ctx, sqlitepool::DB& db);

// The file name of the database inside the home.
inline constexpr std::string_view kConfigDBName = "config.db";

class BaseConfig {
 public:
  BaseConfig() = default;

  sqlitepool::DB& DB() { return db_; }
  const std::string& ConfigDir() const { return configDir_; }
  const std::string& InstallationID() const { return installID_; }

  std::string LogsDir() const;            // <home>/logs
  std::string LLMDebugLogPath() const;    // <home>/logs/llm-debug.log
  std::string ChatImageCacheRoot() const; // <home>/cache/chat-images

  // "local-profile:" and the SHA-256 of the compact JSON array [installation id, server address, user id]: the
  // address trimmed and without trailing "/" (empty when the user id is empty), the user id trimmed.
  std::string LocalProfile(std::string_view serverAddress, std::string_view userID) const;

  Status Close();

 private:
  friend Result<BaseConfig> NewBaseConfigWithDir(const Context& ctx, std::string_view dir);
  sqlitepool::DB db_;
  bool open_ = false;
  std::string configDir_;
  std::string installID_;
};

// The home from DefaultLocalHome, then NewBaseConfigWithDir. A failure to resolve the home is returned unchanged.
Result<BaseConfig> NewBaseConfig(const Context& ctx);
// Creates the home, opens and checks the database, migrates it and ensures the identity. Every failure after the
// open closes the handle.
Result<BaseConfig> NewBaseConfigWithDir(const Context& ctx, std::string_view dir);

// The local profile identity of an installation identity (what BaseConfig::LocalProfile computes).
std::string LocalProfileFor(std::string_view installationID, std::string_view serverAddress, std::string_view userID);

// Whether sealed data exists anywhere the vault's key protects (saved logins, sealed binding columns, markers).
Result<bool> HasEncryptedState(const Context& ctx, sqlitepool::Querier& q);
// Records that a provider has sealed data outside this database; a second mark keeps the first time.
Status MarkEncryptedState(const Context& ctx, sqlitepool::Querier& q, std::string_view kind);

// Test seams, off unless a test sets them.
struct Hooks {
  // Replaces the journal-mode answer the database gave.
  std::function<std::string(std::string answer)> journalModeAnswer;
};
Hooks& TestHooks();

}  // namespace quillomar::config
