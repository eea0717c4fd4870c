// Stored chat messages: reading never crashes, and an accepted message writes JSON that reads back to the same
// message (the same bytes when written again).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/RIREde/llm-client/common/message.h"

namespace chatmessage_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chat message fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace chatmessage_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  using namespace quillomar::llmclient;
  using chatmessage_fuzz::Check;
  const sqlitepool::Value column(sqlitepool::Bytes(data, data + size));
  ChatMessage m;
  if (!m.Scan(column)) return 0;
  auto value = m.Value();
  Check(value.has_value(), "accepted message does not write");
  ChatMessage back;
  Check(static_cast<bool>(back.Scan(*value)), "written message does not read");
  auto again = back.Value();
  Check(again.has_value() && *again == *value, "message does not round-trip");
  (void)m.EffectiveMessageType();
  (void)m.DeepCopy();
  return 0;
}
