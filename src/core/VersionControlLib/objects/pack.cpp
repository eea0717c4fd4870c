#include "core/VersionControlLib/objects/pack.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/hex.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/sharedfile/sharedfile.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/crc32c.h"
#include "platform/fs.h"

namespace quillomar::objects {

namespace pack_detail {

constexpr std::string_view kKindWords[] = {"", "blob", "manifest", "tree", "commit", "index", "record", "changes"};

uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error IndexCorrupt(std::string_view packId, std::string_view reason) {
  return Errorf("%w: index %s: %s", ErrObjectPackCorrupt(), packId, reason);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The index path of a pack path: ".pack" replaced by ".idx".
std::string IndexPathOf(std::string_view packPath) {
  std::string p(packPath);
  if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".pack") == 0) p.resize(p.size() - 5);
  return p + ".idx";
}

// Whether the file at `path` is still the one recorded: lstat failures come back unchanged.
Status SameFileOnDisk(std::string_view path, const std::optional<objectPackFileIdentity>& recorded) {
  auto info = sharedfile::Lstat(path);
  if (!info) return Fail(info.error());
  if (!recorded || objectPackIdentityOf(*info) != *recorded) {
    return Failf("%w: %s", ErrObjectPackReplaced(), BaseName(path));
  }
  return Ok();
}

}  // namespace pack_detail

const Error& ErrObjectPackCorrupt() {
  static const Error err = NewSentinel("object pack is corrupt");
  return err;
}

const Error& ErrObjectPackReplaced() {
  static const Error err = NewSentinel("object pack file was replaced on disk");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = NewSentinel("unexpected EOF");
  return err;
}

bool objectPackRetired(const Error& err) { return IsNotFound(err) || Is(err, ErrObjectPackReplaced()); }

Result<uint8_t> objectPackKindCode(std::string_view type) {
  for (uint8_t code = 1; code < std::size(pack_detail::kKindWords); ++code) {
    if (pack_detail::kKindWords[code] == type) return code;
  }
  return Failf("unsupported object type %q", type);
}

std::string_view objectPackKindWord(uint8_t code) {
  if (code == 0 || code >= std::size(pack_detail::kKindWords)) return {};
  return pack_detail::kKindWords[code];
}

std::pair<std::string, std::string> objectPackPaths(std::string_view objectsRoot, std::string_view packId) {
  const std::string dir = platform::JoinPath(objectsRoot, "pack");
  const std::string base = "pack-" + std::string(packId);
  return {platform::JoinPath(dir, base + ".pack"), platform::JoinPath(dir, base + ".idx")};
}

std::optional<std::string> objectPackName(std::string_view entryName) {
  constexpr std::string_view kPrefix = "pack-";
  constexpr std::string_view kSuffix = ".idx";
  if (entryName.size() != kPrefix.size() + 64 + kSuffix.size()) return std::nullopt;
  if (!entryName.starts_with(kPrefix) || !entryName.ends_with(kSuffix)) return std::nullopt;
  std::string_view id = entryName.substr(kPrefix.size(), 64);
  if (!pack_detail::IsLowerHex(id)) return std::nullopt;
  return std::string(id);
}

std::optional<Sha256Digest> objectPackDecodeId(std::string_view idText) {
  Sha256Digest out{};
  if (!HexDecode(idText, out)) return std::nullopt;
  return out;
}

objectPackFileIdentity objectPackIdentityOf(const platform::FileInfo& info) {
  return objectPackFileIdentity{info.id, info.size, info.changeTime};
}

// ---- objectPack ----

std::shared_ptr<objectPack> objectPack::Make(Fields fields) {
  auto pack = std::make_shared<objectPack>();
  pack->name_ = std::move(fields.name);
  pack->entries_ = std::move(fields.entries);
  pack->count_ = fields.count;
  pack->size_ = fields.size;
  pack->fanout_ = fields.fanout;
  return pack;
}

bool objectPack::isOpen() const {
  std::shared_lock lock(fileMu_);
  return file_.IsOpen();
}

std::span<const uint8_t, 32> objectPack::idAt(size_t i) const {
  return std::span<const uint8_t, 32>(pack_detail::Bytes(entries_) + i * objectPackEntrySize, 32);
}

objectPackEntry objectPack::entryAt(size_t i) const {
  const uint8_t* p = pack_detail::Bytes(entries_) + i * objectPackEntrySize;
  objectPackEntry e;
  std::memcpy(e.id.data(), p, 32);
  e.offset = pack_detail::Be64(p + 32);
  e.length = pack_detail::Be32(p + 40);
  e.crc = pack_detail::Be32(p + 44);
  e.kindCode = p[48];
  return e;
}

