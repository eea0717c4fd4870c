#include "internal/updater/silent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/base/format.h"
#include "internal/updater/updater_testing.h"
#include "testing/tempdir.h"

namespace quillomar::updater {
namespace {

using testing::Feed;
using testing::FeedItem;
using testing::FeedServer;
using testing::Signer;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

class SilentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = dir_.Path("cache");
    updater_ = newSilentUpdater(
        srv_.URL("/feed.xml"), signer_.PublicText(), "100", cache_,
        [this](const std::string& state, const std::string& version) {
          std::lock_guard<std::mutex> g(mu_);
          reports_.push_back(state + ":" + version);
        },
        [this](int fd, const std::string& path, const std::vector<std::string>& args) -> Status {
          runs_.push_back(path + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
          return startInstaller(fd, path, args);
        });
    ASSERT_NE(updater_, nullptr);
    updater_->setClock([this] { return now_; });
  }
  // Offers one installer of the build (and its contents) in the feed.
  std::string Offer(int64_t build, const std::string& content, int64_t length = -1, std::string sig = "") {
    const std::string name = Format("q-%d.run", build);
    srv_.SetFile(name, content);
    if (sig.empty()) sig = signer_.Sign(content);
    srv_.SetFeed(Feed(FeedItem(build, Format("1.%d", build), "/i/" + name, length < 0 ? int64_t(content.size()) : length, sig)));
    return name;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }
  bool Exists(const std::string& rel) { return ::access((cache_ + "/" + rel).c_str(), F_OK) == 0; }

  const Context ctx_ = Context::Background();
  quillomar::testing::TempDir dir_;
  std::string cache_;
  FeedServer srv_;
  Signer signer_;
  std::unique_ptr<silentUpdater> updater_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::vector<std::string> runs_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST(NewSilentUpdater, RefusesBadSettings) {
  Signer s;
  const auto k = s.PublicText();
  EXPECT_EQ(newSilentUpdater("https://f", k, "0", "/d", nullptr, nullptr), nullptr);
  EXPECT_EQ(newSilentUpdater("https://f", k, "12a", "/d", nullptr, nullptr), nullptr);
  EXPECT_EQ(newSilentUpdater("", k, "1", "/d", nullptr, nullptr), nullptr);
  EXPECT_EQ(newSilentUpdater("https://f", k, "1", "", nullptr, nullptr), nullptr);
  EXPECT_EQ(newSilentUpdater("https://f", "AAAA", "1", "/d", nullptr, nullptr), nullptr);
  EXPECT_NE(newSilentUpdater("https://f", k, " 7 ", "/d", nullptr, nullptr), nullptr);
}

TEST_F(SilentTest, RunningBuildDownloadsNothingAndEmptiesTheCache) {
  Offer(100, RandomBytes(3000, 1));
  ASSERT_EQ(::mkdir(cache_.c_str(), 0700), 0);
  dir_.WriteText("cache/stray", "x");
  ASSERT_TRUE(updater_->check(ctx_));
  EXPECT_TRUE(srv_.Ranges().empty());
  EXPECT_FALSE(Exists("stray"));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"idle:"}));
}

TEST_F(SilentTest, NewerBuildReplacesTheReadyOneWithoutASecondAvailable) {
  Offer(200, RandomBytes(3000, 2));
  ASSERT_TRUE(updater_->check(ctx_));
  ASSERT_TRUE(Exists("200.exe"));
  struct stat st {};
  ASSERT_EQ(::stat((cache_ + "/200.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Offer(201, RandomBytes(2500, 3));
  ASSERT_TRUE(updater_->check(ctx_));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"available:1.200", "ready:1.200", "ready:1.201"}));
  EXPECT_FALSE(Exists("200.exe"));
  EXPECT_TRUE(Exists("201.exe"));
  ASSERT_TRUE(updater_->ready());
  EXPECT_EQ(updater_->ready()->build, 201);
  // A complete earlier file is used without any transfer.
  const size_t requests = srv_.Ranges().size();
  ASSERT_TRUE(updater_->check(ctx_));
  EXPECT_EQ(srv_.Ranges().size(), requests);
}

TEST_F(SilentTest, ResumesAPartialDownload) {
  const std::string content = RandomBytes(3000, 4);
  struct Case {
    FeedServer::RangeMode mode;
    std::string wantErr;
  };
  const Case cases[] = {{FeedServer::RangeMode::kHonour, ""},
                        {FeedServer::RangeMode::kIgnore, ""},
                        {FeedServer::RangeMode::kWrongPlace, "installer resumed at the wrong place (\"bytes 1001-2999/3000\")"}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(cache_);
    ASSERT_EQ(::mkdir(cache_.c_str(), 0700), 0);
    dir_.WriteText("cache/300.exe.partial", content.substr(0, 1000));
    srv_.SetRangeMode(c.mode);
    const size_t before = srv_.Ranges().size();
    const std::string name = Offer(300, content);
    const std::string target = cache_ + "/300.exe";
    auto r = updater_->download(ctx_, srv_.URL("/i/" + name), target, 3000, signer_.Sign(content));
    ASSERT_GT(srv_.Ranges().size(), before);
    EXPECT_EQ(srv_.Ranges()[before], "bytes=1000-");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << int(c.mode) << ": " << r.error().Message();
      EXPECT_EQ(dir_.ReadText("cache/300.exe"), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_FALSE(Exists("300.exe.partial"));
    }
  }
}

