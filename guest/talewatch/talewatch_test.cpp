// Tests of the talewatch preload library: the built library's symbol table,
// and real programs run with and without the library preloaded and with and
// without the story variables.

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace talewatch_test_detail {

constexpr long long kStory = 1234567890;
constexpr long long kSince = 1600000000;
const char *const kStoryText = "1234567890";
const char *const kSinceText = "1600000000";

// Values of the story variables for one run; an absent entry is unset.
using StoryEnv = std::map<std::string, std::string>;

StoryEnv Pinned() {
  return {{"QUILLOMAR_STORY_TIME", kStoryText}, {"QUILLOMAR_STORY_SINCE", kSinceText}};
}

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH when it has no slash) with the test's own
// environment minus any preload and story variables, plus `env`, and with the
// library preloaded when `preload` is set.
RunResult RunProgram(const std::vector<std::string> &argv, const StoryEnv &env, bool preload) {
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name == "LD_PRELOAD" || name == "QUILLOMAR_STORY_TIME" || name == "QUILLOMAR_STORY_SINCE") {
      continue;
    }
    env_text.push_back(entry);
  }
  for (const auto &[name, value] : env) {
    env_text.push_back(name + "=" + value);
  }
  if (preload) {
    env_text.push_back(std::string("LD_PRELOAD=") + TALEWATCH_LIBRARY);
  }
  std::vector<char *> envp;
  for (auto &entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Output records of the probes: lines of tokens. The key is the first
// `key_tokens` tokens; the rest are integers.
using Records = std::map<std::string, std::vector<long long>>;

Records Parse(const std::string &out, int key_tokens) {
  Records records;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string key;
    std::string token;
    for (int i = 0; i < key_tokens && tokens >> token; ++i) {
      key += (i == 0 ? "" : " ") + token;
    }
    std::vector<long long> values;
    while (tokens >> token) values.push_back(std::stoll(token));
    EXPECT_EQ(records.count(key), 0u) << "duplicate record " << key;
    records[key] = values;
  }
  return records;
}

Records RunProbe(const std::vector<std::string> &args, const StoryEnv &env, bool preload, int key_tokens) {
  std::vector<std::string> argv{TALEWATCH_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv, env, preload);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Parse(r.out, key_tokens);
}

std::string DescribeEnv(const StoryEnv &env) {
  std::string text;
  for (const auto &[name, value] : env) text += name + "=\"" + value + "\" ";
  return text.empty() ? "(no story variables)" : text;
}

bool OnPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The built library.

struct ElfSymbols {
  std::set<std::string> defined;
  std::vector<std::string> needed;
};

ElfSymbols ReadDynamicSymbols(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ElfSymbols result;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "not an ELF file: " << path;
    return result;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN) {
    ADD_FAILURE() << "not an x86-64 ELF shared object: " << path;
    return result;
  }
  auto section = [&](size_t index) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + index * eh.e_shentsize, sizeof sh);
    return sh;
  };
  auto text_at = [&](const Elf64_Shdr &strtab, size_t offset) {
    return std::string(file.data() + strtab.sh_offset + offset);
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type == SHT_DYNSYM) {
      Elf64_Shdr strtab = section(sh.sh_link);
      for (size_t s = 1; s < sh.sh_size / sizeof(Elf64_Sym); ++s) {
        Elf64_Sym sym;
        std::memcpy(&sym, file.data() + sh.sh_offset + s * sizeof sym, sizeof sym);
        if (sym.st_shndx == SHN_UNDEF) continue;
        result.defined.insert(text_at(strtab, sym.st_name));
      }
    } else if (sh.sh_type == SHT_DYNAMIC) {
      Elf64_Shdr strtab = section(sh.sh_link);
      for (size_t d = 0; d < sh.sh_size / sizeof(Elf64_Dyn); ++d) {
        Elf64_Dyn dyn;
        std::memcpy(&dyn, file.data() + sh.sh_offset + d * sizeof dyn, sizeof dyn);
        if (dyn.d_tag == DT_NEEDED) result.needed.push_back(text_at(strtab, dyn.d_un.d_val));
      }
    }
  }
  return result;
}

