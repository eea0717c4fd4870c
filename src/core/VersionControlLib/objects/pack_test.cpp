#include "core/VersionControlLib/objects/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/base/crc32c.h"

namespace quillomar::objects {
namespace pack_test {

using namespace pack_testing;

std::string ErrText(const Error& err) { return err.Message(); }

TEST(PackFormat, Crc32cCheckValue) { EXPECT_EQ(Crc32c(std::string_view("123456789")), 0xE3069283u); }

TEST(PackFormat, KindCodes) {
  const std::pair<std::string_view, uint8_t> cases[] = {{"blob", 1},   {"manifest", 2}, {"tree", 3},   {"commit", 4},
                                                        {"index", 5},  {"record", 6},   {"changes", 7}};
  for (const auto& [word, code] : cases) {
    auto got = objectPackKindCode(word);
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(*got, code) << word;
    EXPECT_EQ(objectPackKindWord(code), word);
  }
  for (std::string_view bad : {"Blob", "", "blobs", "pack"}) {
    auto got = objectPackKindCode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "unsupported object type " + Quote(bad));
  }
  EXPECT_EQ(objectPackKindWord(0), "");
  EXPECT_EQ(objectPackKindWord(8), "");
  EXPECT_EQ(objectPackKindWord(255), "");
}

TEST(PackFormat, NamesAndPaths) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"pack-" + hex + ".idx", true},
      {"pack-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.idx", true},
      {"pack-" + upper + ".idx", false},
      {"pack-" + hex + ".pack", false},
      {"pack-" + hex.substr(1) + ".idx", false},
      {"pack-" + hex + "a.idx", false},
      {"Pack-" + hex + ".idx", false},
      {"pack-" + hex.substr(1) + "g.idx", false},
      {".tmp-0b5f6a2e-1c4d-4e3f-9a8b-7c6d5e4f3a2b.idx", false},
      {"pack-" + hex + ".idx.tmp", false},
  };
  for (const auto& c : cases) {
    auto id = objectPackName(c.name);
    EXPECT_EQ(id.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ("pack-" + *id + ".idx", c.name);
    }
  }
  const auto [packPath, indexPath] = objectPackPaths("/d/.quillomar/objects", hex);
  EXPECT_EQ(packPath, "/d/.quillomar/objects/pack/pack-" + hex + ".pack");
  EXPECT_EQ(indexPath, "/d/.quillomar/objects/pack/pack-" + hex + ".idx");
}

TEST(PackFormat, DecodeId) {
  EXPECT_TRUE(objectPackDecodeId(std::string(64, 'F')));
  EXPECT_TRUE(objectPackDecodeId(std::string(64, '0')));
  EXPECT_FALSE(objectPackDecodeId(std::string(63, '0')));
  EXPECT_FALSE(objectPackDecodeId(std::string(65, '0')));
  EXPECT_FALSE(objectPackDecodeId(std::string(63, '0') + "g"));
}

// ---- index validation ----

std::vector<Frame> ThreeObjects() {
  return {ObjectFrame("blob", "abc"), ObjectFrame("tree", R"({"formatVersion":3})"),
          ObjectFrame("commit", std::string(3000, 'c'), /*compressed=*/true)};
}

TEST(PackIndex, ParsesAConsistentIndex) {
  const BuiltPack b = BuildPack(ThreeObjects());
  ASSERT_EQ(b.index.size(), 1117u + 49u * 3);
  auto pack = parseObjectPackIndex(b.id, b.index);
  ASSERT_TRUE(pack) << ErrText(pack.error());
  EXPECT_EQ((*pack)->name(), b.id);
  EXPECT_EQ((*pack)->count(), 3u);
  EXPECT_EQ((*pack)->size(), b.pack.size());
  EXPECT_FALSE((*pack)->isOpen());
  for (size_t i = 0; i < b.frames.size(); ++i) {
    const objectPackEntry e = (*pack)->entryAt(i);
    EXPECT_EQ(e.id, b.parts.entries[i].id);
    EXPECT_EQ(e.offset, b.parts.entries[i].offset);
    EXPECT_EQ(e.length, b.frames[i].stored.size());
    EXPECT_EQ(e.kind(), objectPackKindWord(b.frames[i].kind));
    // The checksum covers the whole frame: the 72 header bytes and the envelope.
    EXPECT_EQ(e.crc, Crc32c(std::string_view(b.pack).substr(e.offset, 72 + e.length)));
  }
}

