#include "usecase/config/settings.h"

#include <cmath>

#include "core/UtilsLib/sandboxexclusion/sandboxexclusion.h"
#include "core/base/format.h"

namespace quillomar::configservice {

namespace settings_cpp {

constexpr std::string_view kSmartFolderScan = "smartFolderScan";
constexpr std::string_view kSandboxAccessExclusions = "sandboxAccessExclusions";
constexpr std::string_view kAgentExecution = "agentExecution";
constexpr std::string_view kAgentChat = "agentChat";

// A stored JSON object: null reads as an empty object, anything else but an object is refused.
Result<json::Value> DecodeObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->IsNull()) return json::Value::Object();
  if (!v->IsObject()) return Fail(json::KindError(*v, "object"));
  return std::move(*v);
}

Status DecodeObjectOrNull(const json::Value& v, json::Value& out) {
  if (!v.IsNull() && !v.IsObject()) return Fail(json::KindError(v, "object"));
  out = v;
  return Ok();
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Value a = json::Value::Array();
  for (const auto& s : items) a.Append(json::Value::String(s));
  return a;
}

void Remove(json::Value& object, std::string_view key) {
  auto& members = object.Members();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace settings_cpp

// ---- JSON forms ----

void ToJSON(json::Writer& w, const AppSettings& v) {
  w.BeginObject();
  w.Field("name", v.Name);
  w.Field("version", v.Version);
  w.Field("environment", v.Environment);
  w.Field("debug", v.Debug);
  w.EndObject();
}
void ToJSON(json::Writer& w, const UISettings& v) {
  w.BeginObject();
  w.Field("theme", v.Theme);
  w.Field("language", v.Language);
  w.Field("preferences", v.Preferences);
  w.EndObject();
}
void ToJSON(json::Writer& w, const LoggingSettings& v) {
  w.BeginObject();
  w.Field("level", v.Level);
  w.Field("enabled", v.Enabled);
  w.EndObject();
}
void ToJSON(json::Writer& w, const ProjectSettings& v) {
  w.BeginObject();
  w.Field("settings", v.Settings);
  w.EndObject();
}
void ToJSON(json::Writer& w, const StorageSettings& v) {
  w.BeginObject();
  w.Field("settings", v.Settings);
  w.EndObject();
}
void ToJSON(json::Writer& w, const AppConfig& v) {
  w.BeginObject();
  w.Field("app", v.App);
  w.Field("ui", v.UI);
  w.Field("logging", v.Logging);
  w.Field("project", v.Project);
  w.Field("storage", v.Storage);
  w.FieldOmitEmpty("current_llm_provider", v.CurrentLLMProvider);
  w.EndObject();
}

Status FromJSON(const json::Value& v, AppSettings& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("name", &out.Name)
      .Field("version", &out.Version)
      .Field("environment", &out.Environment)
      .Field("debug", &out.Debug)
      .Finish();
}
Status FromJSON(const json::Value& v, UISettings& out, const json::DecodeOptions& o) {
  json::Value prefs;
  QUILLOMAR_TRY(json::ObjectReader(v, o)
                    .Field("theme", &out.Theme)
                    .Field("language", &out.Language)
                    .Field("preferences", &prefs)
                    .Finish());
  if (auto st = settings_cpp::DecodeObjectOrNull(prefs, out.Preferences); !st) {
    return Failf("preferences: %w", st.error());
  }
  return Ok();
}
Status FromJSON(const json::Value& v, LoggingSettings& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("level", &out.Level).Field("enabled", &out.Enabled).Finish();
}
Status FromJSON(const json::Value& v, ProjectSettings& out, const json::DecodeOptions& o) {
  json::Value s;
  QUILLOMAR_TRY(json::ObjectReader(v, o).Field("settings", &s).Finish());
  if (auto st = settings_cpp::DecodeObjectOrNull(s, out.Settings); !st) return Failf("settings: %w", st.error());
  return Ok();
}
Status FromJSON(const json::Value& v, StorageSettings& out, const json::DecodeOptions& o) {
  json::Value s;
  QUILLOMAR_TRY(json::ObjectReader(v, o).Field("settings", &s).Finish());
  if (auto st = settings_cpp::DecodeObjectOrNull(s, out.Settings); !st) return Failf("settings: %w", st.error());
  return Ok();
}
Status FromJSON(const json::Value& v, AppConfig& out, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("app", &out.App)
      .Field("ui", &out.UI)
      .Field("logging", &out.Logging)
      .Field("project", &out.Project)
      .Field("storage", &out.Storage)
      .Field("current_llm_provider", &out.CurrentLLMProvider)
      .Finish();
}

// ---- Storage settings' keys ----

const std::vector<std::string>& DefaultExcludePatterns() {
  static const std::vector<std::string> patterns{".DS_Store", "._*", "Thumbs.db", "ehthumbs.db", "desktop.ini"};
  return patterns;
}

Result<SmartFolderScanSettings> ParseSmartFolderScan(const json::Value* value) {
  SmartFolderScanSettings s;
  s.ExcludePatterns = DefaultExcludePatterns();
  if (value == nullptr || value->IsNull()) return s;
  if (!value->IsObject()) {
    return Failf("decode Doveza scan settings: %w", json::KindError(*value, "object"));
  }
  if (const json::Value* os = value->Find("excludeOSMetadata")) {
    if (!os->IsBool()) return Failf("excludeOSMetadata must be a boolean");
    s.ExcludeOSMetadata = os->AsBool();
  }
  if (const json::Value* patterns = value->Find("excludePatterns"); patterns != nullptr && !patterns->IsNull()) {
    if (!patterns->IsArray()) {
      return Failf("excludePatterns must be a list of strings: %w", json::KindError(*patterns, "array"));
    }
    std::vector<std::string> list;
    for (const json::Value& p : patterns->Items()) {
      if (!p.IsString()) return Failf("excludePatterns must contain only strings");
      list.push_back(p.Text());
    }
    if (!list.empty()) s.ExcludePatterns = std::move(list);
  }
  return s;
}

Result<std::vector<std::string>> ParseSandboxAccessExclusions(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || value->IsNull()) return out;
  if (!value->IsArray()) {
    return Failf("sandbox exclusions must be a list of strings: %w", json::KindError(*value, "array"));
  }
  for (const json::Value& p : value->Items()) {
    if (!p.IsString()) return Failf("sandbox exclusions must contain only strings");
    std::string cleaned = p.Text();
    for (char& c : cleaned) {
      if (c == '\\') c = '/';
    }
    cleaned = std::string(settings_cpp::TrimSpace(cleaned));
    if (cleaned.empty()) continue;
    if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    out.push_back(std::move(cleaned));
  }
  QUILLOMAR_TRY(sandboxexclusion::ValidateExclusionPatterns(out));
  return out;
}

