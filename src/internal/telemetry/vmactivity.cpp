#include "internal/telemetry/vmactivity.h"

#include "core/json/json.h"

namespace quillomar::telemetry {

std::string EncodeVMActivity(const VMActivity& a) {
  std::string out;
  json::Writer w(out, json::kCompact);
  w.BeginObject();
  if (!a.msb.empty()) w.Field("msb", a.msb);
  w.Field("live", a.live);
  w.Field("peak", a.peak);
  w.Field("firstStarted", FormatRFC3339Nano(a.firstStarted.UTC()));
  w.Field("updated", FormatRFC3339Nano(a.updated.UTC()));
  w.Field("pid", a.pid);
  w.EndObject();
  (void)w.Finish();
  return out;
}

VMActivity DecodeVMActivity(std::string_view text) {
  VMActivity a;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return a;
  auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* m = v->Find(key);
    return m != nullptr && m->IsString() ? m->Text() : std::string();
  };
  auto int_of = [&](std::string_view key) -> int64_t {
    const json::Value* m = v->Find(key);
    if (m == nullptr || !m->IsNumber()) return 0;
    auto n = m->ToInt64();
    return n ? *n : 0;
  };
  auto time_of = [&](std::string_view key) -> Time {
    auto t = ParseRFC3339(text_of(key));
    return t ? *t : Time();
  };
  a.msb = text_of("msb");
  a.live = int_of("live");
  a.peak = int_of("peak");
  a.firstStarted = time_of("firstStarted");
  a.updated = time_of("updated");
  a.pid = int_of("pid");
  return a;
}

}  // namespace quillomar::telemetry
