// libFuzzer target for what reaches the capture order from outside: the capture page cursor the front end hands
// back, capture times and sources from peers' Outcome groups, and stored capture records. The first byte picks the
// decoder; the rest is its input. Besides not crashing:
// - a cursor that parses writes a text that parses to the same cursor;
// - keys made from any capture are 104 characters with the source mark at character 40;
// - a capture record that decodes re-encodes to bytes that decode to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/captures.h"

namespace capturecursor_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Cursor(std::string_view input) {
  auto parsed = store::parseSourceCaptureCursor(input, {"root", "web", "after"});
  if (!parsed) return;
  auto text = store::sourceCaptureCursorText(*parsed);
  if (!text) return;  // text that JSON cannot carry as it is (invalid UTF-8 is written as a replacement)
  auto again = store::parseSourceCaptureCursor(*text, {});
  Check(again.has_value());
  auto twice = store::sourceCaptureCursorText(*again);
  Check(twice.has_value() && *twice == *text);
}

void Keys(std::string_view input) {
  // fetchedAt, source and id separated by line feeds.
  const size_t a = input.find('\n');
  const size_t b = a == std::string_view::npos ? a : input.find('\n', a + 1);
  portable::ExternalCapture c;
  c.FetchedAt = std::string(input.substr(0, a));
  if (a != std::string_view::npos) c.Source = std::string(input.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
  if (b != std::string_view::npos) c.ID = std::string(input.substr(b + 1));
  c.Via = c.ID.size() % 2 == 0 ? "web_search" : "mcp";
  c.ServerID = c.Source;
  auto keys = store::captureOrderKeys("outcome-1", c);
  if (!keys) return;
  Check(keys->SourceKey.size() == 104 && keys->PageKey.size() == 104);
  Check(keys->SourceKey[39] == '0' && keys->PageKey[39] == '1');
}

void Record(std::string_view input) {
  store::CaptureOrderRecord record;
  if (!portable::DecodeStrict(input, record)) return;
  auto encoded = portable::EncodeCanonical(record);
  if (!encoded) return;
  store::CaptureOrderRecord again;
  Check(static_cast<bool>(portable::DecodeStrict(*encoded, again)));
  Check(again == record);
}

}  // namespace capturecursor_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: capturecursor_fuzz::Cursor(input); break;
    case 1: capturecursor_fuzz::Keys(input); break;
    default: capturecursor_fuzz::Record(input); break;
  }
  return 0;
}