TEST(TalewatchLibrary, ExportsOnlyTheReplacedFunctionsAndNeedsOnlyLibc) {
  ElfSymbols elf = ReadDynamicSymbols(TALEWATCH_LIBRARY);
  const std::set<std::string> expected{
      "clock_gettime", "gettimeofday", "time",    "stat",      "stat64", "lstat", "lstat64",
      "fstat",         "fstat64",      "fstatat", "fstatat64", "statx",  "syscall"};
  EXPECT_EQ(elf.defined, expected);
  EXPECT_EQ(elf.needed, std::vector<std::string>{"libc.so.6"});
}

// ---------------------------------------------------------------------------
// Clocks.

// Clocks other than the two real-time ones, which must never be pinned.
const char *const kUnpinnedClocks[] = {"monotonic",        "process_cputime", "thread_cputime",
                                       "monotonic_raw",    "monotonic_coarse", "boottime",
                                       "realtime_alarm",   "boottime_alarm",   "tai"};

// Checks a `clock` record (id rc errno untouched sec nsec raw_rc raw_sec
// raw_nsec) against the kernel's reading taken right after it.
void ExpectKernelClock(const Records &records, const std::string &label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(records.count(label), 1u);
  const auto &v = records.at(label);
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[1], v[6] == 0 ? 0 : -1) << "result differs from the kernel's";
  if (v[1] == 0) {
    EXPECT_NEAR(v[4], v[7], 5) << "reading far from the kernel's";
  } else {
    EXPECT_EQ(v[3], 1) << "failed call changed its output";
  }
}

TEST(TalewatchClocks, StoryPinsRealTimeClocksOnly) {
  Records plain = RunProbe({"clocks"}, {}, false, 1);
  Records story = RunProbe({"clocks"}, Pinned(), true, 1);

  for (const char *label : {"realtime", "realtime_coarse"}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(story[label].size(), 9u);
    EXPECT_EQ(story[label][1], 0);
    EXPECT_EQ(story[label][4], kStory);
    EXPECT_EQ(story[label][5], 0);
  }
  // Real time moved on between the two readings; the story clock did not.
  EXPECT_EQ(story["monotonic_advanced"], std::vector<long long>{1});
  EXPECT_EQ(story["realtime_twice"], (std::vector<long long>{kStory, 0, kStory, 0}));
  for (const char *label : kUnpinnedClocks) ExpectKernelClock(story, label);

  // A failed call leaves its output alone.
  EXPECT_EQ(story["clock_invalid"], (std::vector<long long>{-1, EINVAL, 1}));

  // gettimeofday: the time value is pinned, the zone is what the C library
  // wrote, and a null time value is simply not written.
  ASSERT_EQ(story["gettimeofday"].size(), 5u);
  EXPECT_EQ(story["gettimeofday"][0], 0);
  EXPECT_EQ(story["gettimeofday"][1], kStory);
  EXPECT_EQ(story["gettimeofday"][2], 0);
  EXPECT_EQ(story["gettimeofday"][3], plain["gettimeofday"][3]);
  EXPECT_EQ(story["gettimeofday"][4], plain["gettimeofday"][4]);
  EXPECT_EQ(story["gettimeofday_null_tv"], plain["gettimeofday_null_tv"]);
  EXPECT_EQ(story["gettimeofday_null_tz"], (std::vector<long long>{0, kStory, 0}));

  EXPECT_EQ(story["time"], (std::vector<long long>{kStory, kStory}));
  EXPECT_EQ(story["time_null"], std::vector<long long>{kStory});
}

