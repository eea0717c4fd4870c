// Tool-call arguments as a model sends them: reading never crashes, always gives an object, fails exactly when the
// text is neither empty nor a JSON object, and the sorted text of what it read reads back to the same object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/RIREde/llm-client/common/message.h"

namespace toolargs_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tool arguments fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace toolargs_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  using namespace quillomar::llmclient;
  using toolargs_fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseToolCallArguments(text);
  Check(parsed.arguments.IsObject(), "arguments are not an object");
  auto direct = json::Parse(text);
  const bool isObject = direct && direct->IsObject();
  Check(parsed.err.has_value() == !(text.empty() || isObject), "error does not match the input");
  if (parsed.err) {
    Check(parsed.arguments.size() == 0, "failed read kept members");
    return 0;
  }
  const std::string sorted = ToolCallArgumentsToJSONString(parsed.arguments);
  auto reread = ParseToolCallArguments(sorted);
  Check(!reread.err.has_value(), "sorted text does not read");
  Check(ToolCallArgumentsToJSONString(reread.arguments) == sorted, "sorted text is not stable");
  return 0;
}
