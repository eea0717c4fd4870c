#include "internal/deployment/deployment.h"

#include <gtest/gtest.h>

namespace quillomar::deployment {
namespace {

TEST(DeploymentTest, FlavorSelectsTheNames) {
  struct Case {
    std::string_view flavor, product, home, scheme, env;
  };
  const Case cases[] = {
      {"", "Quillomar", ".quillomar-zel-v2", "quillomar", "production"},
      {"Dev", "Quillomar", ".quillomar-zel-v2", "quillomar", "production"},
      {"staging", "Quillomar-Staging", ".quillomar-zel-v2-staging", "quillomar-staging", "staging"},
      {"dev", "Quillomar-Dev", ".quillomar-zel-v2-dev", "quillomar-dev", "development"},
  };
  const auto prod = RecordForFlavor("");
  for (const auto& c : cases) {
    auto r = RecordForFlavor(c.flavor);
    EXPECT_EQ(r.ProductName, c.product) << c.flavor;
    EXPECT_EQ(r.HomeDirName, c.home) << c.flavor;
    EXPECT_EQ(r.URLScheme, c.scheme) << c.flavor;
    EXPECT_EQ(r.Environment, c.env) << c.flavor;
    EXPECT_NE(r.AppID, r.SingleInstanceID);
    if (c.flavor == "staging") {
      EXPECT_EQ(r.SingleInstanceID, prod.SingleInstanceID + ".staging");
    }
  }
}

}  // namespace
}  // namespace quillomar::deployment
