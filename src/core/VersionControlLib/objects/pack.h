// Object packs: one pack file holding many stored object envelopes back to back, and one index file that locates
// each of them. This file fixes the bytes of both files, validates an index, loads one pack (index in memory, pack
// file open) and reads one object from it with every check that makes a packed object as trustworthy as a loose one.
// The process-wide set of loaded packs of an objects root is in packset.h; the frame stream is in packbatch.h.
//
// Names: "pack-" + id + ".pack" and "pack-" + id + ".idx" in the directory "pack" of the objects root, where the id is
// the lower-case hexadecimal SHA-256 of the whole pack file.
//
// Pack file: frames in ascending id order, nothing before, between or after them. A frame is 64 id characters, the
// envelope length L (8 bytes, big-endian) and the L stored envelope bytes (raw or compressed).
//
// Index file: the 17-byte magic "quillomar-idx-v2\0", N entries of 49 bytes (raw id, frame offset, L, CRC-32C of the
// whole frame, kind code) in strictly ascending id order, a 1068-byte footer (N, pack size, pack SHA-256, 256
// cumulative fan-out counts) and a 32-byte trailer (SHA-256 of everything before it). All integers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "core/base/sha256.h"
#include "platform/file.h"

namespace quillomar::objects {

// Sizes of the pack formats.
inline constexpr size_t ObjectBatchFrameHeaderSize = 72;
inline constexpr size_t objectPackEntrySize = 49;
inline constexpr size_t objectPackFooterSize = 1068;
inline constexpr size_t objectPackTrailerSize = 32;
inline constexpr size_t objectPackMagicSize = 17;
// The smallest index: the magic, one entry, the footer and the trailer.
inline constexpr size_t objectPackMinimumIndexBytes =
    objectPackMagicSize + objectPackEntrySize + objectPackFooterSize + objectPackTrailerSize;
// Index files are read whole, never past this bound.
inline constexpr int64_t maximumObjectPackIndexBytes = 1073741824;
// How often the object store rescans the packs for an object it finds nowhere.
inline constexpr int objectPackReadRescans = 3;

// The index magic: "quillomar-idx-v2" and one 0x00 byte.
inline constexpr std::string_view objectPackIndexMagic{"quillomar-idx-v2\0", objectPackMagicSize};

// "object pack is corrupt": wrapped by every failure that shows a pack or index to be damaged.
const Error& ErrObjectPackCorrupt();
// "object pack file was replaced on disk": a loaded pack's file (or its index) is another file now.
const Error& ErrObjectPackReplaced();

// "unexpected EOF": a frame ended before its declared length.
const Error& ErrUnexpectedEOF();

// Whether a failure of onDisk means the pack was retired by another writer: its files are gone or were replaced.
bool objectPackRetired(const Error& err);

// The kind code of a type word (1 blob ... 7 changes); any other word fails with "unsupported object type %q".
Result<uint8_t> objectPackKindCode(std::string_view type);
// The type word of a kind code, or empty for a code outside 1..7.
std::string_view objectPackKindWord(uint8_t code);

// The pack file and index file paths of a pack under an objects root.
std::pair<std::string, std::string> objectPackPaths(std::string_view objectsRoot, std::string_view packId);
// The pack id of a directory entry name, when the name is exactly "pack-" + 64 lower-case hex digits + ".idx".
std::optional<std::string> objectPackName(std::string_view entryName);

// Decodes object id text (64 hexadecimal digits, either case) to its 32 bytes.
std::optional<Sha256Digest> objectPackDecodeId(std::string_view idText);

// Which file a pack or index file is, as far as telling a replacement apart goes. Device and inode alone can look
// unchanged after a file is replaced, because file systems hand a freed inode number to the next new file at once;
// size and status-change time tell such a successor apart.
struct objectPackFileIdentity {
  platform::FileIdentity id;
  int64_t size = 0;
  platform::FileTime changeTime{};
  bool operator==(const objectPackFileIdentity&) const = default;
};
objectPackFileIdentity objectPackIdentityOf(const platform::FileInfo& info);

// One index entry, decoded.
struct objectPackEntry {
  Sha256Digest id{};
  uint64_t offset = 0;   // of the frame in the pack file
  uint32_t length = 0;   // L, the stored envelope length
  uint32_t crc = 0;      // CRC-32C of the whole frame
  uint8_t kindCode = 0;  // 1..7
  std::string_view kind() const { return objectPackKindWord(kindCode); }
};

// An object read from a pack: its type, payload and the envelope exactly as stored (raw or compressed).
struct objectPackObject {
  std::string type;
  std::string payload;
  std::string stored;
};

// One loaded pack. Its index stays in memory for the life of the pack; its file is shared by all readers through
// positional reads. close() may run while others read: a read after it fails instead of touching a reused descriptor.
class objectPack {
 public:
  objectPack() = default;
  objectPack(const objectPack&) = delete;
  objectPack& operator=(const objectPack&) = delete;
  ~objectPack() = default;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // N, the number of objects.
  uint32_t count() const { return count_; }
  // The pack size recorded in the index.
  uint64_t size() const { return size_; }
  const std::array<uint32_t, 256>& fanout() const { return fanout_; }
  const std::optional<objectPackFileIdentity>& packInfo() const { return packInfo_; }
  const std::optional<objectPackFileIdentity>& indexInfo() const { return indexInfo_; }
  bool isOpen() const;