// Settings under which nothing may be pinned: every result must be the one
// the process gets without the library.
const StoryEnv kUnpinnedSettings[] = {
    {},
    {{"QUILLOMAR_STORY_TIME", kStoryText}},
    {{"QUILLOMAR_STORY_SINCE", kSinceText}},
    {{"QUILLOMAR_STORY_TIME", ""}, {"QUILLOMAR_STORY_SINCE", kSinceText}},
    {{"QUILLOMAR_STORY_TIME", kStoryText}, {"QUILLOMAR_STORY_SINCE", ""}},
    {{"QUILLOMAR_STORY_TIME", "-1"}, {"QUILLOMAR_STORY_SINCE", kSinceText}},
    {{"QUILLOMAR_STORY_TIME", "-1234567890"}, {"QUILLOMAR_STORY_SINCE", "0"}},
};

TEST(TalewatchClocks, UnpinnedSettingsLeaveClocksReal) {
  Records plain = RunProbe({"clocks"}, {}, false, 1);
  for (const StoryEnv &env : kUnpinnedSettings) {
    SCOPED_TRACE(DescribeEnv(env));
    Records r = RunProbe({"clocks"}, env, true, 1);
    ExpectKernelClock(r, "realtime");
    ExpectKernelClock(r, "realtime_coarse");
    for (const char *label : kUnpinnedClocks) ExpectKernelClock(r, label);
    EXPECT_EQ(r["monotonic_advanced"], std::vector<long long>{1});
    EXPECT_EQ(r["clock_invalid"], plain["clock_invalid"]);
    ASSERT_EQ(r["gettimeofday"].size(), 5u);
    EXPECT_EQ(r["gettimeofday"][0], 0);
    EXPECT_NEAR(r["gettimeofday"][1], r["realtime"][7], 5);
    EXPECT_EQ(r["gettimeofday"][3], plain["gettimeofday"][3]);
    EXPECT_EQ(r["gettimeofday"][4], plain["gettimeofday"][4]);
    EXPECT_EQ(r["gettimeofday_null_tv"], plain["gettimeofday_null_tv"]);
    ASSERT_EQ(r["time"].size(), 2u);
    EXPECT_NEAR(r["time"][0], r["realtime"][7], 5);
    EXPECT_EQ(r["time"][1], r["time"][0]);
    ASSERT_EQ(r["time_null"].size(), 1u);
    EXPECT_NEAR(r["time_null"][0], r["realtime"][7], 5);
  }
}

// ---------------------------------------------------------------------------
// File times.

struct TimePoint {
  long long sec;
  long nsec;
};

