// libFuzzer target for page messages to the host message bridge: any message is dropped or answered with exactly one
// reply statement, and that statement is one line of the fixed shape, whatever the id, arguments or result hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webviewhost/bridge.h"

namespace bridge_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

class RecordingWindow : public windowshell::Window {
 public:
  uint32_t ID() const override { return 1; }
  std::string Name() const override { return "main"; }
  void ExecJS(std::string statement) override { statements.push_back(std::move(statement)); }
  std::vector<std::string> statements;
};

windowshell::Runtime& SharedRuntime() {
  static windowshell::Runtime* runtime = [] {
    auto* rt = new windowshell::Runtime();
    windowshell::Service svc("Fuzz");
    svc.Method("Echo", [](const Context&, json::Value v) { return v; })
        .Method("Text", [](const Context&, std::string s) { return s; })
        .Method("Nothing", [](const Context&) {})
        .Method("Fail", [](const Context&, std::string s) -> Status { return Fail(Error(s)); });
    rt->Register(std::move(svc));
    windowshell::SetShellLogHook([](int, std::string_view) {});
    return rt;
  }();
  return *runtime;
}

}  // namespace bridge_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bridge_fuzz;
  static webviewhost::hostTransport* bridge = [] {
    auto* b = new webviewhost::hostTransport();
    (void)b->Start(Context::Background(), &SharedRuntime());
    return b;
  }();
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  RecordingWindow window;
  bridge->handleMessage(&window, message, {"app://q", "app://q", true});
  Check(window.statements.size() <= 1);
  if (window.statements.empty()) return 0;
  const std::string& s = window.statements[0];
  Check(s.rfind("window._quillomarHostReply?.(\"", 0) == 0);
  Check(s.back() == ')');
  Check(s.find('\n') == std::string::npos && s.find('\r') == std::string::npos);
  Check(s.find("\u2028") == std::string::npos && s.find("\u2029") == std::string::npos);
  Check(s.find('<') == std::string::npos);
  return 0;
}