  // The entry at a position in index order (0 <= i < count()).
  objectPackEntry entryAt(size_t i) const;
  // The 32 id bytes of the entry at a position, without decoding the rest.
  std::span<const uint8_t, 32> idAt(size_t i) const;
  // The position of an id in the index.
  std::optional<size_t> position(std::span<const uint8_t, 32> id) const;
  // The entry of an id.
  std::optional<objectPackEntry> find(std::span<const uint8_t, 32> id) const;

  // Reads the frame of an entry and checks it against the entry and its checksum; gives the stored envelope.
  Result<std::string> readEnvelope(std::string_view idText, const objectPackEntry& entry) const;
  // readEnvelope, then decodes the envelope and checks its type and id.
  Result<objectPackObject> read(std::string_view idText, const objectPackEntry& entry) const;
  // Reads `n` bytes at `offset` of the pack file; fewer bytes only at the end of the file.
  Result<std::string> readAt(uint64_t offset, size_t n) const;

  // Whether the pack's files are still the ones loaded: the lstat failure of either path is returned unchanged
  // (not found when removed), "object pack file was replaced on disk: <base name>" when another file is there.
  Status onDisk() const;
  // Closes the pack file.
  void close();
  // Opens the pack file of a parsed index (as loading does): it must be a regular file, the one inspected, and of the
  // size the index records ("object pack is corrupt: pack <id> is not of its indexed size"). Also for checking a
  // pack file found beside an index outside the usual place. Called before the pack is shared with other tasks.
  Status openFile(std::string_view packPath);

  // Filled by parseObjectPackIndex and loadObjectPack.
  struct Fields;
  static std::shared_ptr<objectPack> Make(Fields fields);

 private:
  std::string name_;
  std::string path_;
  std::string entries_;
  uint32_t count_ = 0;
  uint64_t size_ = 0;
  std::array<uint32_t, 256> fanout_{};
  mutable std::shared_mutex fileMu_;
  platform::File file_;
  std::optional<objectPackFileIdentity> packInfo_;
  std::optional<objectPackFileIdentity> indexInfo_;

  friend Result<std::shared_ptr<objectPack>> loadObjectPack(std::string_view objectsRoot, std::string_view packId);
};

struct objectPack::Fields {
  std::string name;
  std::string entries;
  uint32_t count = 0;
  uint64_t size = 0;
  std::array<uint32_t, 256> fanout{};
};

// Validates index bytes for a pack id and gives the (unopened) pack. Every failure is
// "object pack is corrupt: index <id>: <reason>".
Result<std::shared_ptr<objectPack>> parseObjectPackIndex(std::string_view packId, std::string indexBytes);

// An index file read whole (at most maximumObjectPackIndexBytes) and the identity of the file read.
struct objectPackIndexFile {
  std::string bytes;
  objectPackFileIdentity identity;
};
Result<objectPackIndexFile> readObjectPackIndexFile(std::string_view indexPath);

// Opens a pack file for reading: it must be a regular file, and the file opened must be the one inspected.
Result<platform::File> openObjectPackFile(std::string_view packPath);

// Loads a pack from disk: reads and validates its index, opens its pack file and checks its size.
Result<std::shared_ptr<objectPack>> loadObjectPack(std::string_view objectsRoot, std::string_view packId);

// The identities of a pack's two files now; absent for a file that cannot be inspected.
std::pair<std::optional<objectPackFileIdentity>, std::optional<objectPackFileIdentity>> brokenObjectPackFiles(
    std::string_view objectsRoot, std::string_view packId);

}  // namespace quillomar::objects
