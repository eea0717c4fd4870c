#include "internal/deployment/deployment.h"

#ifndef QUILLOMAR_BUILD_FLAVOR
#define QUILLOMAR_BUILD_FLAVOR ""
#endif

namespace quillomar::deployment {

DeploymentRecord RecordForFlavor(std::string_view flavor) {
  DeploymentRecord r{"Quillomar", "com.quillomar.Desktop", ".quillomar-zel-v2", "quillomar",
                     "com.quillomar.Desktop.Instance", "production"};
  if (flavor == "staging") {
    r.ProductName += "-Staging";
    r.AppID += ".staging";
    r.HomeDirName += "-staging";
    r.URLScheme += "-staging";
    r.SingleInstanceID += ".staging";
    r.Environment = "staging";
  } else if (flavor == "dev") {
    r.ProductName += "-Dev";
    r.AppID += ".dev";
    r.HomeDirName += "-dev";
    r.URLScheme += "-dev";
    r.SingleInstanceID += ".dev";
    r.Environment = "development";
  }
  return r;
}

DeploymentRecord Current() { return RecordForFlavor(QUILLOMAR_BUILD_FLAVOR); }

}  // namespace quillomar::deployment
