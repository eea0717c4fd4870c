#include "core/RIREde/llm-client/common/costmeter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json/json.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillomar::llmclient {
namespace {

using httpclient::Request;
using httpclient::Response;

class MeterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearEnv();
    ledger_ = dir_.Path("dev/ledger.jsonl");
    setenv("QUILLOMAR_COST_LEDGER_FILE", ledger_.c_str(), 1);
    costMeterHooks().report = [this](std::string_view line) { reports_.emplace_back(line); };
  }
  void TearDown() override {
    ClearEnv();
    costMeterHooks() = CostMeterHooks{};
  }
  static void ClearEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("QUILLOMAR_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
  }
  std::vector<json::Value> Lines() {
    std::ifstream in(ledger_);
    std::vector<json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  // Sends a request to url whose answer is body; returns the response (body unread) and counts network calls.
  Result<Response> Send(const std::string& url, std::string body) {
    Request req;
    req.url = url;
    NextStep next = [&, body](const Context&, Request) -> Result<Response> {
      ++network_;
      Response r;
      r.code = 200;
      r.body = httpclient::StringBody(body);
      return r;
    };
    return meteredNetworkCall(Context::Background(), std::move(req), next);
  }
  static std::string ReadAll(httpclient::BodyReader& b) {
    std::string out;
    char buf[7];
    for (;;) {
      auto n = b.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  testing::TempDir dir_;
  std::string ledger_;
  std::vector<std::string> reports_;
  int network_ = 0;
};

TEST_F(MeterFixture, Switches) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool on;
  };
  const Case cases[] = {
      {{}, false},
      {{{"QUILLOMAR_COST_LEDGER", "1"}}, true},
      {{{"QUILLOMAR_COST_LEDGER", "true"}}, false},
      {{{"QUILLOMAR_LIVE_OPENAI", "1"}}, true},
      {{{"QUILLOMAR_LIVE_X", "yes"}}, true},
      {{{"QUILLOMAR_LIVE_OPENAI", "0"}}, false},
      {{{"QUILLOMAR_LIVE_OPENAI", ""}}, false},
      {{{"QUILLOMAR_LIVE_OPENAI", "10"}}, true},  // ends with "0" but not with "=0"
  };
  for (const Case& c : cases) {
    ClearEnv();
    for (const auto& kv : c.env) setenv(kv.first, kv.second, 1);
    EXPECT_EQ(costMeterEnabled(), c.on) << (c.env.empty() ? "none" : c.env[0].first);
  }
}

TEST_F(MeterFixture, BudgetAndPath) {
  struct Case {
    const char* value;
    double budget;
  };
  const Case cases[] = {{nullptr, 20}, {"abc", 20}, {"0", 20}, {"-3", 20}, {"5", 5}, {"2.5", 2.5}, {"5x", 20}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("QUILLOMAR_MODEL_BUDGET_USD", c.value, 1);
    } else {
      unsetenv("QUILLOMAR_MODEL_BUDGET_USD");
    }
    EXPECT_EQ(ModelBudgetUSD(), c.budget) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(CostLedgerPath(), ledger_);
  unsetenv("QUILLOMAR_COST_LEDGER_FILE");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (!home.empty()) {
    EXPECT_EQ(CostLedgerPath(), home + "/.quillomar-dev/cost-ledger.jsonl");
  }
}

TEST_F(MeterFixture, RefusesOverBudgetExceptLocalHosts) {
  setenv("QUILLOMAR_MODEL_BUDGET_USD", "5", 1);
  CostLedgerEntry e;
  e.at = Time::Now();
  e.usd = 2.5;
  e.priced = true;
  AppendLedgerEntry(ledger_, e);
  AppendLedgerEntry(ledger_, e);
  CostLedgerEntry old = e;
  old.at = Time::Now().Add(std::chrono::hours(-48));
  old.usd = 100;
  AppendLedgerEntry(ledger_, old);
  std::ofstream(ledger_, std::ios::app) << "not json\n{\"kind\":\"other\",\"at\":\"2020-01-01T00:00:00Z\",\"usd\":9}\n";

  auto refused = Send("https://api.example.com/v1/chat", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "refused: today's model spend $5.00 has reached the $5.00 daily budget. Model calls from tests and demo "
            "recordings are paid by the user. Stop and ask the user before spending more: say how many runs and why, "
            "and record demos only once after a batch of fixes lands. Only the user raises the budget "
            "(QUILLOMAR_MODEL_BUDGET_USD)");
  EXPECT_EQ(network_, 0);
  for (const char* url : {"http://127.0.0.1:11434/api/chat", "http://localhost/x", "http://[::1]:8080/x"}) {
    auto ok = Send(url, "{}");
    ASSERT_TRUE(ok.has_value()) << url;
  }
  EXPECT_EQ(network_, 3);
  setenv("QUILLOMAR_MODEL_BUDGET_USD", "5.01", 1);
  EXPECT_TRUE(Send("https://api.example.com/v1/chat", "{}").has_value());
}

