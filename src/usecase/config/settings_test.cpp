#include "usecase/config/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "usecase/config/configapi.h"
#include "usecase/config/settings_testing.h"

namespace quillomar::configservice {
namespace {

using SettingsTest = testing::SettingsFixture;

json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST_F(SettingsTest, FreshGetConfig) {
  ConfigAPI api(service_, cfg_.ConfigDir());
  auto got = api.GetConfig(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  auto text = json::Write(*got, json::kCompact);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"app":{"name":"Quillomar Zel V2","version":"0.1.0","environment":"local","debug":false},)"
            R"("ui":{"theme":"light","language":"en","preferences":{}},"logging":{"level":"info","enabled":true},)"
            R"("project":{"settings":{}},"storage":{"settings":{"smartFolderScan":{"excludeOSMetadata":true,)"
            R"("excludePatterns":[".DS_Store","._*","Thumbs.db","ehthumbs.db","desktop.ini"]},)"
            R"("agentExecution":{"commandYieldSeconds":10},"agentChat":{"runningMessageMode":"queue"}}},)"
            R"("storagePath":")" + cfg_.ConfigDir() + R"("})");
  EXPECT_EQ(service_->GetAgentExecutionSettings(ctx_), 10);
  EXPECT_EQ(service_->GetAgentChatSettings(ctx_), "queue");
  EXPECT_EQ(service_->GetCurrentLLMProvider(ctx_).value(), "");
  EXPECT_EQ(service_->TelemetryEnabled(ctx_).first, true);
  EXPECT_EQ(service_->AutomaticUpdates(ctx_).first, true);
}

TEST_F(SettingsTest, Widths) {
  struct Case {
    double width;
    std::string wantErr;
    std::string stored;  // the stored preference text after a success
  };
  const Case cases[] = {
      {600.5, "", "601"},
      {-0.0 + 240, "", "240"},
      {960, "", "960"},
      {700.49, "", "700"},
      {239.9, "Doveza panel width must be between 240 and 960", ""},
      {960.1, "Doveza panel width must be between 240 and 960", ""},
      {std::numeric_limits<double>::quiet_NaN(), "Doveza panel width must be between 240 and 960", ""},
      {std::numeric_limits<double>::infinity(), "Doveza panel width must be between 240 and 960", ""},
  };
  for (const Case& c : cases) {
    auto st = service_->SetFolderWorkspacePanelWidth(ctx_, c.width);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st) << c.width;
      EXPECT_EQ(st.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(st) << c.width << ": " << st.error().Message();
    EXPECT_EQ(Column("ui_preferences"), R"({"folderWorkspacePanelWidth":)" + c.stored + "}");
    EXPECT_EQ(service_->GetFolderWorkspacePanelWidth(ctx_).value(), std::stod(c.stored));
  }
  auto preview = service_->SetFolderExpandedPreviewWidth(ctx_, 645);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().Message(), "Doveza expanded preview width must be between 646 and 8192");
  ASSERT_TRUE(service_->SetFolderExpandedPreviewWidth(ctx_, 8191.5));
  EXPECT_EQ(service_->GetFolderExpandedPreviewWidth(ctx_).value(), 8192);

  // Stored values out of range or of the wrong kind read as 0.
  for (std::string stored : {R"({"folderWorkspacePanelWidth":1000})", R"({"folderWorkspacePanelWidth":"600"})",
                             R"({"folderWorkspacePanelWidth":null})", "{}"}) {
    SetColumn("ui_preferences", stored);
    EXPECT_EQ(service_->GetFolderWorkspacePanelWidth(ctx_).value(), 0) << stored;
  }
}