int ParseCommandYieldSeconds(const json::Value* value) {
  if (value == nullptr || !value->IsObject()) return kDefaultCommandYieldSeconds;
  const json::Value* n = value->Find("commandYieldSeconds");
  if (n == nullptr || !n->IsNumber()) return kDefaultCommandYieldSeconds;
  auto d = n->ToDouble();
  if (!d || !std::isfinite(*d)) return kDefaultCommandYieldSeconds;
  const double whole = std::trunc(*d);
  if (whole < 1 || whole > 30) return kDefaultCommandYieldSeconds;
  return static_cast<int>(whole);
}

std::string ParseRunningMessageMode(const json::Value* value) {
  if (value != nullptr && value->IsObject()) {
    const json::Value* m = value->Find("runningMessageMode");
    if (m != nullptr && m->IsString() && (m->Text() == "queue" || m->Text() == "steer")) return m->Text();
  }
  return "queue";
}

// ---- Service ----

Result<AppConfig> Service::Get(const Context& ctx) {
  using namespace settings_cpp;
  AppConfig c;
  std::string prefs, project, storage;
  std::optional<std::string> provider;
  if (auto st = db_.QueryRowContext(ctx,
                                    "SELECT app_name, app_version, app_environment, app_debug, ui_theme, ui_language,"
                                    " ui_preferences, logging_level, logging_enabled, project_settings,"
                                    " storage_settings, current_llm_provider FROM app_config WHERE id = 1")
                    .Scan(c.App.Name, c.App.Version, c.App.Environment, c.App.Debug, c.UI.Theme, c.UI.Language,
                          prefs, c.Logging.Level, c.Logging.Enabled, project, storage, provider);
      !st) {
    return Failf("failed to get app config: %w", st.error());
  }
  c.CurrentLLMProvider = provider.value_or("");
  auto storageValue = DecodeObject(storage);
  if (!storageValue) return Failf("decode storage settings: %w", storageValue.error());
  QUILLOMAR_TRY(ParseSandboxAccessExclusions(storageValue->Find(kSandboxAccessExclusions)));
  auto prefsValue = DecodeObject(prefs);
  if (!prefsValue) return Failf("decode UI preferences: %w", prefsValue.error());
  auto projectValue = DecodeObject(project);
  if (!projectValue) return Failf("decode project settings: %w", projectValue.error());

  auto scan = ParseSmartFolderScan(storageValue->Find(kSmartFolderScan));
  if (!scan) return Fail(scan.error());
  json::Value scanObject = json::Value::Object();
  scanObject.Add("excludeOSMetadata", json::Value::Bool(scan->ExcludeOSMetadata));
  scanObject.Add("excludePatterns", StringArray(scan->ExcludePatterns));
  json::Value execution = json::Value::Object();
  execution.Add("commandYieldSeconds", json::Value::Int(ParseCommandYieldSeconds(storageValue->Find(kAgentExecution))));
  json::Value chat = json::Value::Object();
  chat.Add("runningMessageMode", json::Value::String(ParseRunningMessageMode(storageValue->Find(kAgentChat))));
  storageValue->Set(std::string(kSmartFolderScan), std::move(scanObject));
  storageValue->Set(std::string(kAgentExecution), std::move(execution));
  storageValue->Set(std::string(kAgentChat), std::move(chat));

  c.UI.Preferences = std::move(*prefsValue);
  c.Project.Settings = std::move(*projectValue);
  c.Storage.Settings = std::move(*storageValue);
  return c;
}

