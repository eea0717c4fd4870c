// libFuzzer target for UpdateConfig over a real configuration database: any object the page sends is refused or
// stored, and whatever is stored reads back with GetConfig.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/baseconfig.h"
#include "usecase/config/configapi.h"

namespace updateconfig_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reachable for the whole run: the database stays open between inputs.
struct State {
  std::string dir;
  config::BaseConfig cfg;
  std::unique_ptr<configservice::ConfigAPI> api;
};

}  // namespace updateconfig_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace updateconfig_fuzz;
  static State* state = [] {
    auto* st = new State();
    char dir[] = "/tmp/quillomar-updateconfig-fuzz-XXXXXX";
    Check(::mkdtemp(dir) != nullptr);
    st->dir = dir;
    std::atexit([] { std::filesystem::remove_all(state->dir); });
    auto cfg = config::NewBaseConfigWithDir(Context::Background(), st->dir);
    Check(cfg.has_value());
    st->cfg = std::move(*cfg);
    st->api = std::make_unique<configservice::ConfigAPI>(std::make_shared<configservice::Service>(st->cfg.DB()),
                                                         st->dir);
    return st;
  }();
  configservice::ConfigAPI* api = state->api.get();
  const Context ctx = Context::Background();
  auto value = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (api->UpdateConfig(ctx, *value)) {
    auto got = api->GetConfig(ctx);
    Check(got.has_value());
    // What GetConfig answers is itself a valid update.
    Check(api->UpdateConfig(ctx, *got).has_value());
  }
  return 0;
}
