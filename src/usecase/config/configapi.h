// ConfigAPI: the bound service through which the page reads and writes the settings. Its methods, in the order the
// page's runtime client numbers them: GetConfig, UpdateConfig, GetStoragePath, GetFolderWorkspacePanelWidth,
// SetFolderWorkspacePanelWidth, GetFolderExpandedPreviewWidth, SetFolderExpandedPreviewWidth, GetAISetupDeferred,
// SetAISetupDeferred, GetChatGPTPlanWelcomeShown, MarkChatGPTPlanWelcomeShown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/json/json.h"
#include "platform/windowshell/runtime.h"
#include "usecase/config/settings.h"

namespace quillomar::configservice {

class ConfigAPI {
 public:
  ConfigAPI(std::shared_ptr<Service> service, std::string configDir)
      : service_(std::move(service)), configDir_(std::move(configDir)) {}

  // Keeps the application context.
  void Initialize(const Context& ctx);

  // The settings as a JSON object with the key "storagePath" (the local home) added.
  Result<json::Value> GetConfig(const Context& ctx);
  // Reads the object loosely (unknown keys ignored, missing fields empty) and writes it with Update.
  Status UpdateConfig(const Context& ctx, const json::Value& data);
  std::string GetStoragePath() const { return configDir_; }

  Service& service() { return *service_; }

  // The bound service object "ConfigAPI" with the methods above.
  windowshell::Service Bind(std::shared_ptr<ConfigAPI> self);

 private:
  std::shared_ptr<Service> service_;
  std::string configDir_;
  std::mutex mu_;
  std::optional<Context> ctx_;
};

}  // namespace quillomar::configservice
