#include "app/profile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gperftools/profiler.h>

#include "testing/tempdir.h"

namespace quillomar::app {
namespace {

TEST(ProfileSecondsTest, Clamp) {
  struct Case {
    const char* value;
    int seconds;
  };
  const Case cases[] = {{"", 30},  {"0", 30},   {"1", 1},     {"600", 600}, {"601", 30},
                        {"-5", 30}, {"abc", 30}, {"5s", 30},   {"+7", 7},    {"99999999999", 30}};
  for (const auto& c : cases) EXPECT_EQ(ProfileSeconds(c.value), c.seconds) << c.value;
}

std::string Get(const std::string& address, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "connect failed";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(ProfileHookTest, OnlyExactlyOneOpensTheEndpoint) {
  for (const char* value : {"true", " 1", "1 ", "", "0"}) {
    testing::TempDir tmp;
    EXPECT_EQ(StartProfileHook(value, tmp.path().c_str()), nullptr) << value;
    EXPECT_FALSE(std::ifstream(tmp.Path("pprof.addr")).good()) << value;
  }
  EXPECT_EQ(StartProfileHook(nullptr, nullptr), nullptr);

  testing::TempDir tmp;
  const std::string home = tmp.Path("home/nested");
  auto server = StartProfileHook("1", home.c_str());
  ASSERT_NE(server, nullptr);
  const std::string addr = tmp.ReadText("home/nested/pprof.addr");
  EXPECT_EQ(addr, server->Address());
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_EQ(addr.find('\n'), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Path("home/nested/pprof.addr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProfileHookTest, ProfilesAndRefusesWhileAProfileRuns) {
  auto server = ProfileServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  const std::string address = (*server)->Address();
  // A profile this process already runs (the profiler is process-wide) makes the endpoint refuse.
  testing::TempDir tmp;
  ASSERT_TRUE(ProfilerStart(tmp.Path("held.prof").c_str()));
  std::string refused = Get(address, "/cpu?seconds=1");
  ProfilerStop();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 Conflict")) << refused.substr(0, 80);
  EXPECT_NE(refused.find("cpu profiling already in use"), std::string::npos);

  std::string got = Get(address, "/cpu?seconds=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 80);
  EXPECT_NE(got.find("application/octet-stream"), std::string::npos);
  EXPECT_GT(got.size() - got.find("\r\n\r\n"), 4u) << "an empty profile";
  EXPECT_TRUE(Get(address, "/other").starts_with("HTTP/1.1 404"));
}

}  // namespace
}  // namespace quillomar::app