TEST_F(SilentTest, ExtraBytesSkipTheItemForADayButAChangedSignatureIsTriedAtOnce) {
  const std::string content = RandomBytes(3000, 5);
  Offer(400, content);
  srv_.SetExtra("zz");
  auto st = updater_->check(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "installer does not match the feed: installer is longer than the feed's 3000 bytes");
  EXPECT_TRUE(Is(st.error(), ErrInstallerMismatch()));
  EXPECT_FALSE(Exists("400.exe.partial"));
  const size_t requests = srv_.Ranges().size();
  ASSERT_TRUE(updater_->check(ctx_));  // skipped: no transfer
  EXPECT_EQ(srv_.Ranges().size(), requests);
  now_ += std::chrono::hours(25);
  EXPECT_FALSE(updater_->check(ctx_));  // a day later it is tried again
  EXPECT_GT(srv_.Ranges().size(), requests);
  srv_.SetExtra("");
  const size_t again = srv_.Ranges().size();
  // The same content with a signature text that differs (white space is trimmed, so re-sign other bytes).
  const std::string fixed = RandomBytes(3000, 6);
  Offer(400, fixed);
  ASSERT_TRUE(updater_->check(ctx_));
  EXPECT_GT(srv_.Ranges().size(), again);
  EXPECT_TRUE(Exists("400.exe"));
}

TEST_F(SilentTest, UnusableLengthsAreNeverFetched) {
  for (int64_t length : {int64_t(0), kMaxInstallerBytes + 1}) {
    Offer(500, "abc", length);
    auto st = updater_->check(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              Format("installer does not match the feed: build 500 has an unusable length %d", length));
  }
  EXPECT_TRUE(srv_.Ranges().empty());
  EXPECT_EQ(Reports().back(), "idle:");
}

TEST_F(SilentTest, InstallVerifiesAgainAndStartsTheInstallerDetached) {
  EXPECT_FALSE(updater_->install(true));  // nothing ready
  const std::string record = dir_.Path("args.txt");
  const std::string script = "#!/bin/sh\necho \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record + "\n";
  Offer(600, script);
  ASSERT_TRUE(updater_->check(ctx_));
  ASSERT_TRUE(updater_->install(true));
  for (int i = 0; i < 500 && ::access(record.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dir_.ReadText("args.txt"), "/S /relaunch\n");
  // The program is about to quit: the loop stays off.
  updater_->start();
  EXPECT_FALSE(updater_->install(true));
}

TEST_F(SilentTest, AnInstallerChangedAfterTheCheckIsNotStarted) {
  Offer(700, "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(updater_->check(ctx_));
  dir_.WriteText("cache/700.exe", "#!/bin/sh\nexit 1\n");
  EXPECT_FALSE(updater_->install(false));
  EXPECT_TRUE(runs_.empty());
  EXPECT_FALSE(updater_->ready());
  EXPECT_EQ(Reports().back(), "idle:");
}

TEST_F(SilentTest, LoopChecksAtOnceAndWakesOnCheckNow) {
  updater_->checkNow();  // no loop: nothing
  Offer(100, "x");
  updater_->setIntervals(std::chrono::hours(24), std::chrono::hours(24));
  updater_->start();
  for (int i = 0; i < 500 && Reports().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Reports().size(), 1u);
  updater_->checkNow();
  for (int i = 0; i < 500 && Reports().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Reports().size(), 2u);
  updater_->disable();
  EXPECT_EQ(::access(cache_.c_str(), F_OK), -1);
  EXPECT_EQ(Reports().back(), "idle:");
}

// A download killed with SIGKILL half-way resumes from its partial file at the next attempt.
TEST_F(SilentTest, ResumesAfterTheDownloaderWasKilled) {
  const std::string content = RandomBytes(400 * 1024, 9);
  srv_.SetFile("slow", content);
  const std::string sig = signer_.Sign(content);
  const std::string target = cache_ + "/800.exe";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)updater_->download(Context::Background(), srv_.URL("/slow"), target, int64_t(content.size()), sig);
    ::_exit(0);
  }
  struct stat st {};
  for (int i = 0; i < 1000; ++i) {
    if (::stat((target + ".partial").c_str(), &st) == 0 && st.st_size >= 8192) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(::stat((target + ".partial").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 0);
  ASSERT_LT(st.st_size, off_t(content.size()));
  const size_t before = srv_.Ranges().size();
  srv_.SetFile("q.run", content);
  auto r = updater_->download(ctx_, srv_.URL("/i/q.run"), target, int64_t(content.size()), sig);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_GT(srv_.Ranges().size(), before);
  EXPECT_EQ(srv_.Ranges()[before], Format("bytes=%d-", int64_t(st.st_size)));
  EXPECT_EQ(dir_.ReadText("cache/800.exe"), content);
}

TEST(ContentRange, StartsAtTheOffset) {
  EXPECT_TRUE(contentRangeStartsAt("bytes 1000-2999/3000", 1000));
  EXPECT_FALSE(contentRangeStartsAt("bytes 10000-2999/3000", 1000));
  EXPECT_FALSE(contentRangeStartsAt("bytes 100-", 1000));
  EXPECT_FALSE(contentRangeStartsAt("", 1000));
}

}  // namespace
}  // namespace quillomar::updater
