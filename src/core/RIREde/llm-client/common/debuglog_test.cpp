#include "core/RIREde/llm-client/common/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/timefmt.h"
#include "testing/tempdir.h"

namespace quillomar::llmclient {
namespace debuglog_test {

// Sets LLM_DEBUG_MODE and the log path for one test and puts both back.
class DebugLogEnv {
 public:
  explicit DebugLogEnv(const char* mode, std::string path = "") {
    const char* old = std::getenv("LLM_DEBUG_MODE");
    if (old) oldMode_ = old;
    oldPath_ = llmDebugLogPath();
    Set(mode);
    ConfigureLLMDebugLogPath(path);
  }
  ~DebugLogEnv() {
    Set(oldMode_ ? oldMode_->c_str() : nullptr);
    ConfigureLLMDebugLogPath(oldPath_);
  }
  static void Set(const char* mode) {
    if (mode) {
      setenv("LLM_DEBUG_MODE", mode, 1);
    } else {
      unsetenv("LLM_DEBUG_MODE");
    }
  }

 private:
  std::optional<std::string> oldMode_;
  std::string oldPath_;
};

json::Value Record(std::string type) {
  json::Value r = json::Value::Object();
  r.Add("type", json::Value::String(std::move(type)));
  r.Add("b", json::Value::Int(1));
  r.Add("a", json::Value::Array({json::Value::Bool(true)}));
  return r;
}

TEST(DebugLogTest, Switch) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{" Yes ", true}, {"true", true}, {"1", true}, {"y", true}, {"ON", true},      {"2", false},
               {"enabled", false}, {"", false}, {"no", false}, {nullptr, false}};
  for (const auto& c : cases) {
    DebugLogEnv env(c.value);
    EXPECT_EQ(IsLLMDebugMode(), c.on) << (c.value ? c.value : "<unset>");
  }
}

TEST(DebugLogTest, EntryFormAndSwitchReadEachTime) {
  testing::TempDir dir;
  const std::string path = dir.Path("logs/sub/llm-debug.log");
  DebugLogEnv env("off", path);
  writeLLMDebugLog(Record("skipped"));
  EXPECT_FALSE(std::filesystem::exists(path));

  DebugLogEnv::Set("on");  // takes effect without anything else
  writeLLMDebugLog(Record("llm_request"));
  writeLLMDebugLog(Record("llm_response"));
  const std::string text = dir.ReadText("logs/sub/llm-debug.log");
  ASSERT_EQ(text.rfind("\n-----\n", 0), 0u) << text;
  const size_t timeEnd = text.find('\n', 7);
  ASSERT_NE(timeEnd, std::string::npos);
  const std::string timeLine = text.substr(7, timeEnd - 7);
  auto t = ParseRFC3339(timeLine);
  ASSERT_TRUE(t) << timeLine;
  const size_t dot = timeLine.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(timeLine.find_first_not_of("0123456789", dot + 1) - dot - 1, 9u) << timeLine;
  const std::string firstRecord =
      "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1,\n  \"type\": \"llm_request\"\n}\n";
  EXPECT_EQ(text.substr(timeEnd + 1, firstRecord.size()), firstRecord);
  EXPECT_NE(text.find("\n-----\n", timeEnd), std::string::npos);
  EXPECT_NE(text.find("\"type\": \"llm_response\""), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLogTest, NothingWithoutPathAndNoFailureWhenUnwritable) {
  DebugLogEnv env("yes", "");
  writeLLMDebugLog(Record("x"));  // no path: nothing, no failure

  testing::TempDir dir;
  dir.WriteText("file", "x");
  ConfigureLLMDebugLogPath(dir.Path("file/llm-debug.log"));  // the directory is a file
  writeLLMDebugLog(Record("x"));
  EXPECT_EQ(dir.ReadText("file"), "x");
}

TEST(DebugLogTest, PathIsTrimmedAndCleaned) {
  DebugLogEnv env("no", "  /tmp//logs/./llm-debug.log \n");
  EXPECT_EQ(llmDebugLogPath(), "/tmp/logs/llm-debug.log");
  ConfigureLLMDebugLogPath("   ");
  EXPECT_EQ(llmDebugLogPath(), "");
}

TEST(DebugLogTest, RotationAtTenMebibytes) {
  testing::TempDir dir;
  const std::string path = dir.Path("llm-debug.log");
  DebugLogEnv env("true", path);

  const std::string below(static_cast<size_t>(kLLMDebugLogRotateBytes - 1), 'x');
  dir.WriteText("llm-debug.log", below);
  writeLLMDebugLog(Record("one"));
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  EXPECT_GT(std::filesystem::file_size(path), below.size());

  // Now at or above the limit: the next entry goes to a new file, older ones shift, the oldest is dropped.
  dir.WriteText("llm-debug.log.1", "one");
  dir.WriteText("llm-debug.log.2", "two");
  dir.WriteText("llm-debug.log.3", "three");
  const auto fullSize = std::filesystem::file_size(path);
  writeLLMDebugLog(Record("two"));
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), fullSize);
  EXPECT_EQ(dir.ReadText("llm-debug.log.2"), "one");
  EXPECT_EQ(dir.ReadText("llm-debug.log.3"), "two");
  const std::string fresh = dir.ReadText("llm-debug.log");
  EXPECT_EQ(fresh.rfind("\n-----\n", 0), 0u);
  EXPECT_NE(fresh.find("\"two\""), std::string::npos);
  EXPECT_LT(fresh.size(), 1000u);
}

TEST(DebugLogTest, ExactlyTheLimitRotates) {
  testing::TempDir dir;
  const std::string path = dir.Path("llm-debug.log");
  DebugLogEnv env("true", path);
  dir.WriteText("llm-debug.log", std::string(static_cast<size_t>(kLLMDebugLogRotateBytes), 'x'));
  writeLLMDebugLog(Record("x"));
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), static_cast<uintmax_t>(kLLMDebugLogRotateBytes));
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

TEST(DebugLogTest, UnencodableRecordIsWrittenInDiagnosticForm) {
  testing::TempDir dir;
  DebugLogEnv env("1", dir.Path("d.log"));
  json::Value r = json::Value::Object();
  r.Add("type", json::Value::String("llm_response"));
  r.Add("bad", json::Value::Double(std::numeric_limits<double>::infinity()));
  writeLLMDebugLog(r);
  const std::string text = dir.ReadText("d.log");
  EXPECT_NE(text.find("type=\"llm_response\""), std::string::npos) << text;
}

}  // namespace debuglog_test
}  // namespace quillomar::llmclient