TEST_F(SettingsTest, PreferenceWritesKeepOtherKeys) {
  SetColumn("ui_preferences", R"({"other":[1,2],"aiSetupDeferred":"yes"})");
  EXPECT_FALSE(service_->GetAISetupDeferred(ctx_).value());  // wrong kind reads as the default
  ASSERT_TRUE(service_->SetTelemetryEnabled(ctx_, false));
  EXPECT_FALSE(service_->TelemetryEnabled(ctx_).first);
  ASSERT_TRUE(service_->SetAutomaticUpdates(ctx_, false));
  ASSERT_TRUE(service_->SetAISetupDeferred(ctx_, true));
  ASSERT_TRUE(service_->MarkChatGPTPlanWelcomeShown(ctx_));
  ASSERT_TRUE(service_->SetTelemetryUsageOffTeams(ctx_, {"t1", "t2"}));
  EXPECT_EQ(Column("ui_preferences"),
            R"({"other":[1,2],"aiSetupDeferred":true,"telemetryOff":true,"updatesManual":true,)"
            R"("chatgptPlanWelcomeShown":true,"telemetryUsageOffTeams":["t1","t2"]})");
  EXPECT_FALSE(service_->AutomaticUpdates(ctx_).first);
  EXPECT_TRUE(service_->GetAISetupDeferred(ctx_).value());
  EXPECT_TRUE(service_->GetChatGPTPlanWelcomeShown(ctx_).value());
  EXPECT_EQ(service_->TelemetryUsageOffTeams(ctx_).value(), (std::vector<std::string>{"t1", "t2"}));
  SetColumn("ui_preferences", R"({"telemetryUsageOffTeams":["a",3,"b"]})");
  EXPECT_EQ(service_->TelemetryUsageOffTeams(ctx_).value(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SettingsTest, SwitchesAnswerTrueBesideAFailure) {
  ASSERT_TRUE(cfg_.DB().ExecContext(ctx_, "DELETE FROM app_config"));
  auto [telemetry, st1] = service_->TelemetryEnabled(ctx_);
  EXPECT_TRUE(telemetry);
  ASSERT_FALSE(st1);
  EXPECT_EQ(st1.error().Message(), "failed to get reporting preference: sql: no rows in result set");
  auto [updates, st2] = service_->AutomaticUpdates(ctx_);
  EXPECT_TRUE(updates);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "failed to get update preference: sql: no rows in result set");
  auto provider = service_->GetCurrentLLMProvider(ctx_);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Message(), "failed to get current LLM provider: sql: no rows in result set");
  AppConfig c;
  auto update = service_->Update(ctx_, &c);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "failed to read UI preferences: sql: no rows in result set");
  EXPECT_EQ(service_->Update(ctx_, nullptr).error().Message(), "app config is required");
}

TEST_F(SettingsTest, StorageSettingsParsing) {
  struct Case {
    std::string name;
    std::string storage;
    int yield;
    std::string mode;
    std::string getErr;  // the failure of Get, when the stored settings are refused
  };
  const Case cases[] = {
      {"yield cut toward zero", R"({"agentExecution":{"commandYieldSeconds":30.9}})", 30, "queue", ""},
      {"yield below range", R"({"agentExecution":{"commandYieldSeconds":0.5}})", 10, "queue", ""},
      {"yield above range", R"({"agentExecution":{"commandYieldSeconds":31}})", 10, "queue", ""},
      {"yield as text", R"({"agentExecution":{"commandYieldSeconds":"15"}})", 10, "queue", ""},
      {"yield huge", R"({"agentExecution":{"commandYieldSeconds":1e400}})", 10, "queue", ""},
      {"steer", R"({"agentChat":{"runningMessageMode":"steer"}})", 10, "steer", ""},
      {"mode unknown", R"({"agentChat":{"runningMessageMode":"Steer"}})", 10, "queue", ""},
      {"patterns not strings", R"({"smartFolderScan":{"excludePatterns":[1]}})", 10, "queue",
       "excludePatterns must contain only strings"},
      {"patterns not a list", R"({"smartFolderScan":{"excludePatterns":"x"}})", 10, "queue",
       "excludePatterns must be a list of strings: cannot decode string into array"},
      {"OS metadata null", R"({"smartFolderScan":{"excludeOSMetadata":null}})", 10, "queue",
       "excludeOSMetadata must be a boolean"},
      {"scan not an object", R"({"smartFolderScan":[]})", 10, "queue",
       "decode Doveza scan settings: cannot decode array into object"},
      {"exclusions not strings", R"({"sandboxAccessExclusions":[true]})", 10, "queue",
       "sandbox exclusions must contain only strings"},
      {"stored exclusion refused", R"({"sandboxAccessExclusions":["#x"]})", 10, "queue",
       R"(sandbox exclusions must be portable Doveza-relative patterns: "#x")"},
  };
  for (const Case& c : cases) {
    SetColumn("storage_settings", c.storage);
    EXPECT_EQ(service_->GetAgentExecutionSettings(ctx_), c.yield) << c.name;
    EXPECT_EQ(service_->GetAgentChatSettings(ctx_), c.mode) << c.name;
    auto got = service_->Get(ctx_);
    if (c.getErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Storage.Settings.Find("agentExecution")->Find("commandYieldSeconds")->Text(),
                std::to_string(c.yield))
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.getErr) << c.name;
    }
  }
  SetColumn("storage_settings", R"({"smartFolderScan":{"excludeOSMetadata":false,"excludePatterns":[]},"x":1})");
  auto scan = service_->GetSmartFolderScanSettings(ctx_);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->ExcludeOSMetadata);
  EXPECT_EQ(scan->ExcludePatterns, DefaultExcludePatterns());
  auto got = service_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Storage.Settings.Find("x")->Text(), "1");  // other keys stay
}