Status Service::Update(const Context& ctx, const AppConfig* config) {
  using namespace settings_cpp;
  if (config == nullptr) return Failf("app config is required");
  json::Value storage = config->Storage.Settings.IsNull() ? json::Value::Object() : config->Storage.Settings;
  QUILLOMAR_TRY(ParseSmartFolderScan(storage.Find(kSmartFolderScan)));
  auto exclusions = ParseSandboxAccessExclusions(storage.Find(kSandboxAccessExclusions));
  if (!exclusions) return Fail(exclusions.error());
  storage.Set(std::string(kSandboxAccessExclusions), StringArray(*exclusions));
  // A missing object is written as an empty one: the columns hold JSON objects.
  json::Value prefs = config->UI.Preferences.IsNull() ? json::Value::Object() : config->UI.Preferences;
  const json::Value project = config->Project.Settings.IsNull() ? json::Value::Object() : config->Project.Settings;
  auto projectText = json::Write(project, json::kCompact);
  if (!projectText) return Failf("failed to marshal project settings: %w", projectText.error());
  auto storageText = json::Write(storage, json::kCompact);
  if (!storageText) return Failf("failed to marshal storage settings: %w", storageText.error());

  auto tx = db_.BeginTx(ctx);
  if (!tx) return Failf("failed to update app config: %w", tx.error());
  // The switches only their own setters change: the page's copy of the preferences may predate them.
  std::string storedText;
  if (auto st = tx->QueryRowContext(ctx, "SELECT ui_preferences FROM app_config WHERE id = 1").Scan(storedText); !st) {
    return Failf("failed to read UI preferences: %w", st.error());
  }
  auto stored = DecodeObject(storedText);
  if (!stored) return Failf("decode UI preferences: %w", stored.error());
  for (std::string_view key : {kTelemetryOff, kUpdatesManual, kTelemetryUsageOffTeams}) {
    if (const json::Value* kept = stored->Find(key)) {
      prefs.Set(std::string(key), *kept);
    } else {
      Remove(prefs, key);
    }
  }
  auto prefsText = json::Write(prefs, json::kCompact);
  if (!prefsText) return Failf("failed to marshal UI preferences: %w", prefsText.error());

  auto r = tx->ExecContext(ctx,
                           "UPDATE app_config SET app_name = ?, app_version = ?, app_environment = ?, app_debug = ?,"
                           " ui_theme = ?, ui_language = ?, ui_preferences = ?, logging_level = ?,"
                           " logging_enabled = ?, project_settings = ?, storage_settings = ? WHERE id = 1",
                           config->App.Name, config->App.Version, config->App.Environment, config->App.Debug,
                           config->UI.Theme, config->UI.Language, *prefsText, config->Logging.Level,
                           config->Logging.Enabled, *projectText, *storageText);
  if (!r) return Failf("failed to update app config: %w", r.error());
  if (r->RowsAffected != 1) return Failf("update app config: %w", sqlitepool::ErrNoRows());
  if (auto st = tx->Commit(); !st) return Failf("failed to update app config: %w", st.error());
  return Ok();
}

