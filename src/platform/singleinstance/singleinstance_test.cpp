#include "platform/singleinstance/singleinstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/fs.h"
#include "testing/tempdir.h"

namespace quillomar::platform {
namespace {

class RuntimeDirEnv {
 public:
  explicit RuntimeDirEnv(const std::string& dir) {
    const char* old = ::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDirEnv() {
    if (had_) {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string Header(uint32_t tag, uint32_t len) {
  std::string out;
  for (uint32_t v : {tag, len}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

TEST(HandOverFrameTest, RoundTripAndExactText) {
  HandOver h;
  h.args = {"quillomar://auth/callback?code=1", "--demo"};
  h.workingDir = "/home/a b";
  auto text = EncodeHandOverText(h);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"args":["quillomar://auth/callback?code=1","--demo"],"workingDir":"/home/a b"})");
  auto back = DecodeHandOverFrame(EncodeHandOverFrame(*text));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->workingDir, h.workingDir);
  EXPECT_TRUE(back->additionalData.empty());

  HandOver empty;
  EXPECT_EQ(*EncodeHandOverText(empty), R"({"args":[],"workingDir":""})");
  empty.additionalData["activationToken"] = "t";
  EXPECT_EQ(*EncodeHandOverText(empty), R"({"args":[],"workingDir":"","additionalData":{"activationToken":"t"}})");
}

TEST(HandOverFrameTest, RefusesMalformedFrames) {
  const std::string good = R"({"args":[],"workingDir":""})";
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"short header", Header(kHandOverTag, 0).substr(0, 7)},
      {"wrong tag", Header(74, static_cast<uint32_t>(good.size())) + good},
      {"length beyond the limit", Header(kHandOverTag, kMaxHandOverBytes + 1)},
      {"length shorter than the text", Header(kHandOverTag, 3) + good},
      {"length longer than the text", Header(kHandOverTag, static_cast<uint32_t>(good.size() + 1)) + good},
      {"not JSON", Header(kHandOverTag, 3) + "abc"},
      {"args missing", Header(kHandOverTag, 16) + R"({"workingDir":""})"},
      {"args not texts", Header(kHandOverTag, 27) + R"({"args":[1],"workingDir":""})"},
      {"unknown key", Header(kHandOverTag, 20) + R"({"args":[],"x":true})"},
      {"duplicate key", Header(kHandOverTag, 19) + R"({"args":[],"args":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeHandOverFrame(c.frame)) << c.name;
  }
}

TEST(SingleInstanceDirTest, PrivateDirectoryUnderRuntimeDir) {
  testing::TempDir tmp;
  RuntimeDirEnv env(tmp.path());
  auto paths = SingleInstancePathsFor("qsi-test");
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(paths->directory, tmp.Path("quillomar"));
  EXPECT_EQ(paths->lockPath, tmp.Path("quillomar/qsi-test-startup.lock"));
  EXPECT_EQ(paths->socketPath, tmp.Path("quillomar/qsi-test-siw.sock"));
  struct stat st{};
  ASSERT_EQ(::lstat(paths->directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A name that would overflow sun_path is hashed into a short file name.
  auto longPaths = SingleInstancePathsFor(std::string(200, 'n'));
  ASSERT_TRUE(longPaths);
  EXPECT_LT(longPaths->socketPath.size(), kUnixSocketPathBytes);
  EXPECT_TRUE(longPaths->socketPath.ends_with("-siw.sock"));
}

TEST(SingleInstanceDirTest, RefusesALinkInPlaceOfTheDirectory) {
  testing::TempDir tmp;
  testing::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), tmp.Path("quillomar").c_str()), 0);
  RuntimeDirEnv env(tmp.path());
  EXPECT_FALSE(SingleInstanceDirectory());
}

TEST(SingleInstanceDirTest, TightensAnOpenDirectoryOfOurs) {
  testing::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Path("quillomar").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.Path("quillomar").c_str(), 0777), 0);
  RuntimeDirEnv env(tmp.path());
  ASSERT_TRUE(SingleInstanceDirectory());
  struct stat st{};
  ASSERT_EQ(::lstat(tmp.Path("quillomar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The lock excludes another process and is released when its holder dies, however it dies.
TEST(StartupLockTest, ExcludesOtherProcessesUntilTheHolderDies) {
  testing::TempDir tmp;
  const std::string path = tmp.Path("x-startup.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = StartupLock::Acquire(path);
    char c = lock ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  auto second = StartupLock::Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAlreadyExists(second.error())) << second.error().Message();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto third = StartupLock::Acquire(path);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(third->Held());
  ::close(ready[0]);
  ::close(ready[1]);
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> items;
  void Add(HandOver h) {
    std::lock_guard<std::mutex> g(mu);
    items.push_back(std::move(h));
    cv.notify_all();
  }
};

TEST(HandOverListenerTest, DeliversToTheHandler) {
  testing::TempDir tmp;
  const std::string sock = tmp.Path("n-siw.sock");
  Received got;
  auto listener = HandOverListener::Start(sock, false, [&](HandOver h) { got.Add(std::move(h)); });
  ASSERT_TRUE(listener) << listener.error().Message();
  auto sent = SendHandOver(sock, R"({"args":["a"],"workingDir":"/w"})");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, SendOutcome::kDelivered);
  {
    std::lock_guard<std::mutex> g(got.mu);
    ASSERT_EQ(got.items.size(), 1u);  // the answer byte comes after the handler
    EXPECT_EQ(got.items[0].args, std::vector<std::string>{"a"});
    EXPECT_EQ(got.items[0].workingDir, "/w");
  }
  // A broken frame is dropped and the listener goes on serving.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string junk = Header(kHandOverTag, 5) + "junk!";
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  char ack = 0;
  EXPECT_EQ(::read(fd, &ack, 1), 0);  // closed without an answer
  ::close(fd);
  ASSERT_TRUE(SendHandOver(sock, R"({"args":[],"workingDir":""})"));
  std::lock_guard<std::mutex> g(got.mu);
  EXPECT_EQ(got.items.size(), 2u);
  (*listener)->Stop();
  EXPECT_FALSE(Lstat(sock)) << "the socket file is removed on stop";
}

TEST(HandOverListenerTest, NoListenerAndStaleSockets) {
  testing::TempDir tmp;
  const std::string sock = tmp.Path("n-siw.sock");
  auto none = SendHandOver(sock, "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SendOutcome::kNoListener);

  // A socket left by a process that died: bound, never served.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto stale = SendHandOver(sock, "{}");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, SendOutcome::kNoListener);

  // Without the start-up lock the name is not ours to take; with it, the stale socket is replaced.
  EXPECT_FALSE(HandOverListener::Start(sock, false, nullptr));
  auto listener = HandOverListener::Start(sock, true, nullptr);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto sent = SendHandOver(sock, R"({"args":[],"workingDir":""})");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, SendOutcome::kDelivered);
}

// Another user's connection is dropped before a byte is read. Needs root to become another uid.
TEST(HandOverListenerTest, RefusesAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string sock = tmp.Path("n-siw.sock");
  Received got;
  auto listener = HandOverListener::Start(sock, false, [&](HandOver h) { got.Add(std::move(h)); });
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The sender also refuses a listener of another uid, so write the frame by hand.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    std::string frame = EncodeHandOverFrame(R"({"args":["quillomar://x"],"workingDir":""})");
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) <= 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard<std::mutex> g(got.mu);
  EXPECT_TRUE(got.items.empty());
}

}  // namespace
}  // namespace quillomar::platform