TEST(PackIndex, EachFailureReason) {
  const BuiltPack good = BuildPack(ThreeObjects());
  // Index edits that keep the trailer right, so that each check is reached on its own.
  auto rebuilt = [&](auto edit) { return BuildPackWith(ThreeObjects(), edit); };
  const struct Case {
    std::string name;
    std::string id;
    std::string index;
    std::string reason;
  } cases[] = {
      {"1116 bytes", good.id, good.index.substr(0, 1116), "bad header or size"},
      {"empty", good.id, "", "bad header or size"},
      {"other magic", good.id,
       [&] {
         std::string s = good.index;
         s[15] = '3';  // "quillomar-idx-v3"
         Reseal(s);
         return s;
       }(),
       "bad header or size"},
      {"flipped entry byte", good.id,
       [&] {
         std::string s = good.index;
         s[40] ^= 1;
         return s;
       }(),
       "checksum mismatch"},
      {"count 0", good.id, EncodeIndex([&] {
         IndexParts p = good.parts;
         p.count = 0;
         return p;
       }()),
       "entry count mismatch"},
      {"count larger than the entries", good.id, EncodeIndex([&] {
         IndexParts p = good.parts;
         p.count = 4;
         return p;
       }()),
       "entry count mismatch"},
      {"renamed to another id", std::string(64, 'e'), good.index, "pack checksum does not match its name"},
      {"kind 0", "", "", "unknown object type"},
      {"kind 8", "", "", "unknown object type"},
      {"duplicate id", "", "", "entries are not strictly sorted"},
      {"descending ids", "", "", "entries are not strictly sorted"},
      {"length 0", "", "", "entry is out of bounds"},
      {"length above the envelope limit", "", "", "entry is out of bounds"},
      {"gap before an entry", "", "", "entry is out of bounds"},
      {"pack size one more", "", "", "entries do not cover the pack"},
      {"fan-out off by one", "", "", "fan-out table mismatch"},
  };
  // The cases that need edited entries are built here (their ids are the edited packs' own).
  std::vector<Case> all(std::begin(cases), std::end(cases));
  auto setEdited = [&](std::string_view name, auto edit) {
    for (auto& c : all) {
      if (c.name == name) {
        BuiltPack b = rebuilt(edit);
        c.id = b.id;
        c.index = b.index;
      }
    }
  };
  setEdited("kind 0", [](IndexParts& p) { p.entries[1].kind = 0; });
  setEdited("kind 8", [](IndexParts& p) { p.entries[2].kind = 8; });
  setEdited("duplicate id", [](IndexParts& p) {
    p.entries[1].id = p.entries[0].id;
    p.fanout = FanoutOf(p.entries);
  });
  setEdited("descending ids", [](IndexParts& p) {
    std::swap(p.entries[0].id, p.entries[1].id);
  });
  setEdited("length 0", [](IndexParts& p) { p.entries[0].length = 0; });
  setEdited("length above the envelope limit", [](IndexParts& p) { p.entries[2].length = 67109121; });
  setEdited("gap before an entry", [](IndexParts& p) {
    p.entries[1].offset += 1;
    p.entries[2].offset += 1;
  });
  setEdited("pack size one more", [](IndexParts& p) { p.packSize += 1; });
  setEdited("fan-out off by one", [](IndexParts& p) { p.fanout[255] += 1; });

  for (const auto& c : all) {
    auto pack = parseObjectPackIndex(c.id, c.index);
    ASSERT_FALSE(pack) << c.name;
    EXPECT_TRUE(Is(pack.error(), ErrObjectPackCorrupt())) << c.name;
    EXPECT_EQ(pack.error().Message(), "object pack is corrupt: index " + c.id + ": " + c.reason) << c.name;
  }
}

TEST(PackIndex, LargestEnvelopeLengthIsAccepted) {
  // Only the index is parsed: its arithmetic must allow a frame of the largest stored envelope.
  BuiltPack b = BuildPackWith({ObjectFrame("blob", "x")}, [](IndexParts& p) {
    p.entries[0].length = 67109120;
    p.packSize = 72 + 67109120ull;
  });
  auto pack = parseObjectPackIndex(b.id, b.index);
  ASSERT_TRUE(pack) << ErrText(pack.error());
  EXPECT_EQ((*pack)->entryAt(0).length, 67109120u);
}