Result<json::Value> Service::ReadPreferences(const Context& ctx, std::string_view label) {
  std::string text;
  if (auto st = db_.QueryRowContext(ctx, "SELECT ui_preferences FROM app_config WHERE id = 1").Scan(text); !st) {
    return Failf("failed to get %s: %w", label, st.error());
  }
  auto v = settings_cpp::DecodeObject(text);
  if (!v) return Failf("decode UI preferences: %w", v.error());
  return std::move(*v);
}

Status Service::setUIPreference(const Context& ctx, std::string_view key, std::string_view label, json::Value value) {
  auto tx = db_.BeginTx(ctx);
  if (!tx) return Failf("failed to begin %s preference update: %w", label, tx.error());
  std::string text;
  if (auto st = tx->QueryRowContext(ctx, "SELECT ui_preferences FROM app_config WHERE id = 1").Scan(text); !st) {
    return Failf("failed to read UI preferences: %w", st.error());
  }
  auto prefs = settings_cpp::DecodeObject(text);
  if (!prefs) return Failf("decode UI preferences: %w", prefs.error());
  prefs->Set(std::string(key), std::move(value));
  auto encoded = json::Write(*prefs, json::kCompact);
  if (!encoded) return Failf("failed to encode UI preferences: %w", encoded.error());
  if (auto r = tx->ExecContext(ctx, "UPDATE app_config SET ui_preferences = ? WHERE id = 1", *encoded); !r) {
    return Failf("failed to save %s: %w", label, r.error());
  }
  if (auto st = tx->Commit(); !st) return Failf("failed to commit %s preference update: %w", label, st.error());
  return Ok();
}

Result<double> Service::GetWidth(const Context& ctx, std::string_view key, std::string_view label, double min,
                                 double max) {
  auto prefs = ReadPreferences(ctx, label);
  if (!prefs) return Fail(prefs.error());
  const json::Value* v = prefs->Find(key);
  if (v == nullptr || !v->IsNumber()) return 0.0;
  auto d = v->ToDouble();
  if (!d || !std::isfinite(*d) || *d < min || *d > max) return 0.0;
  return *d;
}

Status Service::SetWidth(const Context& ctx, std::string_view key, std::string_view label, double min, double max,
                         double width) {
  if (!std::isfinite(width) || width < min || width > max) {
    return Failf("%s must be between %.0f and %.0f", label, min, max);
  }
  return setUIPreference(ctx, key, label, json::Value::Double(std::round(width)));
}