TEST_F(MeterFixture, RecordsAnswers) {
  struct Case {
    std::string body;
    bool recorded;
    std::string model;
    int64_t input, cached, output;
    bool priced;
  };
  const std::vector<Case> cases = {
      {R"({"model":"gpt-5.4-mini-2026-03-17","usage":{"input_tokens":1200,"input_tokens_details":{"cached_tokens":200},"output_tokens":300}})",
       true, "gpt-5.4-mini-2026-03-17", 1200, 200, 300, true},
      {R"({"model" : "acme-large","usage":{"input_tokens": 7,"output_tokens":3}})", true, "acme-large", 7, 0, 3, false},
      {"data: {\"model\":\"gpt-5.5\",\"usage\":{\"output_tokens\":10}}\n\ndata: {\"usage\":{\"input_tokens\":4,\"cache_read_input_tokens\":2,\"output_tokens\":250}}\n\n",
       true, "gpt-5.5", 4, 2, 250, true},
      {R"({"model":"gpt-5.5","usage":{"prompt_tokens":10,"completion_tokens":20}})", false, "", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(ledger_);
    reports_.clear();
    auto r = Send("https://api.example.com/v1/x", c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReadAll(*r->body), c.body);
    ASSERT_TRUE(r->body->Close());  // after the end: recorded once only
    auto lines = Lines();
    if (!c.recorded) {
      EXPECT_TRUE(lines.empty()) << c.body;
      EXPECT_TRUE(reports_.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.body;
    const json::Value& l = lines[0];
    EXPECT_EQ(l.Members()[0].key, "at");
    EXPECT_EQ(l.Find("kind")->Text(), "model");
    EXPECT_EQ(l.Find("model")->Text(), c.model);
    EXPECT_EQ(*l.Find("input")->ToInt64(), c.input);
    EXPECT_EQ(l.Find("cached") ? *l.Find("cached")->ToInt64() : 0, c.cached);
    EXPECT_EQ(*l.Find("output")->ToInt64(), c.output);
    EXPECT_EQ(l.Find("priced")->AsBool(), c.priced);
    if (c.input == 1200) {
      EXPECT_EQ(l.Find("usd")->Text(), "0.002115");
    }
    if (!c.priced) {
      EXPECT_EQ(l.Find("usd")->Text(), "0");
    }
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].rfind("[model cost] " + c.model + (c.priced ? " $" : " unpriced model"), 0), 0u) << reports_[0];
    EXPECT_NE(reports_[0].find(" \u00b7 today $"), std::string::npos);
    EXPECT_NE(reports_[0].find(" budget \u00b7 ledger " + ledger_ + "\n"), std::string::npos);
  }
}

TEST_F(MeterFixture, PricesByLongestPrefix) {
  Price p = PriceCall("gpt-5.4-mini-2026-03-17", 1200, 200, 300);
  EXPECT_TRUE(p.priced);
  EXPECT_NEAR(p.usd, 0.002115, 1e-12);
  EXPECT_EQ(*json::Marshal(p.usd), "0.002115");
  EXPECT_NEAR(PriceCall("gpt-5.4-2026", 1000000, 0, 0).usd, 2.5, 1e-12);
  EXPECT_FALSE(PriceCall("GPT-5.4", 1, 0, 1).priced);
  EXPECT_EQ(PriceCall("unknown", 1, 0, 1).usd, 0);
  EXPECT_NEAR(PriceCall("gpt-6-luna", 10, 20, 0).usd, 20 * 0.01 / 1e6, 1e-15);  // more cached than input
}

TEST_F(MeterFixture, ClosingEarlyRecordsOnce) {
  auto r = Send("https://api.example.com/v1/x", R"({"model":"gpt-5.5","usage":{"input_tokens":1,"output_tokens":2}})");
  ASSERT_TRUE(r.has_value());
  char buf[4];
  ASSERT_TRUE(r->body->Read(buf, sizeof buf).has_value());
  ASSERT_TRUE(r->body->Close());
  ASSERT_TRUE(r->body->Close());
  EXPECT_EQ(Lines().size(), 0u);  // only the head bytes read: no counts seen yet
  auto whole = Send("https://api.example.com/v1/x", R"({"model":"gpt-5.5","usage":{"input_tokens":1,"output_tokens":2}})");
  ReadAll(*whole->body);
  char more[4];
  EXPECT_EQ(*whole->body->Read(more, sizeof more), 0u);  // a second end
  ASSERT_TRUE(whole->body->Close());
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(MeterFixture, TwoProcessesKeepWholeLines) {
  constexpr int kPerProcess = 300;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      CostLedgerEntry e;
      e.at = Time::Now();
      e.model = std::string(3000, p == 0 ? 'a' : 'b');
      e.input = 1;
      for (int i = 0; i < kPerProcess; ++i) AppendLedgerEntry(ledger_, e);
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u * kPerProcess);
  for (const json::Value& l : lines) EXPECT_EQ(l.Find("model")->Text().size(), 3000u);
}

TEST(CostMeterScan, UsageScanner) {
  UsageCounts c = ScanUsage(R"({"model":"","model":"m1","input_tokens" : 99999999999999999999999,"input_tokens":5})",
                            R"({"output_tokens":7,"model":"tail-model","input_tokens":3})");
  EXPECT_EQ(c.model, "m1");
  EXPECT_EQ(c.input, 5);
  EXPECT_EQ(c.output, 7);
  EXPECT_TRUE(IsPaidHost("https://user:pw@api.example.com:443/v1"));
  EXPECT_FALSE(IsPaidHost("http://127.0.0.5/x"));
  EXPECT_FALSE(IsPaidHost("http:///path"));  // no host
}

}  // namespace
}  // namespace quillomar::llmclient
