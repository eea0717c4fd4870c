#include "usecase/config/configapi.h"

namespace quillomar::configservice {

void ConfigAPI::Initialize(const Context& ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
}

Result<json::Value> ConfigAPI::GetConfig(const Context& ctx) {
  auto config = service_->Get(ctx);
  if (!config) return Fail(config.error());
  auto text = json::Marshal(*config, json::kCompact);
  if (!text) return Failf("encode app config: %w", text.error());
  auto object = json::Parse(*text);
  if (!object) return Failf("project app config: %w", object.error());
  object->Set("storagePath", json::Value::String(configDir_));
  return std::move(*object);
}

Status ConfigAPI::UpdateConfig(const Context& ctx, const json::Value& data) {
  json::DecodeOptions loose;
  loose.allowUnknownFields = true;
  AppConfig config;
  if (auto st = json::Decode(data, config, loose); !st) return Failf("failed to unmarshal config data: %w", st.error());
  return service_->Update(ctx, &config);
}

windowshell::Service ConfigAPI::Bind(std::shared_ptr<ConfigAPI> self) {
  windowshell::Service s("ConfigAPI");
  s.Method("GetConfig", [self](const Context& ctx) { return self->GetConfig(ctx); })
      .Method("UpdateConfig", [self](const Context& ctx, json::Value data) { return self->UpdateConfig(ctx, data); })
      .Method("GetStoragePath", [self](const Context&) { return self->GetStoragePath(); })
      .Method("GetFolderWorkspacePanelWidth",
              [self](const Context& ctx) { return self->service_->GetFolderWorkspacePanelWidth(ctx); })
      .Method("SetFolderWorkspacePanelWidth",
              [self](const Context& ctx, double w) { return self->service_->SetFolderWorkspacePanelWidth(ctx, w); })
      .Method("GetFolderExpandedPreviewWidth",
              [self](const Context& ctx) { return self->service_->GetFolderExpandedPreviewWidth(ctx); })
      .Method("SetFolderExpandedPreviewWidth",
              [self](const Context& ctx, double w) { return self->service_->SetFolderExpandedPreviewWidth(ctx, w); })
      .Method("GetAISetupDeferred", [self](const Context& ctx) { return self->service_->GetAISetupDeferred(ctx); })
      .Method("SetAISetupDeferred",
              [self](const Context& ctx, bool d) { return self->service_->SetAISetupDeferred(ctx, d); })
      .Method("GetChatGPTPlanWelcomeShown",
              [self](const Context& ctx) { return self->service_->GetChatGPTPlanWelcomeShown(ctx); })
      .Method("MarkChatGPTPlanWelcomeShown",
              [self](const Context& ctx) { return self->service_->MarkChatGPTPlanWelcomeShown(ctx); });
  return s;
}

}  // namespace quillomar::configservice
