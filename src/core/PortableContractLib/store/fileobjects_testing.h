// Test helper: stores content as a chunked file object (blobs plus a manifest) in a state fixture's object store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store::testing {

// The manifest identity of `content` cut into chunks of `chunkBytes`.
inline std::string PutFileObject(StateFixture& fixture, std::string_view content, size_t chunkBytes = 4096) {
  std::vector<chunking::manifestChunk> chunks;
  for (size_t at = 0; at < content.size(); at += chunkBytes) {
    std::string_view part = content.substr(at, chunkBytes);
    chunking::manifestChunk c;
    c.hash = fixture.PutObject(objects::ObjectTypeBlob, part);
    c.sizeBytes = static_cast<int64_t>(part.size());
    c.offsetStart = static_cast<int64_t>(at);
    c.offsetEnd = static_cast<int64_t>(at + part.size());
    chunks.push_back(c);
  }
  auto payload = chunking::encodeManifestPayload(static_cast<int64_t>(content.size()), chunks);
  return payload ? fixture.PutObject(objects::ObjectTypeManifest, *payload) : std::string();
}

}  // namespace quillomar::store::testing
