// Envelopes downloaded from the cloud. Validation must never crash; an envelope that decodes, handed in under its
// own identity, is never refused for its identity or its decoding; and whatever is accepted is exactly what the
// envelope decoder reads, under the identity of its type and payload.
//
// The first input byte picks whether the envelope's own identity (possibly with white space around it) or a fixed
// other identity is handed in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/references/downloaded.h"

namespace downloaded_fuzz {

using namespace quillomar;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "downloaded fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace downloaded_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace downloaded_fuzz;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view envelope(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto decoded = objects::DecodeObjectEnvelope(envelope);
  std::string id = decoded ? decoded->id : std::string(64, '0');
  if (mode % 3 == 1) id = " " + id + "\n";
  if (mode % 3 == 2) id = std::string(64, 'f');

  auto got = references::validateDownloadedObject(id, envelope);
  if (!decoded) {
    Check(!got, "an envelope the decoder refuses was accepted");
    return 0;
  }
  if (mode % 3 != 2) {
    if (!got) {
      Check(got.error().Message() != "downloaded object hash mismatch", "own identity refused");
      Check(!got.error().Message().starts_with("it does not decode: "), "a decodable envelope refused as undecodable");
    }
  }
  if (got) {
    Check(got->type == decoded->type && got->payload == decoded->payload, "accepted object differs from its envelope");
    Check(got->id == objects::objectDigest(got->type, got->payload), "accepted identity is not the object's");
  }
  return 0;
}
