#include "internal/deployment/deployment.h"

#include <gtest/gtest.h>

namespace quillomar::deployment {
namespace {

TEST(DeploymentTest, Flavours) {
  struct Case {
    std::string flavour, product, home, scheme, environment, appSuffix;
  };
  const Case cases[] = {
      {"", "Quillomar", ".quillomar-zel-v2", "quillomar", "production", ""},
      {"Dev", "Quillomar", ".quillomar-zel-v2", "quillomar", "production", ""},
      {" staging", "Quillomar", ".quillomar-zel-v2", "quillomar", "production", ""},
      {"staging", "Quillomar-Staging", ".quillomar-zel-v2-staging", "quillomar-staging", "staging", ".staging"},
      {"dev", "Quillomar-Dev", ".quillomar-zel-v2-dev", "quillomar-dev", "development", ".dev"},
  };
  const DeploymentRecord prod = ForFlavour("");
  EXPECT_NE(prod.AppID, prod.SingleInstanceID);
  for (const Case& c : cases) {
    DeploymentRecord r = ForFlavour(c.flavour);
    EXPECT_EQ(r.ProductName, c.product) << c.flavour;
    EXPECT_EQ(r.HomeDirName, c.home) << c.flavour;
    EXPECT_EQ(r.URLScheme, c.scheme) << c.flavour;
    EXPECT_EQ(r.Environment, c.environment) << c.flavour;
    EXPECT_EQ(r.AppID, prod.AppID + c.appSuffix) << c.flavour;
    EXPECT_EQ(r.SingleInstanceID, prod.SingleInstanceID + c.appSuffix) << c.flavour;
  }
  EXPECT_EQ(Current().ProductName, ForFlavour(BuildFlavour()).ProductName);
}

}  // namespace
}  // namespace quillomar::deployment