std::optional<size_t> objectPack::position(std::span<const uint8_t, 32> id) const {
  const uint8_t b = id[0];
  size_t lo = b == 0 ? 0 : fanout_[b - 1];
  size_t hi = fanout_[b];
  // First entry not below the id.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(idAt(mid).data(), id.data(), 32) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < fanout_[b] && std::memcmp(idAt(lo).data(), id.data(), 32) == 0) return lo;
  return std::nullopt;
}

std::optional<objectPackEntry> objectPack::find(std::span<const uint8_t, 32> id) const {
  auto pos = position(id);
  if (!pos) return std::nullopt;
  return entryAt(*pos);
}

Result<std::string> objectPack::readAt(uint64_t offset, size_t n) const {
  std::shared_lock lock(fileMu_);
  if (!file_.IsOpen()) return Failf("read %s: file already closed", path_);
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(file_.Fd(), buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrno("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

Result<std::string> objectPack::readEnvelope(std::string_view idText, const objectPackEntry& entry) const {
  const size_t frameSize = ObjectBatchFrameHeaderSize + entry.length;
  auto frame = readAt(entry.offset, frameSize);
  if (!frame) {
    return Failf("%w: pack %s: object %s is truncated: %v", ErrObjectPackCorrupt(), name_, idText, frame.error());
  }
  if (frame->size() < frameSize) {
    return Failf("%w: pack %s: object %s is truncated: %v", ErrObjectPackCorrupt(), name_, idText,
                 ErrUnexpectedEOF());
  }
  const std::string_view bytes(*frame);
  if (bytes.substr(0, 64) != idText || pack_detail::Be64(pack_detail::Bytes(bytes) + 64) != entry.length) {
    return Failf("%w: pack %s: frame of object %s does not match its index entry", ErrObjectPackCorrupt(), name_,
                 idText);
  }
  if (Crc32c(bytes) != entry.crc) {
    return Failf("%w: pack %s: object %s fails its checksum", ErrObjectPackCorrupt(), name_, idText);
  }
  frame->erase(0, ObjectBatchFrameHeaderSize);
  return std::move(*frame);
}

Result<objectPackObject> objectPack::read(std::string_view idText, const objectPackEntry& entry) const {
  auto stored = readEnvelope(idText, entry);
  if (!stored) return Fail(stored.error());
  auto decoded = DecodeObjectEnvelope(*stored);
  if (!decoded || decoded->type != entry.kind()) {
    return Failf("%w: pack %s: object %s has an invalid envelope", ErrObjectPackCorrupt(), name_, idText);
  }
  if (decoded->id != idText) {
    return Failf("%w: pack %s: object %s does not match its id", ErrObjectPackCorrupt(), name_, idText);
  }
  return objectPackObject{std::move(decoded->type), std::move(decoded->payload), std::move(*stored)};
}

Status objectPack::onDisk() const {
  if (auto st = pack_detail::SameFileOnDisk(path_, packInfo_); !st) return st;
  return pack_detail::SameFileOnDisk(pack_detail::IndexPathOf(path_), indexInfo_);
}

void objectPack::close() {
  std::unique_lock lock(fileMu_);
  if (file_.IsOpen()) (void)file_.Close();
}

// ---- index validation ----

Result<std::shared_ptr<objectPack>> parseObjectPackIndex(std::string_view packId, std::string indexBytes) {
  using pack_detail::Be32;
  using pack_detail::Be64;
  const std::string_view bytes(indexBytes);
  const uint8_t* data = pack_detail::Bytes(bytes);
  const size_t total = bytes.size();

  if (total < objectPackMinimumIndexBytes || bytes.substr(0, objectPackMagicSize) != objectPackIndexMagic) {
    return Fail(pack_detail::IndexCorrupt(packId, "bad header or size"));
  }
  const size_t bodySize = total - objectPackTrailerSize;
  const Sha256Digest sum = Sha256Of(bytes.substr(0, bodySize));
  if (std::memcmp(sum.data(), data + bodySize, objectPackTrailerSize) != 0) {
    return Fail(pack_detail::IndexCorrupt(packId, "checksum mismatch"));
  }

  const uint8_t* footer = data + bodySize - objectPackFooterSize;
  const uint32_t count = Be32(footer);
  const uint64_t expectedSize = objectPackMagicSize + objectPackFooterSize + objectPackTrailerSize +
                                static_cast<uint64_t>(objectPackEntrySize) * count;
  if (count == 0 || total != expectedSize) return Fail(pack_detail::IndexCorrupt(packId, "entry count mismatch"));

  const uint64_t packSize = Be64(footer + 4);
  if (HexEncode(std::span<const uint8_t>(footer + 12, 32)) != packId) {
    return Fail(pack_detail::IndexCorrupt(packId, "pack checksum does not match its name"));
  }

  std::array<uint32_t, 256> fanout{};
  for (size_t k = 0; k < 256; ++k) fanout[k] = Be32(footer + 44 + 4 * k);

  std::array<uint32_t, 256> counts{};
  uint64_t running = 0;
  const uint8_t* entries = data + objectPackMagicSize;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + static_cast<size_t>(i) * objectPackEntrySize;
    const uint8_t kind = e[48];
    if (kind < 1 || kind > 7) return Fail(pack_detail::IndexCorrupt(packId, "unknown object type"));
    if (i > 0 && std::memcmp(e - objectPackEntrySize, e, 32) >= 0) {
      return Fail(pack_detail::IndexCorrupt(packId, "entries are not strictly sorted"));
    }
    const uint32_t length = Be32(e + 40);
    if (length < 1 || length > static_cast<uint64_t>(MaximumPortableObjectEnvelopeBytes) || Be64(e + 32) != running) {
      return Fail(pack_detail::IndexCorrupt(packId, "entry is out of bounds"));
    }
    running += ObjectBatchFrameHeaderSize + length;
    ++counts[e[0]];
  }
  if (packSize != running) return Fail(pack_detail::IndexCorrupt(packId, "entries do not cover the pack"));

  uint32_t cumulative = 0;
  for (size_t k = 0; k < 256; ++k) {
    cumulative += counts[k];
    if (fanout[k] != cumulative) return Fail(pack_detail::IndexCorrupt(packId, "fan-out table mismatch"));
  }

  objectPack::Fields fields;
  fields.name = std::string(packId);
  fields.count = count;
  fields.size = packSize;
  fields.fanout = fanout;
  // Keep only the entries; the index bytes may be large, so cut them in place rather than copy.
  indexBytes.resize(objectPackMagicSize + static_cast<size_t>(count) * objectPackEntrySize);
  indexBytes.erase(0, objectPackMagicSize);
  fields.entries = std::move(indexBytes);
  return objectPack::Make(std::move(fields));
}

// ---- loading ----

Result<objectPackIndexFile> readObjectPackIndexFile(std::string_view indexPath) {
  auto file = storagefile::openRegularFileBounded(indexPath, maximumObjectPackIndexBytes, storagefile::openStoreFile);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  // The status is kept for the pack's identity; the read also notices a file that grew after it was opened.
  auto data = storagefile::readOpenedFileBounded(*file, maximumObjectPackIndexBytes, info->size);
  if (!data) return Fail(data.error());
  return objectPackIndexFile{std::move(*data), objectPackIdentityOf(*info)};
}

Result<platform::File> openObjectPackFile(std::string_view packPath) {
  auto info = sharedfile::Lstat(packPath);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) {
    return Failf("%w: pack %s is not a regular file", ErrObjectPackCorrupt(), pack_detail::BaseName(packPath));
  }
  auto file = storagefile::openStoreFile(packPath);
  if (!file) return Fail(file.error());
  auto opened = file->Stat();
  if (!opened) return Fail(opened.error());
  if (!opened->IsRegular() || opened->id != info->id) {
    return Failf("%w: %s", storagefile::ErrFileChangedWhileOpening(), packPath);
  }
  return std::move(*file);
}

Status objectPack::openFile(std::string_view packPath) {
  auto file = openObjectPackFile(packPath);
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (info->size < 0 || static_cast<uint64_t>(info->size) != size_) {
    return Failf("%w: pack %s is not of its indexed size", ErrObjectPackCorrupt(), name_);
  }
  std::unique_lock lock(fileMu_);
  if (file_.IsOpen()) (void)file_.Close();
  path_ = std::string(packPath);
  file_ = std::move(*file);
  packInfo_ = objectPackIdentityOf(*info);
  return Ok();
}

Result<std::shared_ptr<objectPack>> loadObjectPack(std::string_view objectsRoot, std::string_view packId) {
  const auto [packPath, indexPath] = objectPackPaths(objectsRoot, packId);
  auto index = readObjectPackIndexFile(indexPath);
  if (!index) return Fail(index.error());
  auto pack = parseObjectPackIndex(packId, std::move(index->bytes));
  if (!pack) return Fail(pack.error());
  if (auto st = (*pack)->openFile(packPath); !st) return Fail(st.error());
  (*pack)->indexInfo_ = index->identity;
  return std::move(*pack);
}

std::pair<std::optional<objectPackFileIdentity>, std::optional<objectPackFileIdentity>> brokenObjectPackFiles(
    std::string_view objectsRoot, std::string_view packId) {
  const auto [packPath, indexPath] = objectPackPaths(objectsRoot, packId);
  std::pair<std::optional<objectPackFileIdentity>, std::optional<objectPackFileIdentity>> out;
  if (auto info = sharedfile::Lstat(packPath); info) out.first = objectPackIdentityOf(*info);
  if (auto info = sharedfile::Lstat(indexPath); info) out.second = objectPackIdentityOf(*info);
  return out;
}

}  // namespace quillomar::objects