// Ids chosen to sit at the edges of the fan-out buckets.
Sha256Digest IdWith(uint8_t first, uint8_t last) {
  Sha256Digest id{};
  id[0] = first;
  id[31] = last;
  return id;
}

TEST(PackIndex, FindUsesTheFanout) {
  const std::vector<Sha256Digest> ids = {IdWith(0x00, 0x00), IdWith(0x00, 0x05), IdWith(0x01, 0x00),
                                         IdWith(0x7f, 0x01), IdWith(0x7f, 0x02), IdWith(0x7f, 0x09),
                                         IdWith(0xff, 0x00), IdWith(0xff, 0xff)};
  IndexParts parts;
  uint64_t offset = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    parts.entries.push_back(IndexEntry{ids[i], offset, static_cast<uint32_t>(10 + i), static_cast<uint32_t>(i), 1});
    offset += 72 + 10 + i;
  }
  parts.count = static_cast<uint32_t>(ids.size());
  parts.packSize = offset;
  parts.packSum = Sha256Of(std::string_view("anything"));
  parts.fanout = FanoutOf(parts.entries);
  auto pack = parseObjectPackIndex(HexEncode(parts.packSum), EncodeIndex(parts));
  ASSERT_TRUE(pack) << ErrText(pack.error());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto e = (*pack)->find(ids[i]);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->crc, i);
    EXPECT_EQ(e->length, 10 + i);
    EXPECT_EQ((*pack)->position(ids[i]), i);
  }
  for (const Sha256Digest& miss : {IdWith(0x00, 0x01), IdWith(0x02, 0x00), IdWith(0x7f, 0x00), IdWith(0x7f, 0x0a),
                                   IdWith(0x80, 0x00), IdWith(0xff, 0x01), IdWith(0xfe, 0xff)}) {
    EXPECT_FALSE((*pack)->find(miss));
  }
}

// ---- loading and reading ----

class PackFiles : public ::testing::Test {
 protected:
  std::string Objects() const { return dir_.Sub("objects"); }
  std::pair<std::string, std::string> Paths(const BuiltPack& b) const { return objectPackPaths(Objects(), b.id); }
  std::shared_ptr<objectPack> Load(const BuiltPack& b) {
    WritePack(Objects(), b);
    auto pack = loadObjectPack(Objects(), b.id);
    EXPECT_TRUE(pack) << ErrText(pack.error());
    return pack ? *pack : nullptr;
  }

  TempDir dir_;
};

TEST_F(PackFiles, LoadsAndReadsEveryObject) {
  const BuiltPack b = BuildPack(ThreeObjects());
  auto pack = Load(b);
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->isOpen());
  EXPECT_EQ(pack->path(), Paths(b).first);
  ASSERT_TRUE(pack->packInfo() && pack->indexInfo());
  EXPECT_TRUE(pack->onDisk());
  for (const Frame& f : b.frames) {
    auto e = pack->find(*objectPackDecodeId(f.id));
    ASSERT_TRUE(e);
    auto obj = pack->read(f.id, *e);
    ASSERT_TRUE(obj) << ErrText(obj.error());
    // Served as stored (a compressed frame stays compressed), checked against its decoded content.
    EXPECT_EQ(obj->stored, f.stored);
    auto decoded = DecodeObjectEnvelope(f.stored);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(obj->type, decoded->type);
    EXPECT_EQ(obj->payload, decoded->payload);
    EXPECT_EQ(decoded->id, f.id);
  }
  const Frame& commit = *std::find_if(b.frames.begin(), b.frames.end(), [](const Frame& f) { return f.kind == 4; });
  EXPECT_TRUE(IsCompressedEnvelope(commit.stored));
}

