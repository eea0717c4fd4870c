#include "platform/proxysettings/proxysettings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/tempdir.h"

namespace quillomar::platform::proxysettings {
namespace {

bool SchemaInstalled() {
  GSettingsSchemaSource* s = g_settings_schema_source_get_default();
  if (s == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(s, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

class GnomeSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override {
    if (!SchemaInstalled()) GTEST_SKIP() << "the desktop proxy schema is not installed";
    root_ = g_settings_new("org.gnome.system.proxy");
    g_settings_reset(root_, "mode");
    g_settings_reset(root_, "autoconfig-url");
    g_settings_reset(root_, "ignore-hosts");
    for (const char* child : {"http", "https", "socks", "ftp"}) {
      GSettings* c = g_settings_get_child(root_, child);
      g_settings_reset(c, "host");
      g_settings_reset(c, "port");
      g_object_unref(c);
    }
  }
  void TearDown() override {
    if (root_ != nullptr) g_object_unref(root_);
  }
  void SetHost(const char* child, const char* host, int port) {
    GSettings* c = g_settings_get_child(root_, child);
    g_settings_set_string(c, "host", host);
    g_settings_set_int(c, "port", port);
    g_object_unref(c);
  }
  GSettings* root_ = nullptr;
};

TEST_F(GnomeSettings, Modes) {
  auto backend = NewGnomeBackend();

  g_settings_set_string(root_, "mode", "manual");
  SetHost("http", "h.example", 3128);
  SetHost("socks", "s.example", 1080);
  SetHost("ftp", "f.example", 21);
  const char* ignore[] = {"localhost", "*.corp", "10.0.0.0/8", nullptr};
  g_settings_set_strv(root_, "ignore-hosts", ignore);
  auto s = backend->ReadSettings();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->autoDetect);
  EXPECT_EQ(s->autoConfigURL, "");
  EXPECT_EQ(s->proxy, "http=h.example:3128;socks=s.example:1080");
  EXPECT_EQ(s->bypass, "localhost,*.corp,10.0.0.0/8");

  g_settings_set_string(root_, "mode", "auto");
  g_settings_set_string(root_, "autoconfig-url", "http://pac.example/proxy.pac");
  s = backend->ReadSettings();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->autoDetect);
  EXPECT_EQ(s->autoConfigURL, "http://pac.example/proxy.pac");
  EXPECT_EQ(s->proxy, "");

  g_settings_set_string(root_, "autoconfig-url", "");
  s = backend->ReadSettings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->autoDetect);
  EXPECT_EQ(s->autoConfigURL, "");

  g_settings_set_string(root_, "mode", "none");
  s = backend->ReadSettings();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->autoDetect);
  EXPECT_EQ(s->autoConfigURL, "");
  EXPECT_EQ(s->proxy, "");
  EXPECT_EQ(s->bypass, "");
}

TEST(GnomeSettingsMissing, NoSchemaMakesTheSourceUnavailable) {
  testing::TempDir dir;
  auto backend = NewGnomeBackend(dir.path());
  auto s = backend->ReadSettings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "read proxy settings: schema \"org.gnome.system.proxy\" is not installed");
}

}  // namespace
}  // namespace quillomar::platform::proxysettings
