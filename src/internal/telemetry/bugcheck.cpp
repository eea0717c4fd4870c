#include "internal/telemetry/bugcheck.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "internal/telemetry/fileutil.h"
#include "platform/fs.h"

namespace quillomar::telemetry {

namespace bugcheck_detail {

constexpr std::string_view kWERProvider = "Microsoft-Windows-WER-SystemErrorReporting";
constexpr std::string_view kKernelPowerProvider = "Microsoft-Windows-Kernel-Power";
constexpr auto kPairWindow = std::chrono::seconds(600);
constexpr auto kQueryLimit = std::chrono::seconds(15);

bool VMsUp(const quillomar::Time& t, const std::optional<VMActivity>& prev) {
  if (!prev) return false;
  if (prev->firstStarted.IsZero()) return true;
  return !(t < prev->firstStarted);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string BaseName(std::string_view path) {
  const size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace bugcheck_detail

std::string Bugcheck::CodeHex() const { return Format("0x%08X", code); }

std::optional<WERBugcheck> parseWERBugcheck(std::string_view param1) {
  const std::string_view t = TrimSpace(param1);
  const size_t sp = t.find(' ');
  std::string code(t.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (code.starts_with("0x")) code.erase(0, 2);
  if (code.empty() || code.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : code) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  WERBugcheck out;
  out.code = v;
  rest = TrimSpace(rest);
  while (!rest.empty() && (rest.front() == '(' || rest.front() == ')')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '(' || rest.back() == ')')) rest.remove_suffix(1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.params.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<Bugcheck> selectBugchecks(const std::vector<bugcheckEvent>& events, const quillomar::Time& since,
                                      const std::optional<VMActivity>& previous) {
  using namespace bugcheck_detail;
  std::vector<Bugcheck> wer;
  std::vector<Bugcheck> power;
  for (const bugcheckEvent& e : events) {
    if (e.Time < since) continue;
    auto data = [&](const std::string& k) {
      auto it = e.Data.find(k);
      return it == e.Data.end() ? std::string() : it->second;
    };
    if (e.Provider == kWERProvider && e.ID == 1001) {
      auto parsed = parseWERBugcheck(data("param1"));
      if (!parsed) continue;
      Bugcheck b;
      b.time = e.Time;
      b.source = "bugcheck";
      b.code = parsed->code;
      b.params = std::move(parsed->params);
      b.dump = data("param2");
      wer.push_back(std::move(b));
    } else if (e.Provider == kKernelPowerProvider && e.ID == 41) {
      Bugcheck b;
      b.time = e.Time;
      b.source = "kernel-power-41";
      const std::string codeText(TrimSpace(data("BugcheckCode")));
      uint64_t code = 0;
      bool ok = !codeText.empty() && codeText.size() <= 20;
      for (char c : codeText) {
        if (c < '0' || c > '9' || code > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        code = code * 10 + static_cast<uint64_t>(c - '0');
      }
      b.code = ok ? code : 0;
      for (int i = 1; i <= 4; ++i) b.params.push_back(data(Format("BugcheckParameter%d", i)));
      power.push_back(std::move(b));
    }
  }
  std::vector<Bugcheck> out = wer;
  for (Bugcheck& p : power) {
    bool paired = false;
    for (const Bugcheck& w : wer) {
      const auto d = p.time.Sub(w.time);
      if (d < kPairWindow && d > -kPairWindow) paired = true;
    }
    if (paired) continue;
    if (p.code == 0 && !VMsUp(p.time, previous)) continue;
    out.push_back(std::move(p));
  }
  for (Bugcheck& b : out) {
    if (VMsUp(b.time, previous)) {
      b.vmsRunning = true;
      b.vms = previous;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Bugcheck& a, const Bugcheck& b) { return a.time < b.time; });
  return out;
}

std::string EncodeBugchecks(const std::vector<Bugcheck>& list) {
  json::Value arr = json::Value::Array();
  for (const Bugcheck& b : list) {
    json::Value o = json::Value::Object();
    o.Add("time", json::Value::String(FormatRFC3339Nano(b.time)));
    o.Add("source", json::Value::String(b.source));
    o.Add("code", json::Value::Uint(b.code));
    if (!b.params.empty()) {
      json::Value ps = json::Value::Array();
      for (const auto& p : b.params) ps.Append(json::Value::String(p));
      o.Add("params", std::move(ps));
    }
    if (!b.dump.empty()) o.Add("dump", json::Value::String(b.dump));
    o.Add("vmsRunning", json::Value::Bool(b.vmsRunning));
    if (b.vms) {
      auto vms = json::Parse(EncodeVMActivity(*b.vms));
      if (vms) o.Add("vms", std::move(*vms));
    }
    if (!b.osBuild.empty()) o.Add("osBuild", json::Value::String(b.osBuild));
    arr.Append(std::move(o));
  }
  auto text = json::Write(arr, json::kFile);
  return text ? *text : std::string("[]\n");
}

Result<std::vector<Bugcheck>> DecodeBugchecks(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(std::move(v).error());
  if (!v->IsArray()) return Fail(Error("bugcheck list is not an array"));
  std::vector<Bugcheck> out;
  for (const json::Value& e : v->Items()) {
    if (!e.IsObject()) return Fail(Error("bugcheck entry is not an object"));
    Bugcheck b;
    const json::Value* t = e.Find("time");
    if (t == nullptr || !t->IsString()) return Fail(Error("bugcheck entry has no time"));
    auto parsed = ParseRFC3339(t->Text());
    if (!parsed) return Fail(std::move(parsed).error());
    b.time = *parsed;
    if (const json::Value* s = e.Find("source"); s != nullptr && s->IsString()) b.source = s->Text();
    if (const json::Value* c = e.Find("code"); c != nullptr && c->IsNumber()) {
      auto n = c->ToUint64();
      if (n) b.code = *n;
    }
    if (const json::Value* d = e.Find("dump"); d != nullptr && d->IsString()) b.dump = d->Text();
    if (const json::Value* ps = e.Find("params"); ps != nullptr && ps->IsArray()) {
      for (const auto& p : ps->Items()) b.params.push_back(p.Text());
    }
    if (const json::Value* r = e.Find("vmsRunning")) b.vmsRunning = r->AsBool();
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Bugcheck> checkBugchecks(Logs* logs, const EventLogQuery& query, const quillomar::Time& now) {
  using namespace bugcheck_detail;
  if (logs == nullptr || !query) return {};
  const std::string checkedPath = platform::JoinPath(logs->Dir(), "bugcheck.checked");
  const std::optional<VMActivity> previous = logs->PreviousVMs();
  std::optional<quillomar::Time> since;
  if (auto text = platform::ReadFile(checkedPath)) {
    if (auto t = ParseRFC3339(TrimSpace(*text))) since = *t;
  }
  if (!since && previous && !previous->firstStarted.IsZero()) since = previous->firstStarted;
  const std::string nowText = FormatRFC3339Fixed9(now.UTC());
  if (!since) {
    // The first check with this log directory only sets the starting point.
    (void)WriteFileAtomic(checkedPath, nowText);
    return {};
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kQueryLimit);
  auto out = query(ctx, *since);
  cancel();
  if (!out) {
    logs->Printf("WARN", "bugcheck events not read: %v", out.error());
    return {};
  }
  if (auto st = WriteFileAtomic(checkedPath, nowText); !st) {
    logs->Printf("WARN", "bugcheck check time not saved: %v", st.error());
  }
  ParsedBugcheckEvents parsed = parseBugcheckEvents(*out);
  if (parsed.err) logs->Printf("WARN", "bugcheck events not parsed: %v", *parsed.err);
  std::vector<Bugcheck> list = selectBugchecks(parsed.events, *since, previous);
  if (list.empty()) return {};
  const std::string build = osBuild();
  for (Bugcheck& b : list) {
    b.osBuild = build;
    logs->Printf("ERROR", "windows bugcheck %s at %s source=%s params=%s vms_running=%t dump=%q", b.CodeHex(),
                 FormatRFC3339(b.time.UTC()), b.source, Join(b.params, ","), b.vmsRunning, b.dump);
  }
  (void)WriteFileAtomic(platform::JoinPath(logs->Dir(), "last-bugcheck.json"), EncodeBugchecks(list));
  return list;
}

std::string bugcheckMinidumpDir() { return {}; }
std::string osBuild() { return {}; }
EventLogQuery DefaultEventLogQuery() { return {}; }

void Reporter::ReportWindowsBugchecks(Logs* logs, const EventLogQuery& query) {
  using namespace bugcheck_detail;
  if (logs == nullptr) return;
  const std::vector<Bugcheck> list = checkBugchecks(logs, query, quillomar::Time::Now());
  if (!HasErrorClient() || !Enabled()) return;
  for (const Bugcheck& b : list) {
    ErrorEvent e;
    e.level = "fatal";
    e.tags["where"] = "windows-bugcheck";
    e.tags["bugcheck"] = b.CodeHex();
    e.tags["bugcheck_source"] = b.source;
    e.tags["vm_running"] = b.vmsRunning ? "true" : "false";
    if (!b.osBuild.empty()) e.tags["os_build"] = b.osBuild;
    if (b.vms) e.tags["msb"] = b.vms->msb;
    json::Value ctx = json::Value::Object();
    ctx.Add("time", json::Value::String(FormatRFC3339(b.time.UTC())));
    json::Value params = json::Value::Array();
    for (const auto& p : b.params) params.Append(json::Value::String(p));
    ctx.Add("params", std::move(params));
    if (!b.dump.empty()) ctx.Add("dump", json::Value::String(BaseName(b.dump)));
    if (b.vms) {
      ctx.Add("vms_live", json::Value::Int(b.vms->live));
      ctx.Add("vms_peak", json::Value::Int(b.vms->peak));
      if (!b.vms->firstStarted.IsZero()) {
        ctx.Add("vms_since", json::Value::String(FormatRFC3339(b.vms->firstStarted.UTC())));
      }
    }
    e.contexts["bugcheck"] = std::move(ctx);
    e.message = b.code == 0 ? std::string("Windows restarted unexpectedly (Kernel-Power 41, no bugcheck code)")
                            : "Windows bugcheck " + b.CodeHex();
    e.fingerprint = {"windows-bugcheck", b.CodeHex()};
    CaptureEvent(std::move(e));
  }
}

}  // namespace quillomar::telemetry
