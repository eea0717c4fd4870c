// Pack indexes and object batch streams from outside. The first input byte picks the decoder: a pack index (0) or an
// object batch stream (1). An index carries a SHA-256 trailer and a magic header that random bytes never have, so the
// rest of the input becomes the index body between a real header and a matching trailer; the structure checks behind
// them are what is being explored. An accepted index must answer for every entry it lists.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/pack.h"
#include "core/VersionControlLib/objects/packbatch.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/base/sha256.h"

namespace pack_fuzz {

using namespace quillomar;
using namespace quillomar::objects;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pack fuzz: %s\n", what);
    std::abort();
  }
}

void FuzzIndex(std::string_view body) {
  std::string index(objectPackIndexMagic);
  index.append(body);
  const Sha256Digest sum = Sha256Of(index);
  index.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  auto pack = parseObjectPackIndex("0000000000000000000000000000000000000000000000000000000000000000", index);
  if (!pack) return;
  Check((*pack)->count() > 0, "accepted an index without entries");
  for (size_t i = 0; i < (*pack)->count(); ++i) (void)(*pack)->entryAt(i);
}

void FuzzBatch(std::string_view stream) {
  MemoryReader input(stream);
  ObjectBatchReader reader(input);
  char buf[4096];
  for (int frames = 0; frames < 10000; ++frames) {
    auto frame = reader.Next();
    if (!frame || !frame->has_value()) return;
    uint64_t drained = 0;
    for (;;) {
      auto n = (*frame)->envelope->Read(std::span<char>(buf, sizeof buf));
      if (!n) return;
      if (*n == 0) break;
      drained += *n;
    }
    Check(drained <= (*frame)->length, "a frame gave more bytes than its length");
  }
}

}  // namespace pack_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    pack_fuzz::FuzzIndex(rest);
  } else {
    pack_fuzz::FuzzBatch(rest);
  }
  return 0;
}
