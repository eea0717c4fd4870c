// Test helpers for packs: build pack and index bytes from frames (also deliberately broken ones), write them into a
// temporary objects root.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/pack.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/VersionControlLib/objects/packbatch.h"
#include "core/base/crc32c.h"
#include "core/base/sha256.h"
#include "testing/tempdir.h"

namespace quillomar::objects::pack_testing {

// A frame as it goes into a pack: the id text, the kind code the index gives it, the stored envelope bytes.
struct Frame {
  std::string id;
  uint8_t kind = 0;
  std::string stored;
};

inline Frame ObjectFrame(std::string_view type, std::string_view payload, bool compressed = false) {
  auto enc = EncodeObjectEnvelopeWithCompression(type, payload, compressed ? CompressionAuto : CompressionNone);
  return Frame{enc->ID(), *objectPackKindCode(type), enc->Bytes()};
}

inline std::string BigEndian(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

struct IndexEntry {
  Sha256Digest id{};
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  uint8_t kind = 0;
};

inline std::array<uint32_t, 256> FanoutOf(const std::vector<IndexEntry>& entries) {
  std::array<uint32_t, 256> counts{};
  for (const auto& e : entries) ++counts[e.id[0]];
  for (size_t k = 1; k < 256; ++k) counts[k] += counts[k - 1];
  return counts;
}

// Replaces the last 32 bytes of index bytes by the SHA-256 of everything before them.
inline void Reseal(std::string& index) {
  const Sha256Digest sum = Sha256Of(std::string_view(index).substr(0, index.size() - 32));
  index.replace(index.size() - 32, 32, reinterpret_cast<const char*>(sum.data()), 32);
}

struct IndexParts {
  std::vector<IndexEntry> entries;
  uint32_t count = 0;
  uint64_t packSize = 0;
  Sha256Digest packSum{};
  std::array<uint32_t, 256> fanout{};
};

inline std::string EncodeIndex(const IndexParts& parts) {
  std::string out(objectPackIndexMagic);
  for (const auto& e : parts.entries) {
    out.append(reinterpret_cast<const char*>(e.id.data()), 32);
    out += BigEndian(e.offset, 8);
    out += BigEndian(e.length, 4);
    out += BigEndian(e.crc, 4);
    out.push_back(static_cast<char>(e.kind));
  }
  out += BigEndian(parts.count, 4);
  out += BigEndian(parts.packSize, 8);
  out.append(reinterpret_cast<const char*>(parts.packSum.data()), 32);
  for (uint32_t c : parts.fanout) out += BigEndian(c, 4);
  out.append(32, '\0');
  Reseal(out);
  return out;
}

struct BuiltPack {
  std::string id;
  std::string pack;
  std::string index;
  IndexParts parts;
  std::vector<Frame> frames;  // in pack order
};

// Builds a pack from frames in id order, with a consistent index. `edit` may change the index parts first.
template <class Edit>
BuiltPack BuildPackWith(std::vector<Frame> frames, Edit edit) {
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.id < b.id; });
  BuiltPack b;
  for (const auto& f : frames) {
    IndexEntry e;
    e.id = *objectPackDecodeId(f.id);
    e.offset = b.pack.size();
    e.length = static_cast<uint32_t>(f.stored.size());
    e.kind = f.kind;
    std::string frame;
    (void)AppendObjectBatchFrame(frame, f.id, f.stored);
    e.crc = Crc32c(frame);
    b.pack += frame;
    b.parts.entries.push_back(e);
  }
  b.parts.count = static_cast<uint32_t>(b.parts.entries.size());
  b.parts.packSize = b.pack.size();
  b.parts.packSum = Sha256Of(b.pack);
  b.parts.fanout = FanoutOf(b.parts.entries);
  edit(b.parts);
  b.id = HexEncode(b.parts.packSum);
  b.index = EncodeIndex(b.parts);
  b.frames = std::move(frames);
  return b;
}

inline BuiltPack BuildPack(std::vector<Frame> frames) {
  return BuildPackWith(std::move(frames), [](IndexParts&) {});
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes both files of a pack under an objects root.
inline void WritePack(const std::string& objectsRoot, const BuiltPack& b) {
  const auto [packPath, indexPath] = objectPackPaths(objectsRoot, b.id);
  WriteFile(packPath, b.pack);
  WriteFile(indexPath, b.index);
}

// The shared temporary directory of the tests, named for pack tests, with the Sub spelling these tests use.
class TempDir : public quillomar::testing::TempDir {
 public:
  TempDir() : quillomar::testing::TempDir("quillomar-pack-test") {}
  std::string Sub(std::string_view name) const { return Path(name); }
};

}  // namespace quillomar::objects::pack_testing
