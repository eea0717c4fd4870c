// UIE2EAPI: the UI end-to-end test service, built only in UI end-to-end mode (QUILLOMAR_UI_E2E_INSTANCE_ID set) and
// only where an App service exists. Through it a test driver seeds fixtures and swaps outside endpoints for stand-ins.
// Every method first requires the service, its App service and the instance variable (checked at each call);
// otherwise it fails with "UI E2E fixture API is unavailable".
//
// Thread safety: bound calls may overlap; the services it reaches guard themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"
#include "platform/windowshell/runtime.h"

namespace quillomar::services {

inline constexpr size_t kMaxAppFixtureBytes = size_t(4) << 20;

// What the test service needs of the App service.
class UIE2EAppService {
 public:
  virtual ~UIE2EAppService() = default;
  // The App definition decoded strictly from its JSON text.
  virtual Result<json::Value> DecodeApp(std::string_view text) = 0;
  virtual Result<json::Value> Get(const Context& ctx, const std::string& doveza, const std::string& appID) = 0;
  virtual Result<json::Value> ListRuns(const Context& ctx, const std::string& doveza, const std::string& appID) = 0;
  // Saves the definition as the current revision, expecting `expectedRevision` (empty: none yet).
  virtual Result<json::Value> Save(const Context& ctx, const std::string& doveza, const std::string& expectedRevision,
                                   const json::Value& definition) = 0;
};

class UIE2EAPI {
 public:
  explicit UIE2EAPI(std::shared_ptr<UIE2EAppService> apps) : apps_(std::move(apps)) {}
  void SetConfigDB(std::optional<sqlitepool::DB> db) { configDB_ = std::move(db); }

  Status SetNextSaveDestination(const std::string& path, bool holdNextExport);
  Status SetNextOpenFile(const std::string& path);
  Status AddCloudSyncRoot(const std::string& provider, const std::string& path);
  Status UseClaudeCLIStandIn(const std::string& path);
  Result<std::string> SaveRetiredChatGPTConnection(const Context& ctx);
  Result<json::Value> InstallApp(const Context& ctx, const std::string& doveza, const json::Value& definition);
  Status InstallAppFixture(const Context& ctx, const std::string& doveza, const std::string& definitionJSON);
  Result<json::Value> GetApp(const Context& ctx, const std::string& doveza, const std::string& appID);
  Result<json::Value> ListAppRuns(const Context& ctx, const std::string& doveza, const std::string& appID);
  Status RewindExternalAssistantConsentReset(const Context& ctx);

  windowshell::Service Bind(std::shared_ptr<UIE2EAPI> self);
  // "UI E2E fixture API is unavailable" unless the App service is present and the mode is on.
  Status require() const;

 private:
  std::shared_ptr<UIE2EAppService> apps_;
  std::optional<sqlitepool::DB> configDB_;
};

// The service, or nothing outside UI end-to-end mode or without an App service.
std::shared_ptr<UIE2EAPI> configuredUIE2EAPI(std::shared_ptr<UIE2EAppService> apps);
// "UI E2E fixture API is unavailable" unless the service exists, has its App service and the mode is on.
Status requireUIE2E(const UIE2EAPI* api);

}  // namespace quillomar::services
