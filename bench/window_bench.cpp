// Window shell benchmarks over the browser host (the window harness with the built-in page and the real ConfigAPI):
//   - exec to first call answered: start the program, exchange the launch token, open the WebSocket, call
//     ConfigAPI.GetConfig and read the reply;
//   - streaming a 1 GiB file through the host's router, read by curl, against `python3 -m http.server` serving the
//     same file in the same run.
// Needs QUILLOMAR_WINDOW_HARNESS (the harness program), curl and python3.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "bench/benchutil.h"

namespace window_bench {

namespace fs = std::filesystem;

struct Harness {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

std::string HarnessPath() {
  const char* p = std::getenv("QUILLOMAR_WINDOW_HARNESS");
  return p ? p : "";
}

// Starts the harness with the browser host and reads its address line.
bool Start(Harness& h, const std::string& home, const std::string& serve_file = "") {
  int out[2];
  if (pipe(out) != 0) return false;
  h.pid = fork();
  if (h.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("QUILLOMAR_SHELL", "browser", 1);
    std::string exe = HarnessPath();
    if (serve_file.empty()) {
      execl(exe.c_str(), exe.c_str(), "--home", home.c_str(), (char*)nullptr);
    } else {
      execl(exe.c_str(), exe.c_str(), "--home", home.c_str(), "--serve-file", serve_file.c_str(), (char*)nullptr);
    }
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  while (text.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))"))) return false;
  h.port = std::stoi(m[1]);
  h.token = m[2];
  return true;
}

void Stop(Harness& h) {
  if (h.pid > 0) {
    kill(h.pid, SIGTERM);
    waitpid(h.pid, nullptr, 0);
    h.pid = -1;
  }
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadHead(int fd) {
  std::string s;
  char c;
  while (s.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) s.push_back(c);
  return s;
}

bool WriteAll(int fd, const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// The token exchange: the session cookie "name=value".
std::string Exchange(const Harness& h) {
  int fd = Connect(h.port);
  if (fd < 0) return {};
  std::string host = "127.0.0.1:" + std::to_string(h.port);
  WriteAll(fd, "GET /?t=" + h.token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  std::string head = ReadHead(fd);
  close(fd);
  std::smatch m;
  if (!std::regex_search(head, m, std::regex(R"(Set-Cookie: ([^;]+);)"))) return {};
  return m[1];
}

std::string HttpGet(const Harness& h, const std::string& cookie, const std::string& path) {
  int fd = Connect(h.port);
  std::string host = "127.0.0.1:" + std::to_string(h.port);
  WriteAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n");
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = all.find("\r\n\r\n");
  return body == std::string::npos ? "" : all.substr(body + 4);
}

// One call over a fresh WebSocket; true when its reply frame arrives.
bool CallOverSocket(const Harness& h, const std::string& cookie, const std::string& call) {
  int fd = Connect(h.port);
  std::string host = "127.0.0.1:" + std::to_string(h.port);
  WriteAll(fd, "GET /quillomar/runtime/socket HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                   "\r\nOrigin: http://" + host +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  if (ReadHead(fd).find(" 101 ") == std::string::npos) {
    close(fd);
    return false;
  }
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  const unsigned char mask[4] = {1, 2, 3, 4};
  if (call.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | call.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(call.size() >> 8));
    frame.push_back(static_cast<char>(call.size() & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < call.size(); ++i) frame.push_back(static_cast<char>(call[i] ^ mask[i % 4]));
  WriteAll(fd, frame);
  unsigned char head[2];
  bool ok = read(fd, head, 2) == 2 && (head[0] & 0x0f) == 1;
  close(fd);
  return ok;
}

void BM_ExecToFirstCall(benchmark::State& state) {
  if (HarnessPath().empty()) {
    state.SkipWithError("QUILLOMAR_WINDOW_HARNESS is not set");
    return;
  }
  fs::path dir = fs::temp_directory_path() / ("window-bench-" + std::to_string(getpid()));
  for (auto _ : state) {
    fs::remove_all(dir);
    auto start = std::chrono::steady_clock::now();
    Harness h;
    if (!Start(h, (dir / "home").string())) {
      state.SkipWithError("the harness did not start");
      break;
    }
    std::string cookie = Exchange(h);
    std::string table = HttpGet(h, cookie, "/quillomar/runtime/table");
    std::smatch m;
    std::regex re(R"json("name":"ConfigAPI","object":(\d+),"methods":\{[^}]*"GetConfig":(\d+))json");
    bool ok = std::regex_search(table, m, re) &&
              CallOverSocket(h, cookie, R"({"id":"1","object":)" + m[1].str() + R"(,"method":)" + m[2].str() + "}");
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    Stop(h);
    if (!ok) {
      state.SkipWithError("the first call got no answer");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ExecToFirstCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

struct BigFile {
  fs::path dir;
  fs::path file;
  BigFile() {
    dir = fs::temp_directory_path() / ("window-bench-file-" + std::to_string(getpid()));
    fs::create_directories(dir);
    file = dir / "file";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 1024; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  ~BigFile() { fs::remove_all(dir); }
};

void CurlInto(benchmark::State& state, const std::string& url, const std::string& cookie) {
  std::vector<std::string> argv = {"curl", "-sf", "-o", "/dev/null", url};
  if (!cookie.empty()) {
    argv.push_back("-H");
    argv.push_back("Cookie: " + cookie);
  }
  for (auto _ : state) {
    if (!quillomar::benchutil::RunQuiet(argv)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}

void BM_Stream1GiB_BrowserHost(benchmark::State& state) {
  if (HarnessPath().empty()) {
    state.SkipWithError("QUILLOMAR_WINDOW_HARNESS is not set");
    return;
  }
  BigFile big;
  Harness h;
  if (!Start(h, (big.dir / "home").string(), big.file.string())) {
    state.SkipWithError("the harness did not start");
    return;
  }
  std::string cookie = Exchange(h);
  CurlInto(state, "http://127.0.0.1:" + std::to_string(h.port) + "/preview/bench/file", cookie);
  Stop(h);
}
BENCHMARK(BM_Stream1GiB_BrowserHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Stream1GiB_PythonHttpServer(benchmark::State& state) {
  BigFile big;
  int port = 18000 + getpid() % 1000;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           "--directory", big.dir.c_str(), (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CurlInto(state, "http://127.0.0.1:" + std::to_string(port) + "/file", "");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_Stream1GiB_PythonHttpServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace window_bench

BENCHMARK_MAIN();
