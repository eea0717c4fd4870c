// A settings service over a real configuration database in a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/config/baseconfig.h"
#include "testing/tempdir.h"
#include "usecase/config/settings.h"

namespace quillomar::configservice::testing {

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::NewBaseConfigWithDir(Context::Background(), dir_.Path("home"));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = std::move(*cfg);
    service_ = std::make_shared<Service>(cfg_.DB());
  }
  void TearDown() override { (void)cfg_.Close(); }

  std::string Column(const std::string& column) {
    std::string v;
    // Column names come from the tests themselves.
    EXPECT_TRUE(cfg_.DB().QueryRowContext(ctx_, "SELECT " + column + " FROM app_config WHERE id = 1").Scan(v));
    return v;
  }
  void SetColumn(const std::string& column, const std::string& value) {
    ASSERT_TRUE(cfg_.DB().ExecContext(ctx_, "UPDATE app_config SET " + column + " = ? WHERE id = 1", value));
  }

  const Context ctx_ = Context::Background();
  quillomar::testing::TempDir dir_;
  config::BaseConfig cfg_;
  std::shared_ptr<Service> service_;
};

}  // namespace quillomar::configservice::testing