TEST_F(SettingsTest, UpdateConfig) {
  ConfigAPI api(service_, cfg_.ConfigDir());
  struct Case {
    std::string name;
    std::string data;
    std::string wantErr;
    std::string wantStorage;  // stored storage_settings after a success, when checked
  };
  const Case cases[] = {
      {"exclusions cleaned", R"({"storage":{"settings":{"sandboxAccessExclusions":[" a\\b ","a/b",""]}}})", "",
       R"({"sandboxAccessExclusions":["a/b"]})"},
      {"missing exclusions written empty", R"({"storage":{"settings":{"k":1}}})", "",
       R"({"k":1,"sandboxAccessExclusions":[]})"},
      {"exclusion refused", R"({"storage":{"settings":{"sandboxAccessExclusions":["#x"]}}})",
       R"(sandbox exclusions must be portable Doveza-relative patterns: "#x")", ""},
      {"exclusion with colon", R"({"storage":{"settings":{"sandboxAccessExclusions":["a:b"]}}})",
       R"(sandbox exclusions must be portable Doveza-relative patterns: "a:b")", ""},
      {"patterns not strings", R"({"storage":{"settings":{"smartFolderScan":{"excludePatterns":[1]}}}})",
       "excludePatterns must contain only strings", ""},
      {"wrong kind", R"({"app":{"debug":"yes"}})", "failed to unmarshal config data: app.debug: ", ""},
      {"unknown keys ignored", R"({"nonsense":1,"app":{"name":"N","extra":true}})", "",
       R"({"sandboxAccessExclusions":[]})"},
  };
  for (const Case& c : cases) {
    SetColumn("app_name", "before");
    auto st = api.UpdateConfig(ctx_, ParseOrDie(c.data));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message().substr(0, c.wantErr.size()), c.wantErr) << c.name;
      EXPECT_EQ(Column("app_name"), "before") << c.name << ": a refused update changes nothing";
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    if (!c.wantStorage.empty()) {
      EXPECT_EQ(Column("storage_settings"), c.wantStorage) << c.name;
    }
  }
  // Without "app" the application columns are emptied.
  ASSERT_TRUE(api.UpdateConfig(ctx_, ParseOrDie(R"({"ui":{"theme":"dark"}})")));
  EXPECT_EQ(Column("app_name"), "");
  EXPECT_EQ(Column("app_version"), "");
  EXPECT_EQ(Column("app_environment"), "");
  EXPECT_EQ(Column("ui_theme"), "dark");
  EXPECT_EQ(Column("ui_preferences"), "{}");
  EXPECT_EQ(Column("project_settings"), "{}");
}

TEST_F(SettingsTest, StaleUpdateKeepsTheSwitches) {
  ConfigAPI api(service_, cfg_.ConfigDir());
  auto stale = api.GetConfig(ctx_);  // the page's copy, taken before the person switched reporting off
  ASSERT_TRUE(stale);
  ASSERT_TRUE(service_->SetTelemetryEnabled(ctx_, false));
  ASSERT_TRUE(service_->SetTelemetryUsageOffTeams(ctx_, {"t"}));
  json::Value page = *stale;
  page.Find("ui")->Find("preferences")->Set("aiSetupDeferred", json::Value::Bool(true));
  page.Find("ui")->Find("preferences")->Set("updatesManual", json::Value::Bool(true));  // not its setter
  ASSERT_TRUE(api.UpdateConfig(ctx_, page));
  EXPECT_FALSE(service_->TelemetryEnabled(ctx_).first);
  EXPECT_TRUE(service_->AutomaticUpdates(ctx_).first);
  EXPECT_TRUE(service_->GetAISetupDeferred(ctx_).value());
  EXPECT_EQ(service_->TelemetryUsageOffTeams(ctx_).value(), std::vector<std::string>{"t"});
}

TEST(ParseSandboxAccessExclusionsTest, Cleaning) {
  const json::Value list = ParseOrDie(R"([" a\\b ", "a/b", "  ", "c/", "c/"])");
  auto got = ParseSandboxAccessExclusions(&list);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a/b", "c/"}));
  EXPECT_TRUE(ParseSandboxAccessExclusions(nullptr)->empty());
  const json::Value notList = ParseOrDie(R"({"a":1})");
  EXPECT_EQ(ParseSandboxAccessExclusions(&notList).error().Message(),
            "sandbox exclusions must be a list of strings: cannot decode object into array");
}

}  // namespace
}  // namespace quillomar::configservice