TEST_F(PackFiles, ReadFailures) {
  const Frame blob = ObjectFrame("blob", "abc");
  const Frame other = ObjectFrame("blob", "abd");
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    std::string request;  // id text asked for (empty: the first frame's)
    std::function<void(const std::string& packPath)> damage;
    std::string message;  // with %s for the pack id and %s for the object id
  };
  const std::vector<Case> cases = {
      {"checksum", {blob}, "",
       [](const std::string& p) {
         std::string s = ReadFileBytes(p);
         s.back() ^= 1;
         WriteFile(p, s);
       },
       "object pack is corrupt: pack %s: object %s fails its checksum"},
      {"upper-case request", {blob}, "upper", nullptr,
       "object pack is corrupt: pack %s: frame of object %s does not match its index entry"},
      {"truncated", {blob}, "", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 70), 0); },
       "object pack is corrupt: pack %s: object %s is truncated: unexpected EOF"},
      {"undecodable envelope", {Frame{blob.id, 1, std::string("blob\0" "9\0abc", 10)}}, "", nullptr,
       "object pack is corrupt: pack %s: object %s has an invalid envelope"},
      {"kind differs from the envelope", {Frame{blob.id, 3, blob.stored}}, "", nullptr,
       "object pack is corrupt: pack %s: object %s has an invalid envelope"},
      {"content of another object", {Frame{blob.id, 1, other.stored}}, "", nullptr,
       "object pack is corrupt: pack %s: object %s does not match its id"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string objects = dir.Sub("objects");
    const BuiltPack b = BuildPack(c.frames);
    WritePack(objects, b);
    auto pack = loadObjectPack(objects, b.id);
    ASSERT_TRUE(pack) << c.name << ": " << ErrText(pack.error());
    if (c.damage) c.damage(objectPackPaths(objects, b.id).first);
    std::string request = b.frames[0].id;
    if (c.request == "upper") std::transform(request.begin(), request.end(), request.begin(), ::toupper);
    auto e = (*pack)->find(*objectPackDecodeId(request));
    ASSERT_TRUE(e) << c.name;
    auto obj = (*pack)->read(request, *e);
    ASSERT_FALSE(obj) << c.name;
    EXPECT_TRUE(Is(obj.error(), ErrObjectPackCorrupt())) << c.name;
    EXPECT_EQ(obj.error().Message(), Format(c.message, b.id, request)) << c.name;
  }
}

TEST_F(PackFiles, LoadFailures) {
  const BuiltPack b = BuildPack(ThreeObjects());
  const auto packPathAndIndexPath = Paths(b);
  // Named references, not a structured binding: lambdas below capture them.
  const auto& packPath = packPathAndIndexPath.first;
  const auto& indexPath = packPathAndIndexPath.second;
  const std::string base = "pack-" + b.id + ".pack";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;  // empty: only the kind is checked
    bool corrupt;
    bool notFound;
  };
  const std::vector<Case> cases = {
      {"pack one byte longer", [&] { WriteFile(packPath, b.pack + "x"); },
       "object pack is corrupt: pack " + b.id + " is not of its indexed size", true, false},
      {"pack one byte shorter", [&] { WriteFile(packPath, b.pack.substr(1)); },
       "object pack is corrupt: pack " + b.id + " is not of its indexed size", true, false},
      {"pack is a directory",
       [&] {
         std::filesystem::remove(packPath);
         std::filesystem::create_directory(packPath);
       },
       "object pack is corrupt: pack " + base + " is not a regular file", true, false},
      {"pack is a link",
       [&] {
         WriteFile(packPath + ".real", b.pack);
         std::filesystem::remove(packPath);
         std::filesystem::create_symlink(packPath + ".real", packPath);
       },
       "object pack is corrupt: pack " + base + " is not a regular file", true, false},
      {"pack missing", [&] { std::filesystem::remove(packPath); }, "", false, true},
      {"index missing", [&] { std::filesystem::remove(indexPath); }, "", false, true},
      {"index is a link",
       [&] {
         WriteFile(indexPath + ".real", b.index);
         std::filesystem::remove(indexPath);
         std::filesystem::create_symlink(indexPath + ".real", indexPath);
       },
       "file must not be a symbolic link: " + indexPath, false, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Objects());
    WritePack(Objects(), b);
    c.arrange();
    auto pack = loadObjectPack(Objects(), b.id);
    ASSERT_FALSE(pack) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(pack.error().Message(), c.message) << c.name;
    }
    EXPECT_EQ(Is(pack.error(), ErrObjectPackCorrupt()), c.corrupt) << c.name;
    EXPECT_EQ(IsNotFound(pack.error()), c.notFound) << c.name;
  }
}