// A directory of files whose times straddle `since`:
//   new   created now: every time after since;
//   old   atime since-2 s, mtime since-1 s: both before since;
//   edge  atime since-1 s, mtime exactly since: decided one by one;
//   link  a symbolic link to new with its own mtime before since. Following a
//         link reads it, so its atime lies in the future, where no atime
//         policy short of strictatime refreshes it between runs.
class TalewatchFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talewatch-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
    dir_ = buf.data();
    for (const char *name : {"new", "old", "edge"}) {
      std::ofstream(dir_ + "/" + name) << name << "\n";
    }
    ASSERT_EQ(symlink("new", (dir_ + "/link").c_str()), 0);
    SetTimes("old", {kSince - 2, 5}, {kSince - 1, 123456789}, 0);
    SetTimes("edge", {kSince - 1, 42}, {kSince, 999}, 0);
    SetTimes("link", {4000000000, 11}, {kSince - 5, 7}, AT_SYMLINK_NOFOLLOW);
    SetTimes("epoch999", {999, 0}, {999, 0}, 0);
    SetTimes("epoch1000", {1000, 0}, {1000, 0}, 0);
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void SetTimes(const std::string &name, TimePoint atime, TimePoint mtime, int flags) {
    std::string path = dir_ + "/" + name;
    if (flags == 0 && access(path.c_str(), F_OK) != 0) std::ofstream(path) << name << "\n";
    timespec times[2] = {{static_cast<time_t>(atime.sec), atime.nsec},
                         {static_cast<time_t>(mtime.sec), mtime.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path << ": " << std::strerror(errno);
  }

  static std::string dir_;
};

std::string TalewatchFiles::dir_;

// The file-time rule applied to the (sec, nsec) pairs starting at `first`.
std::vector<long long> ApplyStory(std::vector<long long> v, size_t first, size_t pairs, long long since,
                                  long long story) {
  for (size_t p = 0; p < pairs; ++p) {
    size_t i = first + 2 * p;
    if (v[i] >= since) {
      v[i] = story;
      v[i + 1] = 0;
    }
  }
  return v;
}

TEST_F(TalewatchFiles, UnpinnedSettingsLeaveFileTimesExactlyReal) {
  Records plain = RunProbe({"files", dir_}, {}, false, 2);
  ASSERT_FALSE(plain.empty());
  for (const StoryEnv &env : kUnpinnedSettings) {
    SCOPED_TRACE(DescribeEnv(env));
    EXPECT_EQ(RunProbe({"files", dir_}, env, true, 2), plain);
  }
}

TEST_F(TalewatchFiles, TimesFromSinceOnReadAsStoryTime) {
  Records plain = RunProbe({"files", dir_}, {}, false, 2);
  Records story = RunProbe({"files", dir_}, Pinned(), true, 2);
  ASSERT_EQ(story.size(), plain.size());

  // Every record against the rule applied to the plain run. Records are
  // "fn name rc errno untouched" then the time pairs (three for the stat
  // family, four plus the reserved words for statx).
  for (const auto &[key, real] : plain) {
    SCOPED_TRACE(key);
    ASSERT_EQ(story.count(key), 1u);
    const auto &got = story.at(key);
    if (key.rfind("raw_newfstatat ", 0) == 0) {
      EXPECT_EQ(got, real) << "stat-family system calls must pass through";
    } else if (real.size() < 3 || real[0] != 0) {
      // Failed calls, and the syscall records that are not statx results.
      EXPECT_EQ(got, real) << "must pass through unchanged";
      if (real.size() == 3) {
        EXPECT_EQ(real[2], 1) << "the C library changed the output of a failed call";
      }
    } else {
      size_t pairs = key.rfind("statx ", 0) == 0 || key.rfind("syscall_statx ", 0) == 0 ? 4 : 3;
      EXPECT_EQ(got, ApplyStory(real, 3, pairs, kSince, kStory));
    }
  }

  // The fixture really straddles `since`, so both branches of the rule ran.
  auto times = [&](const std::string &key) {
    const auto &v = story[key];
    return v.size() < 9 ? std::vector<long long>{} : std::vector<long long>(v.begin() + 3, v.begin() + 9);
  };
  EXPECT_EQ(times("stat old"), (std::vector<long long>{kSince - 2, 5, kSince - 1, 123456789, kStory, 0}));
  EXPECT_EQ(times("stat edge"), (std::vector<long long>{kSince - 1, 42, kStory, 0, kStory, 0}));
  EXPECT_EQ(times("stat new"), (std::vector<long long>{kStory, 0, kStory, 0, kStory, 0}));
  EXPECT_EQ(times("stat link"), times("stat new"));
  EXPECT_EQ(times("lstat link"), (std::vector<long long>{kStory, 0, kSince - 5, 7, kStory, 0}));
  EXPECT_EQ(times("syscall_statx old"), (std::vector<long long>{kSince - 2, 5, kSince - 1, 123456789, kStory, 0}));
  EXPECT_NE(times("raw_newfstatat new"), times("stat new")) << "stat-family system calls are not rewritten";
  for (const char *name : {"new", "old", "edge", "link", "missing"}) {
    EXPECT_EQ(story[std::string("stat ") + name].size(), name == std::string("missing") ? 3u : 9u);
  }

  // A statx through syscall with no record is only forwarded.
  EXPECT_EQ(story["syscall_statx_null new"], (std::vector<long long>{-1, EFAULT}));
  EXPECT_EQ(story["syscall_getpid self"], std::vector<long long>{1});
}

// ---------------------------------------------------------------------------
// Parsing of the variables.

struct ParseCase {
  const char *time_text;
  const char *since_text;
  std::optional<long long> story;  // nullopt: nothing pinned
  bool pins_999;                   // file with mtime 999 reads as story time
  bool pins_1000;                  // file with mtime 1000 reads as story time
};

TEST_F(TalewatchFiles, VariablesParseLikeStrtoll) {
  const ParseCase cases[] = {
      // The story time.
      {"1234567890", "1000", kStory, false, true},
      {" \t\n42", "1000", 42, false, true},
      {"+42", "1000", 42, false, true},
      {"12abc", "1000", 12, false, true},
      {"42 ", "1000", 42, false, true},
      {"4.9", "1000", 4, false, true},
      {"0x1F", "1000", 0, false, true},
      {"abc", "1000", 0, false, true},
      {"   ", "1000", 0, false, true},
      {"+", "1000", 0, false, true},
      {"-", "1000", 0, false, true},
      {"-0", "1000", 0, false, true},
      {"9223372036854775807", "1000", LLONG_MAX, false, true},
      {"9223372036854775808", "1000", LLONG_MAX, false, true},
      {"99999999999999999999999", "1000", LLONG_MAX, false, true},
      {"-1", "1000", std::nullopt, false, false},
      {"-42abc", "1000", std::nullopt, false, false},
      {"-9223372036854775809", "1000", std::nullopt, false, false},
      {"", "1000", std::nullopt, false, false},
      // The time from which file times are pinned.
      {"1234567890", " 1000", kStory, false, true},
      {"1234567890", "+1000xyz", kStory, false, true},
      {"1234567890", "999.9", kStory, true, true},
      {"1234567890", "1001", kStory, false, false},
      {"1234567890", "abc", kStory, true, true},
      {"1234567890", "-5", kStory, true, true},
      {"1234567890", "99999999999999999999", kStory, false, false},
      {"1234567890", "-99999999999999999999", kStory, true, true},
      {"1234567890", "", std::nullopt, false, false},
  };
  const std::vector<std::string> args{"story", dir_ + "/epoch999", dir_ + "/epoch1000"};
  Records plain = RunProbe(args, {}, false, 1);
  ASSERT_EQ(plain["mtime0"], (std::vector<long long>{999, 0}));
  ASSERT_EQ(plain["mtime1"], (std::vector<long long>{1000, 0}));
  for (const ParseCase &c : cases) {
    StoryEnv env{{"QUILLOMAR_STORY_TIME", c.time_text}, {"QUILLOMAR_STORY_SINCE", c.since_text}};
    SCOPED_TRACE(DescribeEnv(env));
    Records r = RunProbe(args, env, true, 1);
    // Out-of-range values must not leave ERANGE behind for the program.
    EXPECT_EQ(r["errno_at_main"], plain["errno_at_main"]);
    ASSERT_EQ(r["time"].size(), 1u);
    if (c.story.has_value()) {
      EXPECT_EQ(r["time"][0], *c.story);
    } else {
      EXPECT_NEAR(r["time"][0], static_cast<long long>(std::time(nullptr)), 5);
    }
    const std::vector<long long> pinned{c.story.value_or(-1), 0};
    EXPECT_EQ(r["mtime0"], c.pins_999 ? pinned : std::vector<long long>({999, 0}));
    EXPECT_EQ(r["mtime1"], c.pins_1000 ? pinned : std::vector<long long>({1000, 0}));
  }
}

// ---------------------------------------------------------------------------
// Ordinary programs.

TEST_F(TalewatchFiles, DateShowsStoryTime) {
  if (!OnPath("date")) GTEST_SKIP() << "date is not installed";
  RunResult now = RunProgram({"date", "+%s"}, Pinned(), true);
  ASSERT_EQ(now.exit_code, 0) << now.err;
  EXPECT_EQ(now.out, std::string(kStoryText) + "\n");

  RunResult fresh = RunProgram({"date", "-r", dir_ + "/new", "+%s"}, Pinned(), true);
  EXPECT_EQ(fresh.out, std::string(kStoryText) + "\n");
  RunResult old = RunProgram({"date", "-r", dir_ + "/old", "+%s"}, Pinned(), true);
  EXPECT_EQ(old.out, std::to_string(kSince - 1) + "\n");

  RunResult real = RunProgram({"date", "+%s"}, {}, true);
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_NEAR(std::stoll(real.out), static_cast<long long>(std::time(nullptr)), 5);
}

TEST_F(TalewatchFiles, PythonShowsStoryTime) {
  if (!OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string script =
      "import os, sys, time\n"
      "d = sys.argv[1]\n"
      "print(int(time.time()), time.time_ns())\n"
      "print(os.stat(os.path.join(d, 'new')).st_mtime_ns)\n"
      "print(os.stat(os.path.join(d, 'old')).st_mtime_ns)\n"
      "print(os.lstat(os.path.join(d, 'link')).st_mtime_ns)\n"
      "print(os.stat('new', dir_fd=os.open(d, os.O_RDONLY)).st_ctime_ns)\n";
  RunResult r = RunProgram({"python3", "-c", script, dir_}, Pinned(), true);
  if (r.exit_code == 127) GTEST_SKIP() << "python3 could not be started";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ns = std::to_string(kStory) + "000000000";
  EXPECT_EQ(r.out, std::string(kStoryText) + " " + ns + "\n" + ns + "\n" + std::to_string(kSince - 1) +
                       "123456789\n" + std::to_string(kSince - 5) + "000000007\n" + ns + "\n");

  RunResult real = RunProgram({"python3", "-c", "import time; print(int(time.time()))"}, {}, true);
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_NEAR(std::stoll(real.out), static_cast<long long>(std::time(nullptr)), 5);
}

// ---------------------------------------------------------------------------
// Resources: no allocation, no file opened.

TEST_F(TalewatchFiles, AllocatesNothingAndOpensNoFile) {
  const std::vector<std::string> argv{TALEWATCH_NOALLOC_PROBE, dir_ + "/new"};
  RunResult plain = RunProgram(argv, {}, false);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  Records base = Parse(plain.out, 1);
  ASSERT_EQ(base["control"], std::vector<long long>{1}) << "the counting allocator is not in use";
  EXPECT_EQ(base["failures"], std::vector<long long>{0});
  bool seccomp = base["seccomp"] == std::vector<long long>{1};

  for (const StoryEnv &env : {Pinned(), StoryEnv{}}) {
    SCOPED_TRACE(DescribeEnv(env));
    RunResult run = RunProgram(argv, env, true);
    ASSERT_EQ(run.exit_code, 0) << "status " << run.exit_code << " signal " << run.signal << ": " << run.err;
    Records r = Parse(run.out, 1);
    EXPECT_EQ(r["at_main"], base["at_main"]) << "the initialiser allocated";
    EXPECT_EQ(r["calls"], std::vector<long long>{0}) << "the replaced functions allocated";
    EXPECT_EQ(r["failures"], std::vector<long long>{0});
    EXPECT_EQ(r["seccomp"], base["seccomp"]);
  }

  if (!seccomp) GTEST_SKIP() << "seccomp filters are not available: the open check did not run";
  // The filter itself works: an open after it ends the process.
  RunResult control = RunProgram({TALEWATCH_NOALLOC_PROBE, dir_ + "/new", "--open-after-filter"}, {}, false);
  EXPECT_EQ(control.exit_code, 3);
  EXPECT_EQ(control.err.rfind("opened ", 0), 0u) << control.err;
}

}  // namespace talewatch_test_detail
