#include "services/uie2eapi.h"

#include <cerrno>
#include <cstdlib>

#include "core/base/utf8.h"
#include "internal/desktop/desktop.h"
#include "platform/fs.h"

namespace quillomar::services {

namespace uie2eapi_cpp {

bool E2EMode() {
  const char* v = std::getenv("QUILLOMAR_UI_E2E_INSTANCE_ID");
  return v != nullptr && !TrimSpace(v).empty();
}

Error Unavailable() { return Error("UI E2E fixture API is unavailable"); }

}  // namespace uie2eapi_cpp

using namespace uie2eapi_cpp;

std::shared_ptr<UIE2EAPI> configuredUIE2EAPI(std::shared_ptr<UIE2EAppService> apps) {
  if (!E2EMode() || !apps) return nullptr;
  return std::make_shared<UIE2EAPI>(std::move(apps));
}

Status requireUIE2E(const UIE2EAPI* api) {
  if (api == nullptr) return Fail(Unavailable());
  return api->require();
}

Status UIE2EAPI::require() const {
  if (!apps_ || !E2EMode()) return Fail(Unavailable());
  return Ok();
}

Status UIE2EAPI::SetNextSaveDestination(const std::string& path, bool holdNextExport) {
  QUILLOMAR_TRY(require());
  desktop::SetNextSaveDestination(path);
  desktop::SetHoldNextExport(holdNextExport);
  return Ok();
}

Status UIE2EAPI::SetNextOpenFile(const std::string& path) {
  QUILLOMAR_TRY(require());
  desktop::SetNextOpenFile(path);
  return Ok();
}

Status UIE2EAPI::AddCloudSyncRoot(const std::string& provider, const std::string& path) {
  QUILLOMAR_TRY(require());
  if (TrimSpace(provider).empty() || path.empty() || path[0] != '/') {
    return Fail(Error("a provider and an absolute path are required"));
  }
  const std::string entry = provider + "|" + platform::CleanPath(path);
  const char* old = std::getenv("QUILLOMAR_TEST_CLOUD_SYNC_ROOTS");
  const std::string value = old != nullptr && !TrimSpace(old).empty() ? std::string(old) + ";" + entry : entry;
  if (::setenv("QUILLOMAR_TEST_CLOUD_SYNC_ROOTS", value.c_str(), 1) != 0) return Fail(ErrnoError(errno));
  return Ok();
}

Status UIE2EAPI::UseClaudeCLIStandIn(const std::string& path) {
  QUILLOMAR_TRY(require());
  const int rc = TrimSpace(path).empty() ? ::unsetenv("QUILLOMAR_CLAUDE_CLI")
                                         : ::setenv("QUILLOMAR_CLAUDE_CLI", path.c_str(), 1);
  if (rc != 0) return Fail(ErrnoError(errno));
  return Ok();
}

Result<std::string> UIE2EAPI::SaveRetiredChatGPTConnection(const Context& ctx) {
  QUILLOMAR_TRY(require());
  if (!configDB_) return Fail(Error("config database is unavailable"));
  const std::string config =
      "{\"catalog_provider_id\":\"chatgpt\",\"model_name\":\"gpt-6.1-sol\",\"service_tier\":\"priority\","
      "\"oauth_last_refresh_at\":\"2026-11-01T00:00:00Z\",\"oauth_client_id\":\"e2e-client\","
      "\"oauth_access_token\":\"e2e-access-placeholder\",\"oauth_refresh_token\":\"e2e-refresh-placeholder\"}";
  auto r = configDB_->ExecContext(ctx,
                                  "INSERT INTO llm_providers(id, name, provider_type, config, created_at, updated_at) "
                                  "VALUES(?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                                  std::string("e2e-retired-chatgpt"), std::string("OpenAI Codex (OAuth)"),
                                  std::string("openai_codex"), config);
  if (!r) return Fail(r.error());
  return std::string("e2e-retired-chatgpt");
}

Result<json::Value> UIE2EAPI::InstallApp(const Context& ctx, const std::string& doveza, const json::Value& definition) {
  QUILLOMAR_TRY(require());
  std::string expected;
  const json::Value* id = definition.Find("id");
  if (id != nullptr && id->IsString()) {
    if (auto current = apps_->Get(ctx, doveza, id->Text())) {
      if (const json::Value* rev = current->Find("revisionId"); rev != nullptr && rev->IsString()) expected = rev->Text();
    }
  }
  return apps_->Save(ctx, doveza, expected, definition);
}

Status UIE2EAPI::InstallAppFixture(const Context& ctx, const std::string& doveza, const std::string& definitionJSON) {
  QUILLOMAR_TRY(require());
  if (definitionJSON.size() > kMaxAppFixtureBytes) return Fail(Error("App fixture is too large"));
  auto def = apps_->DecodeApp(definitionJSON);
  if (!def) return Fail(def.error());
  auto saved = InstallApp(ctx, doveza, *def);
  if (!saved) return Fail(saved.error());
  return Ok();
}

Result<json::Value> UIE2EAPI::GetApp(const Context& ctx, const std::string& doveza, const std::string& appID) {
  QUILLOMAR_TRY(require());
  return apps_->Get(ctx, doveza, appID);
}

Result<json::Value> UIE2EAPI::ListAppRuns(const Context& ctx, const std::string& doveza, const std::string& appID) {
  QUILLOMAR_TRY(require());
  return apps_->ListRuns(ctx, doveza, appID);
}

Status UIE2EAPI::RewindExternalAssistantConsentReset(const Context& ctx) {
  QUILLOMAR_TRY(require());
  if (!configDB_) return Fail(Error("config database is unavailable"));
  auto tx = configDB_->BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  if (auto r = tx->ExecContext(ctx, "DELETE FROM schema_migrations WHERE version IN (?, ?)",
                               std::string("010_external_assistant_consent_reset"),
                               std::string("011_external_assistant_request_directory"));
      !r) {
    return Fail(r.error());
  }
  if (auto r = tx->ExecContext(ctx, "ALTER TABLE external_assistant_connections DROP COLUMN requested_cwd"); !r) {
    return Fail(r.error());
  }
  return tx->Commit();
}

windowshell::Service UIE2EAPI::Bind(std::shared_ptr<UIE2EAPI> self) {
  windowshell::Service s("UIE2EAPI");
  s.Method("SetNextSaveDestination",
           [self](const Context&, std::string p, bool hold) { return self->SetNextSaveDestination(p, hold); })
      .Method("SetNextOpenFile", [self](const Context&, std::string p) { return self->SetNextOpenFile(p); })
      .Method("AddCloudSyncRoot",
              [self](const Context&, std::string provider, std::string p) { return self->AddCloudSyncRoot(provider, p); })
      .Method("UseClaudeCLIStandIn", [self](const Context&, std::string p) { return self->UseClaudeCLIStandIn(p); })
      .Method("SaveRetiredChatGPTConnection",
              [self](const Context& ctx) { return self->SaveRetiredChatGPTConnection(ctx); })
      .Method("InstallApp", [self](const Context& ctx, std::string doveza,
                                   json::Value def) { return self->InstallApp(ctx, doveza, def); })
      .Method("InstallAppFixture", [self](const Context& ctx, std::string doveza,
                                          std::string text) { return self->InstallAppFixture(ctx, doveza, text); })
      .Method("GetApp",
              [self](const Context& ctx, std::string doveza, std::string id) { return self->GetApp(ctx, doveza, id); })
      .Method("ListAppRuns", [self](const Context& ctx, std::string doveza,
                                    std::string id) { return self->ListAppRuns(ctx, doveza, id); })
      .Method("RewindExternalAssistantConsentReset",
              [self](const Context& ctx) { return self->RewindExternalAssistantConsentReset(ctx); });
  return s;
}

}  // namespace quillomar::services
