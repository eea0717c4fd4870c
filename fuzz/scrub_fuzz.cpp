// libFuzzer target for report scrubbing: ScrubText, ScrubPath and the front end's event shape. Scrubbing never fails:
// every output must be valid UTF-8 where the rules say so, ScrubText stays within its length, and a front-end event
// that is sent must be a JSON object without the members the shape drops.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "internal/telemetry/reporter.h"

namespace scrub_fuzz {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<quillomar::telemetry::Reporter> TheReporter() {
  static auto r = [] {
    quillomar::telemetry::ReporterConfig c;
    c.errorReportAddress = "http://key@127.0.0.1:1/1";  // never used: nothing is captured
    c.deviceID = "fuzz";
    c.enabled = true;
    auto rep = quillomar::telemetry::Init(c);
    rep->SetFolderRedactions([] {
      return std::make_pair(std::vector<std::string>{"Project", "a"}, std::vector<std::string>{"/srv/work", "C:\\W"});
    });
    return rep;
  }();
  return r;
}

}  // namespace scrub_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  using namespace quillomar::telemetry;
  using scrub_fuzz::Check;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reporter = scrub_fuzz::TheReporter();
  const Redactions r = reporter->redactions();
  const std::string text = ScrubText(in, r);
  Check(ValidUTF8(text));
  Check(RuneCount(text) <= 301);
  Check(text.find('\n') == std::string::npos);
  (void)ScrubPath(in, r);
  const std::string event = reporter->ScrubFrontendEvent(in);
  if (!event.empty()) {
    auto v = json::Parse(event);
    Check(v.has_value() && v->IsObject());
    Check(v->Find("request") == nullptr && v->Find("breadcrumbs") == nullptr);
    const json::Value* user = v->Find("user");
    Check(user != nullptr && user->size() == 1);
  }
  return 0;
}
