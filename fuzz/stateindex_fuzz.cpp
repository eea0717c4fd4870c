// Index node and record decoding. Whatever decodes must encode to a payload that decodes to the same value, and the
// canonical form of record data must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/VersionControlLib/stateindex/format.h"

using namespace quillomar::stateindex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto node = decodeIndexNode(in)) {
    const std::string encoded = encodeIndexNode(*node);
    auto again = decodeIndexNode(encoded);
    if (!again || encodeIndexNode(*again) != encoded) std::abort();
    if (!indexReferences(in)) std::abort();
  }

  if (auto record = decodeRecord(in)) {
    auto again = decodeRecord(encodeRecord(*record));
    if (!again || !(*again == *record)) std::abort();
    if (!recordReferences(in)) std::abort();
    // Stored data is one JSON value, so it always has a canonical form.
    if (!canonicalRecordData(record->Data)) std::abort();
  }

  if (auto canonical = canonicalRecordData(in)) {
    auto twice = canonicalRecordData(*canonical);
    if (!twice || *twice != *canonical) std::abort();
  }
  return 0;
}
