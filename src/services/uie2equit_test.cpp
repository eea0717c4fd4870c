#include "services/uie2equit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/tempdir.h"

namespace quillomar::services {
namespace {

class UIE2EQuitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("QUILLOMAR_UI_E2E_QUIT_FILE");
    unsetenv("QUILLOMAR_UI_E2E_INSTANCE_ID");
  }
  bool WaitQuits(int n) {
    for (int i = 0; i < 500 && quits_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return quits_.load() == n;
  }
  testing::TempDir dir_;
  std::atomic<int> quits_{0};
};

TEST_F(UIE2EQuitTest, OnlyInUIEndToEndMode) {
  setenv("QUILLOMAR_UI_E2E_QUIT_FILE", dir_.Path("quit").c_str(), 1);
  EXPECT_EQ(newUIE2EQuit([] {}), nullptr);
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "  ", 1);
  EXPECT_EQ(newUIE2EQuit([] {}), nullptr);
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  EXPECT_NE(newUIE2EQuit([] {}), nullptr);
  EXPECT_TRUE(newUIE2EQuitService([] {}).has_value());
}

TEST_F(UIE2EQuitTest, QuitsOnceWhenTheFileAppears) {
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  setenv("QUILLOMAR_UI_E2E_QUIT_FILE", (dir_.path() + "//./quit").c_str(), 1);
  auto w = newUIE2EQuit([this] { ++quits_; });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Start());
  dir_.WriteText("other", "x");
  dir_.WriteText("quit", "x");
  EXPECT_TRUE(WaitQuits(1));
  dir_.WriteText("quit", "again");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_TRUE(w->Stop());
  EXPECT_TRUE(w->Stop());
}

TEST_F(UIE2EQuitTest, AnExistingFileQuitsRightAfterStartAndAMissingDirectoryFailsTheStart) {
  setenv("QUILLOMAR_UI_E2E_INSTANCE_ID", "run-1", 1);
  dir_.WriteText("quit", "");
  setenv("QUILLOMAR_UI_E2E_QUIT_FILE", dir_.Path("quit").c_str(), 1);
  auto w = newUIE2EQuit([this] { ++quits_; });
  ASSERT_TRUE(w->Start());
  EXPECT_TRUE(WaitQuits(1));
  (void)w->Stop();

  setenv("QUILLOMAR_UI_E2E_QUIT_FILE", dir_.Path("missing/quit").c_str(), 1);
  auto bad = newUIE2EQuit([] {});
  EXPECT_FALSE(bad->Start());
}

}  // namespace
}  // namespace quillomar::services