Result<bool> Service::GetBool(const Context& ctx, std::string_view key, std::string_view label) {
  auto prefs = ReadPreferences(ctx, label);
  if (!prefs) return Fail(prefs.error());
  const json::Value* v = prefs->Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

Result<double> Service::GetFolderWorkspacePanelWidth(const Context& ctx) {
  return GetWidth(ctx, kFolderWorkspacePanelWidth, "Doveza panel width", 240, 960);
}
Result<double> Service::GetFolderExpandedPreviewWidth(const Context& ctx) {
  return GetWidth(ctx, kFolderExpandedPreviewWidth, "Doveza expanded preview width", 646, 8192);
}
Status Service::SetFolderWorkspacePanelWidth(const Context& ctx, double width) {
  return SetWidth(ctx, kFolderWorkspacePanelWidth, "Doveza panel width", 240, 960, width);
}
Status Service::SetFolderExpandedPreviewWidth(const Context& ctx, double width) {
  return SetWidth(ctx, kFolderExpandedPreviewWidth, "Doveza expanded preview width", 646, 8192, width);
}
Result<bool> Service::GetAISetupDeferred(const Context& ctx) {
  return GetBool(ctx, kAISetupDeferred, "AI setup preference");
}
Status Service::SetAISetupDeferred(const Context& ctx, bool deferred) {
  return setUIPreference(ctx, kAISetupDeferred, "AI setup preference", json::Value::Bool(deferred));
}
Result<bool> Service::GetChatGPTPlanWelcomeShown(const Context& ctx) {
  return GetBool(ctx, kChatGPTPlanWelcomeShown, "ChatGPT plan notice preference");
}
Status Service::MarkChatGPTPlanWelcomeShown(const Context& ctx) {
  return setUIPreference(ctx, kChatGPTPlanWelcomeShown, "ChatGPT plan notice preference", json::Value::Bool(true));
}
std::pair<bool, Status> Service::TelemetryEnabled(const Context& ctx) {
  auto off = GetBool(ctx, kTelemetryOff, "reporting preference");
  if (!off) return {true, Fail(off.error())};
  return {!*off, Ok()};
}
Status Service::SetTelemetryEnabled(const Context& ctx, bool enabled) {
  return setUIPreference(ctx, kTelemetryOff, "reporting preference", json::Value::Bool(!enabled));
}
std::pair<bool, Status> Service::AutomaticUpdates(const Context& ctx) {
  auto manual = GetBool(ctx, kUpdatesManual, "update preference");
  if (!manual) return {true, Fail(manual.error())};
  return {!*manual, Ok()};
}
Status Service::SetAutomaticUpdates(const Context& ctx, bool enabled) {
  return setUIPreference(ctx, kUpdatesManual, "update preference", json::Value::Bool(!enabled));
}
Result<std::vector<std::string>> Service::TelemetryUsageOffTeams(const Context& ctx) {
  auto prefs = ReadPreferences(ctx, "Team usage switches");
  if (!prefs) return Fail(prefs.error());
  std::vector<std::string> teams;
  if (const json::Value* list = prefs->Find(kTelemetryUsageOffTeams); list != nullptr && list->IsArray()) {
    for (const json::Value& t : list->Items()) {
      if (t.IsString()) teams.push_back(t.Text());
    }
  }
  return teams;
}
Status Service::SetTelemetryUsageOffTeams(const Context& ctx, const std::vector<std::string>& teams) {
  return setUIPreference(ctx, kTelemetryUsageOffTeams, "Team usage switches", settings_cpp::StringArray(teams));
}

Result<std::string> Service::GetCurrentLLMProvider(const Context& ctx) {
  std::optional<std::string> provider;
  if (auto st = db_.QueryRowContext(ctx, "SELECT current_llm_provider FROM app_config WHERE id = 1").Scan(provider);
      !st) {
    return Failf("failed to get current %s: %w", "LLM provider", st.error());
  }
  return provider.value_or("");
}

Result<json::Value> Service::ReadStorageSettings(const Context& ctx) {
  std::string text;
  if (auto st = db_.QueryRowContext(ctx, "SELECT storage_settings FROM app_config WHERE id = 1").Scan(text); !st) {
    return Failf("read storage settings: %w", st.error());
  }
  auto v = settings_cpp::DecodeObject(text);
  if (!v) return Failf("decode storage settings: %w", v.error());
  return std::move(*v);
}

Result<SmartFolderScanSettings> Service::GetSmartFolderScanSettings(const Context& ctx) {
  auto storage = ReadStorageSettings(ctx);
  if (!storage) return Fail(storage.error());
  return ParseSmartFolderScan(storage->Find(settings_cpp::kSmartFolderScan));
}
Result<std::vector<std::string>> Service::GetSandboxAccessExclusions(const Context& ctx) {
  auto storage = ReadStorageSettings(ctx);
  if (!storage) return Fail(storage.error());
  return ParseSandboxAccessExclusions(storage->Find(settings_cpp::kSandboxAccessExclusions));
}
int Service::GetAgentExecutionSettings(const Context& ctx) {
  auto storage = ReadStorageSettings(ctx);
  if (!storage) return kDefaultCommandYieldSeconds;
  return ParseCommandYieldSeconds(storage->Find(settings_cpp::kAgentExecution));
}
std::string Service::GetAgentChatSettings(const Context& ctx) {
  auto storage = ReadStorageSettings(ctx);
  if (!storage) return "queue";
  return ParseRunningMessageMode(storage->Find(settings_cpp::kAgentChat));
}

}  // namespace quillomar::configservice
