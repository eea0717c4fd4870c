// The settings service: reads and writes the one settings row "app_config" of the configuration database. Besides the
// plain columns the row holds three JSON objects: interface preferences (which also carry the reporting and update
// switches), project settings and storage settings (Doveza scan rules, sandbox exclusions, agent settings).
//
// Thread-safety: every call reads the row afresh through the database handle, which is safe to share; each
// preference write is one read-modify-write transaction, so two writes of different preferences never lose each other.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::configservice {

struct AppSettings {
  std::string Name;
  std::string Version;
  std::string Environment;
  bool Debug = false;
};
struct UISettings {
  std::string Theme;
  std::string Language;
  json::Value Preferences;  // an object, or null for "not given"
};
struct LoggingSettings {
  std::string Level;
  bool Enabled = false;
};
struct ProjectSettings {
  json::Value Settings;
};
struct StorageSettings {
  json::Value Settings;
};
struct AppConfig {
  AppSettings App;
  UISettings UI;
  LoggingSettings Logging;
  ProjectSettings Project;
  StorageSettings Storage;
  std::string CurrentLLMProvider;  // left out of the JSON when empty
};
void ToJSON(json::Writer& w, const AppSettings& v);
void ToJSON(json::Writer& w, const UISettings& v);
void ToJSON(json::Writer& w, const LoggingSettings& v);
void ToJSON(json::Writer& w, const ProjectSettings& v);
void ToJSON(json::Writer& w, const StorageSettings& v);
void ToJSON(json::Writer& w, const AppConfig& v);
Status FromJSON(const json::Value& v, AppSettings& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, UISettings& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, LoggingSettings& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, ProjectSettings& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, StorageSettings& out, const json::DecodeOptions& o);
Status FromJSON(const json::Value& v, AppConfig& out, const json::DecodeOptions& o);

// Preference keys and the labels their messages use.
inline constexpr std::string_view kFolderWorkspacePanelWidth = "folderWorkspacePanelWidth";
inline constexpr std::string_view kFolderExpandedPreviewWidth = "folderExpandedPreviewWidth";
inline constexpr std::string_view kAISetupDeferred = "aiSetupDeferred";
inline constexpr std::string_view kChatGPTPlanWelcomeShown = "chatgptPlanWelcomeShown";
inline constexpr std::string_view kTelemetryOff = "telemetryOff";
inline constexpr std::string_view kUpdatesManual = "updatesManual";
inline constexpr std::string_view kTelemetryUsageOffTeams = "telemetryUsageOffTeams";

// The Doveza scan's default exclude patterns, in order.
const std::vector<std::string>& DefaultExcludePatterns();
inline constexpr int kDefaultCommandYieldSeconds = 10;

struct SmartFolderScanSettings {
  bool ExcludeOSMetadata = true;
  std::vector<std::string> ExcludePatterns;
};

// Readers of the storage settings' keys; `value` is the key's value or nullptr when the key is missing.
Result<SmartFolderScanSettings> ParseSmartFolderScan(const json::Value* value);
// Cleaned (slashes, trimmed, blanks and repeats dropped) and checked sandbox exclusions.
Result<std::vector<std::string>> ParseSandboxAccessExclusions(const json::Value* value);
int ParseCommandYieldSeconds(const json::Value* value);
std::string ParseRunningMessageMode(const json::Value* value);

class Service {
 public:
  explicit Service(sqlitepool::DB db) : db_(std::move(db)) {}

  Result<AppConfig> Get(const Context& ctx);
  // Writes every column except current_llm_provider and the times. The reporting and update switches and the Team
  // usage list are carried over from the stored row: the page's copy of the preferences may be older than them.
  Status Update(const Context& ctx, const AppConfig* config);

  Result<double> GetFolderWorkspacePanelWidth(const Context& ctx);
  Result<double> GetFolderExpandedPreviewWidth(const Context& ctx);
  Status SetFolderWorkspacePanelWidth(const Context& ctx, double width);
  Status SetFolderExpandedPreviewWidth(const Context& ctx, double width);
  Result<bool> GetAISetupDeferred(const Context& ctx);
  Status SetAISetupDeferred(const Context& ctx, bool deferred);
  Result<bool> GetChatGPTPlanWelcomeShown(const Context& ctx);
  Status MarkChatGPTPlanWelcomeShown(const Context& ctx);
  // True unless switched off; true also beside a failure.
  std::pair<bool, Status> TelemetryEnabled(const Context& ctx);
  Status SetTelemetryEnabled(const Context& ctx, bool enabled);
  std::pair<bool, Status> AutomaticUpdates(const Context& ctx);
  Status SetAutomaticUpdates(const Context& ctx, bool enabled);
  Result<std::vector<std::string>> TelemetryUsageOffTeams(const Context& ctx);
  Status SetTelemetryUsageOffTeams(const Context& ctx, const std::vector<std::string>& teams);
  // One preference key written in one read-modify-write transaction; every other key stays.
  Status setUIPreference(const Context& ctx, std::string_view key, std::string_view label, json::Value value);

  Result<std::string> GetCurrentLLMProvider(const Context& ctx);
  Result<SmartFolderScanSettings> GetSmartFolderScanSettings(const Context& ctx);
  Result<std::vector<std::string>> GetSandboxAccessExclusions(const Context& ctx);
  // Fall back to 10 and "queue" on any failure.
  int GetAgentExecutionSettings(const Context& ctx);
  std::string GetAgentChatSettings(const Context& ctx);

 private:
  Result<json::Value> ReadPreferences(const Context& ctx, std::string_view label);
  Result<json::Value> ReadStorageSettings(const Context& ctx);
  Result<double> GetWidth(const Context& ctx, std::string_view key, std::string_view label, double min, double max);
  Status SetWidth(const Context& ctx, std::string_view key, std::string_view label, double min, double max,
                  double width);
  Result<bool> GetBool(const Context& ctx, std::string_view key, std::string_view label);

  sqlitepool::DB db_;
};

}  // namespace quillomar::configservice