TEST_F(PackFiles, OnDiskNoticesRemovalAndReplacement) {
  const BuiltPack b = BuildPack(ThreeObjects());
  const auto packPathAndIndexPath = Paths(b);
  // Named references, not a structured binding: lambdas below capture them.
  const auto& packPath = packPathAndIndexPath.first;
  const auto& indexPath = packPathAndIndexPath.second;
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string message;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"pack removed", [&] { std::filesystem::remove(packPath); }, ""},
      {"index removed", [&] { std::filesystem::remove(indexPath); }, ""},
      {"pack rewritten with the same bytes",
       [&] {
         WriteFile(packPath + ".new", b.pack);
         std::filesystem::rename(packPath + ".new", packPath);
       },
       "object pack file was replaced on disk: pack-" + b.id + ".pack"},
      {"index rewritten with the same bytes",
       [&] {
         WriteFile(indexPath + ".new", b.index);
         std::filesystem::rename(indexPath + ".new", indexPath);
       },
       "object pack file was replaced on disk: pack-" + b.id + ".idx"},
      {"index changed in place",
       [&] {
         // Same inode, other size: what a replacement through a reused inode looks like.
         ASSERT_EQ(::truncate(indexPath.c_str(), static_cast<off_t>(b.index.size() - 1)), 0);
       },
       "object pack file was replaced on disk: pack-" + b.id + ".idx"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Objects());
    auto pack = Load(b);
    ASSERT_TRUE(pack);
    c.change();
    Status st = pack->onDisk();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(objectPackRetired(st.error())) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(IsNotFound(st.error())) << c.name;
    } else {
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
      EXPECT_TRUE(Is(st.error(), ErrObjectPackReplaced())) << c.name;
    }
  }
  // A pack that was never loaded from disk has no identity to compare.
  auto parsed = parseObjectPackIndex(b.id, b.index);
  ASSERT_TRUE(parsed);
  Status st = (*parsed)->onDisk();
  ASSERT_FALSE(st);
}

TEST_F(PackFiles, ClosedPackReadsFailWithoutTouchingTheFile) {
  const BuiltPack b = BuildPack(ThreeObjects());
  auto pack = Load(b);
  ASSERT_TRUE(pack);
  pack->close();
  EXPECT_FALSE(pack->isOpen());
  pack->close();  // twice is fine
  const Frame& f = b.frames[0];
  auto obj = pack->read(f.id, *pack->find(*objectPackDecodeId(f.id)));
  ASSERT_FALSE(obj);
  EXPECT_TRUE(Is(obj.error(), ErrObjectPackCorrupt()));
  EXPECT_NE(obj.error().Message().find("is truncated: read "), std::string::npos) << obj.error().Message();
}

TEST_F(PackFiles, OpenFileOfAParsedIndex) {
  const BuiltPack b = BuildPack(ThreeObjects());
  WritePack(Objects(), b);
  const std::string elsewhere = dir_.Sub("elsewhere.pack");
  WriteFile(elsewhere, b.pack);
  auto pack = parseObjectPackIndex(b.id, b.index);
  ASSERT_TRUE(pack);
  ASSERT_TRUE((*pack)->openFile(elsewhere));
  EXPECT_EQ((*pack)->path(), elsewhere);
  const Frame& f = b.frames[1];
  auto obj = (*pack)->read(f.id, *(*pack)->find(*objectPackDecodeId(f.id)));
  ASSERT_TRUE(obj) << ErrText(obj.error());
  EXPECT_EQ(obj->stored, f.stored);

  WriteFile(elsewhere, b.pack + "x");
  auto other = parseObjectPackIndex(b.id, b.index);
  Status st = (*other)->openFile(elsewhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "object pack is corrupt: pack " + b.id + " is not of its indexed size");
  EXPECT_FALSE((*other)->isOpen());
}

TEST_F(PackFiles, IndexFileBound) {
  const BuiltPack b = BuildPack(ThreeObjects());
  WritePack(Objects(), b);
  const std::string indexPath = Paths(b).second;
  auto index = readObjectPackIndexFile(indexPath);
  ASSERT_TRUE(index) << ErrText(index.error());
  EXPECT_EQ(index->bytes, b.index);
  // A sparse file one byte above the bound is refused before it is read.
  ASSERT_EQ(::truncate(indexPath.c_str(), static_cast<off_t>(maximumObjectPackIndexBytes + 1)), 0);
  index = readObjectPackIndexFile(indexPath);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Message(), "file exceeds allowed size limit");
}

}  // namespace pack_test
}  // namespace quillomar::objects
