#include "internal/deployment/deployment.h"

#include "core/VersionControlLib/layout/layout.h"

#ifndef QUILLOMAR_FLAVOUR
#define QUILLOMAR_FLAVOUR ""
#endif

namespace quillomar::deployment {

DeploymentRecord ForFlavour(std::string_view flavour) {
  DeploymentRecord r{
      .ProductName = "Quillomar",
      .AppID = "app.quillomar.desktop",
      .HomeDirName = ".quillomar-zel-v2",
      .URLScheme = "quillomar",
      .SingleInstanceID = "app.quillomar.desktop.instance",
      .Environment = "production",
  };
  if (flavour == "staging") {
    r.ProductName += "-Staging";
    r.AppID += ".staging";
    r.HomeDirName += "-staging";
    r.URLScheme += "-staging";
    r.SingleInstanceID += ".staging";
    r.Environment = "staging";
  } else if (flavour == "dev") {
    r.ProductName += "-Dev";
    r.AppID += ".dev";
    r.HomeDirName += "-dev";
    r.URLScheme += "-dev";
    r.SingleInstanceID += ".dev";
    r.Environment = "development";
  }
  return r;
}

std::string_view BuildFlavour() { return QUILLOMAR_FLAVOUR; }

DeploymentRecord Current() { return ForFlavour(BuildFlavour()); }

void InstallHomeDirName() { layout::UseLocalHomeDirName(Current().HomeDirName); }

}  // namespace quillomar::deployment
