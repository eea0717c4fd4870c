#include "core/RIREde/llm-client/common/costmeter.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "core/base/format.h"
#include "core/json/json.h"
#include "platform/fs.h"

extern char** environ;

namespace quillomar::llmclient {

namespace costmeter_detail {

constexpr size_t kUsageWindow = 65536;

std::mutex& MeterMutex() {
  static std::mutex mu;
  return mu;
}

struct PriceRow {
  std::string_view prefix;
  double input, cached, output;
};

// Ordered longest name first, so that "gpt-5.4-mini-…" takes its own row and not the "gpt-5.4" one.
const std::vector<PriceRow>& PriceTable() {
  static const std::vector<PriceRow> table = [] {
    std::vector<PriceRow> rows = {
        {"gpt-6.1-sol", 2, 0.1, 10}, {"gpt-6-astra", 10, 1, 50},     {"gpt-6-luna", 0.1, 0.01, 0.5},
        {"gpt-5.5", 5, 0.5, 30},     {"gpt-5.4-mini", 0.75, 0.075, 4.5}, {"gpt-5.4", 2.5, 0.25, 15},
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PriceRow& a, const PriceRow& b) { return a.prefix.size() > b.prefix.size(); });
    return rows;
  }();
  return table;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string CommandName() {
  static const std::string name = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }();
  return name;
}

Time Now() {
  auto& hooks = costMeterHooks();
  return hooks.now ? hooks.now() : Time::Now();
}

void Report(std::string_view line) {
  auto& hooks = costMeterHooks();
  if (hooks.report) {
    hooks.report(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The instants [start, end) of the local calendar day that holds now, in Unix seconds. Found through the C library
// once per scan (not per ledger line): converting every line's time to local time dominated the scan.
std::pair<int64_t, int64_t> LocalDayRange(const Time& now) {
  time_t t = static_cast<time_t>(now.Unix());
  tm local{};
  localtime_r(&t, &local);
  tm start = local;
  start.tm_hour = 0;
  start.tm_min = 0;
  start.tm_sec = 0;
  start.tm_isdst = -1;
  tm end = start;
  end.tm_mday += 1;
  end.tm_isdst = -1;
  return {static_cast<int64_t>(mktime(&start)), static_cast<int64_t>(mktime(&end))};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips white space, a colon and white space after a member name; npos when no colon follows.
size_t AfterColon(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  ++i;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The largest decimal count that follows "name": in buf.
int64_t LargestCount(std::string_view buf, std::string_view quotedName, int64_t best) {
  for (size_t at = buf.find(quotedName); at != std::string_view::npos; at = buf.find(quotedName, at + 1)) {
    size_t i = AfterColon(buf, at + quotedName.size());
    if (i == std::string_view::npos) continue;
    size_t end = i;
    while (end < buf.size() && buf[end] >= '0' && buf[end] <= '9') ++end;
    if (end == i) continue;
    int64_t v = 0;
    auto r = std::from_chars(buf.data() + i, buf.data() + end, v);
    if (r.ec == std::errc() && v > best) best = v;
  }
  return best;
}

std::string FirstModel(std::string_view head) {
  constexpr std::string_view kName = "\"model\"";
  for (size_t at = head.find(kName); at != std::string_view::npos; at = head.find(kName, at + 1)) {
    size_t i = AfterColon(head, at + kName.size());
    if (i == std::string_view::npos || i >= head.size() || head[i] != '"') continue;
    size_t close = head.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) continue;
    return std::string(head.substr(i + 1, close - i - 1));
  }
  return {};
}

// The host of an absolute URL, without port and brackets.
std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

void RecordAnswer(std::string_view head, std::string_view tail) {
  UsageCounts counts = ScanUsage(head, tail);
  if (counts.input == 0 && counts.output == 0) return;
  Price price = PriceCall(counts.model, counts.input, counts.cached, counts.output);
  CostLedgerEntry e;
  e.at = Now();
  e.model = counts.model;
  e.input = counts.input;
  e.cached = counts.cached;
  e.output = counts.output;
  e.usd = price.usd;
  e.priced = price.priced;
  e.command = CommandName();
  std::lock_guard<std::mutex> lock(MeterMutex());
  std::string path = CostLedgerPath();
  AppendLedgerEntry(path, e);
  double today = TodaySpend(path, e.at);
  double budget = ModelBudgetUSD();
  std::string priceText = price.priced ? Format("$%.2f", price.usd) : std::string("unpriced model");
  Report(Format("[model cost] %s %s (in %d, cached %d, out %d) \u00b7 today $%.2f of the $%.2f budget \u00b7 ledger %s\n",
                counts.model, priceText, counts.input, counts.cached, counts.output, today, budget, path));
}

// Passes the answer through unchanged, keeping its first and last 64 KiB, and records it once at its end or close.
class RecordingBody final : public httpclient::BodyReader {
 public:
  explicit RecordingBody(std::unique_ptr<httpclient::BodyReader> inner) : inner_(std::move(inner)) {}
  ~RecordingBody() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_->Read(buf, n);
    if (!got) return got;
    if (*got == 0) {
      Record();
      return got;
    }
    std::string_view bytes(buf, *got);
    if (head_.size() < kUsageWindow) head_.append(bytes.substr(0, kUsageWindow - head_.size()));
    tail_.append(bytes);
    // Trimmed in steps so that long answers cost amortised constant work per byte.
    if (tail_.size() > 2 * kUsageWindow) tail_.erase(0, tail_.size() - kUsageWindow);
    return got;
  }

  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    Record();
    return inner_->Close();
  }

 private:
  void Record() {
    if (recorded_) return;
    recorded_ = true;
    std::string_view tail = tail_;
    if (tail.size() > kUsageWindow) tail = tail.substr(tail.size() - kUsageWindow);
    RecordAnswer(head_, tail);
  }

  std::unique_ptr<httpclient::BodyReader> inner_;
  std::string head_;
  std::string tail_;
  bool recorded_ = false;
  bool closed_ = false;
};

}  // namespace costmeter_detail

using namespace costmeter_detail;

CostMeterHooks& costMeterHooks() {
  static CostMeterHooks hooks;
  return hooks;
}

bool costMeterEnabled() {
  if (Env("QUILLOMAR_COST_LEDGER") == "1") return true;
  constexpr std::string_view kLive = "QUILLOMAR_LIVE_";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, kLive.size()) != kLive) continue;
    if (entry.ends_with("=") || entry.ends_with("=0")) continue;
    return true;
  }
  return false;
}

std::string CostLedgerPath() {
  std::string file = Env("QUILLOMAR_COST_LEDGER_FILE");
  if (!file.empty()) return file;
  std::string home = HomeDir();
  if (!home.empty()) return home + "/.quillomar-dev/cost-ledger.jsonl";
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return tmp + "/quillomar-cost-ledger.jsonl";
}

double ModelBudgetUSD() {
  constexpr double kDefault = 20;
  std::string text = Env("QUILLOMAR_MODEL_BUDGET_USD");
  if (text.empty()) return kDefault;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return kDefault;
  return v;
}

bool IsPaidHost(std::string_view url) {
  std::string host = HostOf(url);
  return !(host.empty() || host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1");
}

std::string LedgerLine(const CostLedgerEntry& e) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  w.Field("at", FormatRFC3339Nano(e.at.Local()));
  w.Field("kind", e.kind);
  w.FieldOmitEmpty("model", e.model);
  w.FieldOmitEmpty("input", e.input);
  w.FieldOmitEmpty("cached", e.cached);
  w.FieldOmitEmpty("output", e.output);
  w.Field("usd", e.usd);
  w.Field("priced", e.priced);
  w.FieldOmitEmpty("command", e.command);
  w.EndObject();
  if (!w.Finish()) return {};
  out += '\n';
  return out;
}

void AppendLedgerEntry(const std::string& path, const CostLedgerEntry& e) {
  std::string line = LedgerLine(e);
  if (line.empty()) return;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (!platform::MkdirAll(path.substr(0, slash), 0755)) return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND places it whole at the end even when another process appends at the same time.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

double TodaySpend(const std::string& path, const Time& now) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::stringstream buf;
  buf << in.rdbuf();
  return LedgerSpend(buf.str(), now);
}

double LedgerSpend(std::string_view data, const Time& now) {
  const auto [dayStart, dayEnd] = LocalDayRange(now);
  double total = 0;
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto v = json::Parse(line);
    if (!v || !v->IsObject()) continue;
    const json::Value* kind = v->Find("kind");
    const json::Value* at = v->Find("at");
    const json::Value* usd = v->Find("usd");
    if (!kind || !kind->IsString() || kind->Text() != "model" || !at || !at->IsString()) continue;
    auto when = ParseRFC3339(at->Text());
    if (!when || when->Unix() < dayStart || when->Unix() >= dayEnd) continue;
    if (!usd) continue;
    if (!usd->IsNumber()) continue;
    auto amount = usd->ToDouble();
    if (amount) total += *amount;
  }
  return total;
}

UsageCounts ScanUsage(std::string_view head, std::string_view tail) {
  UsageCounts c;
  for (std::string_view buf : {head, tail}) {
    c.input = LargestCount(buf, "\"input_tokens\"", c.input);
    c.cached = LargestCount(buf, "\"cached_tokens\"", c.cached);
    c.cached = LargestCount(buf, "\"cache_read_input_tokens\"", c.cached);
    c.output = LargestCount(buf, "\"output_tokens\"", c.output);
  }
  c.model = FirstModel(head);
  return c;
}

Price PriceCall(std::string_view model, int64_t input, int64_t cached, int64_t output) {
  for (const PriceRow& row : PriceTable()) {
    if (model.substr(0, row.prefix.size()) != row.prefix) continue;
    const double uncached = static_cast<double>(std::max<int64_t>(input - cached, 0));
    const double usd =
        (static_cast<double>(cached) * row.cached + uncached * row.input + static_cast<double>(output) * row.output) /
        1000000.0;
    return Price{usd, true};
  }
  return Price{0, false};
}

Result<httpclient::Response> meteredNetworkCall(const Context& ctx, httpclient::Request request, const NextStep& next) {
  if (!IsPaidHost(request.url)) return next(ctx, std::move(request));
  double spend = 0;
  double budget = 0;
  {
    std::lock_guard<std::mutex> lock(MeterMutex());
    spend = TodaySpend(CostLedgerPath(), Now());
    budget = ModelBudgetUSD();
  }
  if (spend >= budget) {
    return Failf(
        "refused: today's model spend $%.2f has reached the $%.2f daily budget. Model calls from tests and demo "
        "recordings are paid by the user. Stop and ask the user before spending more: say how many runs and why, "
        "and record demos only once after a batch of fixes lands. Only the user raises the budget "
        "(QUILLOMAR_MODEL_BUDGET_USD)",
        spend, budget);
  }
  auto resp = next(ctx, std::move(request));
  if (!resp || !resp->body) return resp;
  resp->body = std::make_unique<RecordingBody>(std::move(resp->body));
  return resp;
}

}  // namespace quillomar::llmclient
