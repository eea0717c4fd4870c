#include "core/VersionControlLib/chunking/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/VersionControlLib/chunking/chunking_testing.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/objectid_testing.h"
#include "core/base/sha256.h"

namespace quillomar::chunking {
namespace repository_test {

using chunking_testing::RepoEnv;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

int64_t Count(Repository& repo, std::string_view sql) {
  int64_t n = -1;
  auto st = repo.db.QueryRowContext(Context::Background(), sql).Scan(n);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return n;
}

// The chunks rows as hash -> ref_count.
std::map<std::string, int64_t> RefCounts(Repository& repo) {
  std::map<std::string, int64_t> out;
  auto rows = repo.db.QueryContext(Context::Background(), "SELECT hash, ref_count FROM chunks");
  EXPECT_TRUE(rows.has_value());
  while (rows && rows->Next()) {
    std::string hash;
    int64_t count = 0;
    EXPECT_TRUE(rows->Scan(hash, count).has_value());
    out[hash] = count;
  }
  return out;
}

File WorkingFile(std::string_view path, std::string_view content) {
  File f;
  f.Path = std::string(path);
  f.NormalizedPath = std::string(path);
  f.SizeBytes = static_cast<int64_t>(content.size());
  f.ContentHash = Sha256Hex(content);
  return f;
}

std::string ChangedMessage(std::string_view path) {
  return std::string(path) + " changed while Save changes was running; review the refreshed changes and try again";
}

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// ---------------------------------------------------------------------------------------------------------------
// Storing content
// ---------------------------------------------------------------------------------------------------------------

TEST(StoreFileObject, StoresChunksManifestAndRows) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<int64_t> chunkSizes;
  };
  const std::string random = RandomBytes(3 * 1024 * 1024, 11);
  const Case cases[] = {
      {"empty content", "", {}},
      {"short content", "hello", {5}},
      {"exactly the minimum", RandomBytes(524288, 4), {524288}},
      {"2 MiB of zero bytes", std::string(2 * 1024 * 1024, '\0'), {524288, 524288, 524288, 524288}},
      {"random content", random, {}},  // sizes checked against the content below
  };
  for (const Case& c : cases) {
    RepoEnv env;
    Repository& repo = env.repo();
    objects::MemoryReader reader(c.content);
    auto id = repo.StoreFileObject(Bg(), &reader, static_cast<int64_t>(c.content.size()), Sha256Hex(c.content));
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().Message();

    auto obj = repo.objects.Get(Bg(), objects::IdOf(*id));
    ASSERT_TRUE(obj.has_value()) << c.name;
    EXPECT_EQ(obj->type, "manifest");
    auto m = decodeManifestPayload(obj->payload);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->FileSize, static_cast<int64_t>(c.content.size()));
    if (c.content.empty()) {
      EXPECT_EQ(obj->payload, R"({"chunks":[],"fileSize":0})");
    }
    if (!c.chunkSizes.empty() || c.content.empty()) {
      std::vector<int64_t> sizes;
      for (const auto& ch : m->ChunkList) sizes.push_back(ch.sizeBytes);
      EXPECT_EQ(sizes, c.chunkSizes) << c.name;
    }
    // Every chunk is a blob of exactly its range of the content.
    for (const auto& ch : m->ChunkList) {
      auto blob = repo.objects.Get(Bg(), objects::IdOf(ch.hash));
      ASSERT_TRUE(blob.has_value()) << c.name;
      EXPECT_EQ(blob->type, "blob");
      EXPECT_TRUE(blob->payload == std::string_view(c.content).substr(ch.offsetStart, ch.sizeBytes)) << c.name;
    }

    // The database record.
    int64_t size = -1, count = -1;
    ASSERT_TRUE(repo.db.QueryRowContext(Bg(), "SELECT file_size_bytes, chunk_count FROM file_manifests WHERE hash = ?",
                                        *id)
                    .Scan(size, count)
                    .has_value());
    EXPECT_EQ(size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(count, static_cast<int64_t>(m->ChunkList.size()));
    auto recorded = repo.manifestChunks(Bg(), *id);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, m->ChunkList) << c.name;
    int64_t positions = 0;
    for (const auto& [hash, refs] : RefCounts(repo)) positions += refs;
    EXPECT_EQ(positions, static_cast<int64_t>(m->ChunkList.size())) << c.name;
  }
}

TEST(StoreFileObject, ChunkRowsCountEveryPosition) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string zeros(2 * 1024 * 1024, '\0');
  objects::MemoryReader reader(zeros);
  auto id = repo.StoreFileObject(Bg(), &reader, static_cast<int64_t>(zeros.size()), Sha256Hex(zeros));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  const std::string chunk = objects::objectDigest("blob", std::string(524288, '\0'));
  EXPECT_EQ(RefCounts(repo), (std::map<std::string, int64_t>{{chunk, 4}}));
  std::string path, created;
  int64_t size = 0;
  ASSERT_TRUE(repo.db.QueryRowContext(Bg(), "SELECT storage_path, created_at, size_bytes FROM chunks")
                  .Scan(path, created, size)
                  .has_value());
  EXPECT_EQ(path, "objects/" + chunk.substr(0, 2) + "/" + chunk);
  EXPECT_EQ(size, 524288);
  EXPECT_EQ(created.size(), std::string("2006-01-02T15:04:05.000000000Z").size()) << created;
  EXPECT_EQ(created.back(), 'Z');
}

TEST(StoreFileObject, InputChecks) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string hash = Sha256Hex("abc");
  objects::MemoryReader reader("abc");
  struct Case {
    const char* name;
    objects::Reader* reader;
    int64_t size;
    std::string hash;
  };
  const Case cases[] = {
      {"no reader", nullptr, 3, hash},
      {"negative size", &reader, -1, hash},
      {"short hash", &reader, 3, hash.substr(1)},
      {"not hexadecimal", &reader, 3, "g" + hash.substr(1)},
  };
  for (const Case& c : cases) {
    auto id = repo.StoreFileObject(Bg(), c.reader, c.size, c.hash);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().Message(), "invalid file object input") << c.name;
  }
  // An upper-case digest passes the check and then differs from the computed lower-case one; there is no path.
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto id = repo.StoreFileObject(Bg(), &reader, 3, upper);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), ChangedMessage(""));
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifests"), 0);
}

TEST(StoreFileObject, CompressionChoiceReachesEveryChunk) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string text(600000, '\0');  // two chunks (zero bytes cut at the minimum), both highly compressible
  objects::MemoryReader reader(text);
  auto id = repo.StoreFileObjectWithCompression(Bg(), &reader, static_cast<int64_t>(text.size()), Sha256Hex(text),
                                                objects::CompressionAuto);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto chunks = repo.manifestChunks(Bg(), *id);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  for (const auto& c : *chunks) {
    EXPECT_LT(std::filesystem::file_size(repo.objects.path(objects::IdOf(c.hash))), 10000u) << "chunk stored uncompressed";
  }
  // The manifest itself is always stored as it is.
  auto manifest = repo.objects.Get(Bg(), objects::IdOf(*id));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_GT(std::filesystem::file_size(repo.objects.path(objects::IdOf(*id))), manifest->payload.size());
  std::string back;
  objects::StringWriter writer(back);
  ASSERT_TRUE(repo.WriteFileObject(Bg(), *id, Sha256Hex(text), &writer).has_value());
  EXPECT_TRUE(back == text);

  objects::MemoryReader again("x");
  auto bad = repo.StoreFileObjectWithCompression(Bg(), &again, 1, Sha256Hex("x"), objects::ObjectCompression(7));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported object compression");
}

class FailingReader final : public objects::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(Error("read broke")); }
};

TEST(StoreFileObject, ReadFailureAndCancellation) {
  RepoEnv env;
  Repository& repo = env.repo();
  FailingReader failing;
  auto id = repo.StoreFileObject(Bg(), &failing, 3, Sha256Hex("abc"));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "read broke");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  objects::MemoryReader reader("abc");
  auto cancelled = repo.StoreFileObject(ctx, &reader, 3, Sha256Hex("abc"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(IsCancelled(cancelled.error())) << cancelled.error().Message();
}

// ---------------------------------------------------------------------------------------------------------------
// Working files
// ---------------------------------------------------------------------------------------------------------------

TEST(StoreWorkingFile, CreatedObjectsAreTrackedOnce) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string content = RandomBytes(1200000, 3);
  env.WriteFile("docs/sub/data.bin", content);
  const File file = WorkingFile("docs/sub/data.bin", content);

  createdObjects created;
  auto stored = repo.storeFileManifestTracked(Bg(), &created, file);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->FileSize, static_cast<int64_t>(content.size()));
  ASSERT_EQ(created.size(), stored->ChunkList.size() + 1);
  EXPECT_EQ(created.at(objects::IdOf(stored->Hash)).Type, "manifest");
  for (const auto& c : stored->ChunkList) {
    ASSERT_TRUE(created.contains(objects::IdOf(c.hash)));
    EXPECT_EQ(created.at(objects::IdOf(c.hash)).Type, "blob");
    struct stat st {};
    ASSERT_EQ(::stat(repo.objects.path(objects::IdOf(c.hash)).c_str(), &st), 0);
    EXPECT_EQ(created.at(objects::IdOf(c.hash)).ModTime.time_since_epoch(),
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }

  // The same content again creates nothing and gives the same manifest.
  createdObjects again;
  auto second = repo.storeFileManifestTracked(Bg(), &again, file);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Hash, stored->Hash);
  EXPECT_TRUE(again.empty());
}

TEST(StoreWorkingFile, ContentChangedSinceTheScan) {
  const std::string scanned = RandomBytes(700000, 8);
  std::string sameSize = scanned;
  sameSize[123456] ^= 1;
  struct Case {
    const char* name;
    std::string onDisk;
  };
  const Case cases[] = {
      {"one byte changed", sameSize},
      {"grew by one byte", scanned + "x"},
      {"shrank by one byte", scanned.substr(1)},
      {"grew far beyond", scanned + RandomBytes(2000000, 9)},
      {"emptied", ""},
  };
  for (const Case& c : cases) {
    RepoEnv env;
    Repository& repo = env.repo();
    env.WriteFile("notes/plan.md", c.onDisk);
    createdObjects created;
    auto stored = repo.storeFileManifestTracked(Bg(), &created, WorkingFile("notes/plan.md", scanned));
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error().Message(), ChangedMessage("notes/plan.md")) << c.name;
    for (const auto& [id, obj] : created) EXPECT_EQ(obj.Type, "blob") << c.name;
    EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifests"), 0) << c.name;
  }
}

TEST(StoreWorkingFile, ContentLongerThanExpectedStopsEarly) {
  RepoEnv env;
  Repository& repo = env.repo();
  env.WriteFile("log.txt", RandomBytes(5 * 1024 * 1024, 1));
  createdObjects created;
  auto stored = repo.storeFileManifestTracked(Bg(), &created, WorkingFile("log.txt", "short"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Message(), ChangedMessage("log.txt"));
  EXPECT_TRUE(created.empty()) << "nothing should be stored past the expected size";
}

TEST(StoreWorkingFile, OpensTheSpellingOnDisk) {
  RepoEnv env;
  Repository& repo = env.repo();
  // The disk holds the decomposed name; the history spells it composed.
  env.WriteFile("Cafe\xCC\x81/Me\xCC\x81nu.txt", "soup");
  auto stored = repo.storeFileManifestTracked(Bg(), nullptr, WorkingFile("Caf\xC3\xA9/M\xC3\xA9nu.txt", "soup"));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->FileSize, 4);

  auto missing = repo.storeFileManifestTracked(Bg(), nullptr, WorkingFile("gone/away.txt", "x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();

  // A file name with a back slash is a plain name here, not a separator.
  env.WriteFile("a\\b.txt", "slash");
  auto slashed = repo.storeFileManifestTracked(Bg(), nullptr, WorkingFile("a\\b.txt", "slash"));
  ASSERT_TRUE(slashed.has_value()) << slashed.error().Message();
}

TEST(StoreWorkingFile, AFifoInPlaceOfTheFileDoesNotBlock) {
  RepoEnv env;
  Repository& repo = env.repo();
  std::filesystem::create_directories(env.FolderPath("pipes"));
  ASSERT_EQ(::mkfifo(env.FolderPath("pipes/p").c_str(), 0600), 0);
  auto stored = repo.storeFileManifestTracked(Bg(), nullptr, WorkingFile("pipes/p", "data"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Message(), ChangedMessage("pipes/p"));
}

// ---------------------------------------------------------------------------------------------------------------
// A Save: one scratch, pending rows recorded at the end
// ---------------------------------------------------------------------------------------------------------------

TEST(SaveScratch, OneBufferAndOneRecordingForAllFiles) {
  RepoEnv env;
  SetChunkBufferCounting(true);
  const std::string a = RandomBytes(900000, 21);
  const std::string b = "second file";
  env.WriteFile("a.bin", a);
  env.WriteFile("b.txt", b);
  env.WriteFile("copy-of-a.bin", a);

  Repository save = env.repo();
  save.manifestRows = std::make_shared<manifestRows>();
  save.chunking = std::make_shared<chunkScratch>();
  std::vector<std::string> ids;
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.bin", a}, {"b.txt", b}, {"copy-of-a.bin", a}}) {
    auto stored = save.storeFileManifestTracked(Bg(), nullptr, WorkingFile(path, content));
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    ids.push_back(stored->Hash.Hex());
  }
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ChunkBufferAllocationsFor(env.repo().folderPath), 1);
  EXPECT_EQ(save.manifestRows->manifests.size(), 3u);
  EXPECT_EQ(Count(env.repo(), "SELECT COUNT(*) FROM file_manifests"), 0);

  ASSERT_TRUE(save.recordManifestRows(Bg(), save.manifestRows->manifests).has_value());
  EXPECT_EQ(Count(env.repo(), "SELECT COUNT(*) FROM file_manifests"), 2);
  const auto counts = RefCounts(env.repo());
  int64_t positions = 0;
  for (const auto& [hash, refs] : counts) positions += refs;
  EXPECT_EQ(positions, static_cast<int64_t>(save.manifestRows->manifests[0].ChunkList.size() + 1));

  // Recording the same manifests again changes nothing.
  ASSERT_TRUE(save.recordManifestRows(Bg(), save.manifestRows->manifests).has_value());
  EXPECT_EQ(RefCounts(env.repo()), counts);

  // Without a scratch every store allocates its own buffer.
  for (int i = 0; i < 2; ++i) {
    objects::MemoryReader reader(b);
    ASSERT_TRUE(env.repo().StoreFileObject(Bg(), &reader, static_cast<int64_t>(b.size()), Sha256Hex(b)).has_value());
  }
  EXPECT_EQ(ChunkBufferAllocationsFor(env.repo().folderPath), 3);
  SetChunkBufferCounting(false);
}

// Several files stored by several workers of one operation: the manifests come back in the order of the files and
// are pending in that order, a chunk shared by files of different workers is put once, and every created object is
// named. With `beforeEach`, files are stored one at a time, in order.
TEST(SaveScratch, FilesStoredOnSeveralThreadsComeBackInOrder) {
  RepoEnv env;
  const std::string shared = RandomBytes(700000, 5);  // cut into several chunks, each shared by every file below
  std::vector<std::string> contents;
  std::vector<File> files;
  for (int i = 0; i < 24; ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    contents.push_back(i % 3 == 0 ? shared + std::to_string(i) : RandomBytes(3000 + i, 100 + i));
    env.WriteFile(path, contents.back());
    files.push_back(WorkingFile(path, contents.back()));
  }
  std::vector<const File*> list;
  for (const File& f : files) list.push_back(&f);

  Repository save = env.repo();
  save.manifestRows = std::make_shared<manifestRows>();
  save.chunking = std::make_shared<chunkScratch>();
  createdObjects created;
  auto stored = save.storeFileManifestsTracked(Bg(), &created, list, 6);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  ASSERT_EQ(stored->size(), files.size());
  ASSERT_EQ(save.manifestRows->manifests.size(), files.size());
  std::set<std::string> chunks;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*stored)[i].Hash, save.manifestRows->manifests[i].Hash) << i;
    EXPECT_EQ((*stored)[i].FileSize, files[i].SizeBytes) << i;
    EXPECT_EQ(created.count(objects::IdOf((*stored)[i].Hash)), 1u) << i;
    for (const auto& c : (*stored)[i].ChunkList) chunks.insert(c.hash);
    std::string back;
    objects::StringWriter out(back);
    ASSERT_TRUE(save.WriteFileObject(Bg(), (*stored)[i].Hash.Hex(), files[i].ContentHash, &out).has_value()) << i;
    EXPECT_EQ(back, contents[i]) << i;
  }
  // Each distinct chunk was put once, whichever worker met it first.
  EXPECT_EQ(save.chunking->chunkPutsForTesting(), static_cast<int64_t>(chunks.size()));
  for (const auto& c : chunks) EXPECT_EQ(created.count(objects::IdOf(c)), 1u) << c;

  // A file that changed since the scan fails the whole call with its own message, also when later files failed too;
  // what the workers wrote before is still named.
  env.WriteFile("f5.bin", "changed");
  env.WriteFile("f9.bin", "changed as well");
  files.push_back(WorkingFile("late.bin", "late"));
  env.WriteFile("late.bin", "late");
  list.push_back(&files.back());
  Repository again = env.repo();
  again.manifestRows = std::make_shared<manifestRows>();
  again.chunking = std::make_shared<chunkScratch>();
  createdObjects partial;
  auto failed = again.storeFileManifestsTracked(Bg(), &partial, list, 6);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), ChangedMessage("f5.bin"));
  EXPECT_TRUE(again.manifestRows->manifests.empty());
  EXPECT_EQ(partial.count(objects::objectIdOf(objects::ObjectTypeBlob, "changed")), 1u);

  // With a hook before each file, the files go one at a time in order, and the hook's failure is the call's.
  Repository serial = env.repo();
  serial.manifestRows = std::make_shared<manifestRows>();
  serial.chunking = std::make_shared<chunkScratch>();
  std::vector<std::string> seen;
  std::thread::id worker;
  bool oneThread = true;
  auto hooked = serial.storeFileManifestsTracked(Bg(), nullptr, std::span<const File* const>(list).subspan(0, 4), 6,
                                                 [&](const File& f) -> Status {
                                                   if (seen.empty()) worker = std::this_thread::get_id();
                                                   oneThread = oneThread && worker == std::this_thread::get_id();
                                                   seen.push_back(f.Path);
                                                   if (f.Path == "f2.bin") return Failf("refused by the hook");
                                                   return Ok();
                                                 });
  ASSERT_FALSE(hooked.has_value());
  EXPECT_EQ(hooked.error().Message(), "refused by the hook");
  EXPECT_EQ(seen, (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
  EXPECT_TRUE(oneThread);
}

// Recording spans several statements: more manifests than fit one, a manifest listed twice, one recorded before,
// and chunk positions shared across manifests (each position counts once in ref_count).
TEST(RecordManifestRows, ManyManifestsInOneRecording) {
  RepoEnv env;
  Repository& repo = env.repo();
  auto hex = [](int kind, int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%02x%062x", kind, n);
    return std::string(buf);
  };
  const std::string common = hex(0xcc, 0);
  std::vector<storedManifest> list;
  for (int i = 0; i < 250; ++i) {
    // Every manifest holds the common chunk and one of its own; every tenth holds the common chunk twice.
    storedManifest m{objects::IdOf(hex(0xa0, i)), 7, {{common, 3, 0, 3}, {hex(0xc0, i), 4, 3, 7}}};
    if (i % 10 == 0) {
      m.ChunkList.push_back({common, 3, 7, 10});
      m.FileSize = 10;
    }
    list.push_back(m);
  }
  ASSERT_TRUE(repo.recordManifestRows(Bg(), std::span<const storedManifest>(list).subspan(0, 1)).has_value());
  list.push_back(list[17]);  // listed twice
  ASSERT_TRUE(repo.recordManifestRows(Bg(), list).has_value());
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifests"), 250);
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifest_chunks"), 250 * 2 + 25);
  const auto counts = RefCounts(repo);
  EXPECT_EQ(counts.size(), 251u);
  EXPECT_EQ(counts.at(common), 250 + 25);
  EXPECT_EQ(counts.at(hex(0xc0, 249)), 1);
  EXPECT_EQ(Count(repo, "SELECT chunk_count FROM file_manifests WHERE hash = '" + hex(0xa0, 30) + "'"), 3);
  EXPECT_EQ(Count(repo, "SELECT offset_end FROM file_manifest_chunks WHERE manifest_hash = '" + hex(0xa0, 30) +
                            "' AND chunk_order = 2"),
            10);
}

TEST(RecordManifestRows, AllOrNothing) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string badID(64, 'b');
  // Trigger bodies take no parameters: the refused id is a literal of the test.
  ASSERT_TRUE(repo.db
                  .ExecContext(Bg(), "CREATE TRIGGER refuse BEFORE INSERT ON file_manifests WHEN NEW.hash = '" +
                                         badID + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                  .has_value());
  const std::string chunk(64, 'c');
  const std::vector<storedManifest> list = {
      {objects::IdOf(std::string(64, 'a')), 3, {{chunk, 3, 0, 3}}},
      {objects::IdOf(badID), 3, {{chunk, 3, 0, 3}}},
  };
  auto st = repo.recordManifestRows(Bg(), list);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("refused by test"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifests"), 0);
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(Count(repo, "SELECT COUNT(*) FROM file_manifest_chunks"), 0);

  EXPECT_TRUE(repo.recordManifestRows(Bg(), {}).has_value());
}

TEST(RecordManifestRows, AFailedRecordingStillNamesTheManifest) {
  RepoEnv env;
  Repository& repo = env.repo();
  ASSERT_TRUE(repo.db.ExecContext(Bg(), "DROP TABLE file_manifest_chunks").has_value());
  const std::string content = "recorded later";
  objects::MemoryReader reader(content);
  File file = WorkingFile("", content);
  auto stored = repo.storeFileManifestReaderCompressed(Bg(), reader, nullptr, objects::CompressionNone, file);
  ASSERT_FALSE(stored.has_value());
  const auto* failure = As<manifestRecordingFailure>(stored.error());
  ASSERT_NE(failure, nullptr) << stored.error().Message();
  EXPECT_EQ(failure->manifest.FileSize, static_cast<int64_t>(content.size()));
  auto obj = repo.objects.Get(Bg(), objects::IdOf(failure->manifest.Hash));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->type, "manifest");
  EXPECT_NE(stored.error().Message().find("file_manifest_chunks"), std::string::npos) << stored.error().Message();
}

// ---------------------------------------------------------------------------------------------------------------
// The chunk bound of a manifest
// ---------------------------------------------------------------------------------------------------------------

// Chunks of exactly 64 bytes make the bound of 100,000 chunks reachable with 6.4 MB. Zero bytes make every chunk the
// same blob, so the store writes one object and reuses it; as in a Save, the directory flushes of the reuses wait
// for the durability batch.
TEST(ChunkBound, ContentNeedingMoreChunksIsRefusedBeforeItsManifest) {
  RepoEnv env;
  Repository save = env.repo();
  auto batch = objects::newDurabilityBatch();
  save.objects = save.objects.inDurabilityBatch(batch);
  save.objects.sweepLock.clear();
  save.chunking = std::make_shared<chunkScratch>(chunkerParams{64, 64, chunkSplitMask});

  const std::string fits(static_cast<size_t>(maximumManifestChunks) * 64, '\0');
  env.WriteFile("fits.bin", fits);
  auto stored = save.storeFileManifestTracked(Bg(), nullptr, WorkingFile("fits.bin", fits));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(static_cast<int64_t>(stored->ChunkList.size()), maximumManifestChunks);
  // Every reader accepts the manifest that was written, and the rows are all there.
  auto manifest = save.objects.Get(Bg(), objects::IdOf(stored->Hash));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifestReferences(manifest->payload).has_value());
  EXPECT_EQ(Count(env.repo(), "SELECT COUNT(*) FROM file_manifest_chunks"), maximumManifestChunks);
  EXPECT_EQ(RefCounts(env.repo()).begin()->second, maximumManifestChunks);

  const std::string over = fits + '\0';
  env.WriteFile("big.bin", over);
  createdObjects created;
  auto refused = save.storeFileManifestTracked(Bg(), &created, WorkingFile("big.bin", over));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "big.bin can't be saved: file content needs more than 100000 chunks");
  EXPECT_TRUE(Is(refused.error(), ErrFileTooManyChunks()));
  for (const auto& [id, obj] : created) EXPECT_NE(obj.Type, "manifest");
  EXPECT_EQ(Count(env.repo(), "SELECT COUNT(*) FROM file_manifests"), 1);
  EXPECT_TRUE(batch->flush().has_value());
  batch->release();
}

// ---------------------------------------------------------------------------------------------------------------
// Checking a stored manifest
// ---------------------------------------------------------------------------------------------------------------

TEST(VerifyManifest, Failures) {
  RepoEnv env;
  Repository& repo = env.repo();
  // Zero bytes end the first chunk at the minimum.
  const std::string content = std::string(524288, '\0') + RandomBytes(600000, 31);
  objects::MemoryReader reader(content);
  auto id = repo.StoreFileObject(Bg(), &reader, static_cast<int64_t>(content.size()), Sha256Hex(content));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_TRUE(repo.verifyStoredManifest(Bg(), *id).has_value());
  EXPECT_TRUE(repo.verifyManifestAvailable(Bg(), *id).has_value());
  auto chunks = repo.manifestChunks(Bg(), *id);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_GE(chunks->size(), 2u);
  auto unknown = repo.manifestChunks(Bg(), std::string(64, 'e'));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());

  auto empty = repo.verifyManifestAvailable(Bg(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "missing manifest hash");

  const std::string blob = (*chunks)[0].hash;
  auto notManifest = repo.verifyStoredManifest(Bg(), blob);
  ASSERT_FALSE(notManifest.has_value());
  EXPECT_EQ(notManifest.error().Message(), "object " + blob + " is not a manifest");

  // A manifest object that was never recorded: the database's no-row failure, unchanged.
  auto otherId = repo.objects.Put(Context::Background(), "manifest", R"({"chunks":[],"fileSize":0})");
  ASSERT_TRUE(otherId.has_value());
  const std::optional<std::string> other = otherId->Hex();
  auto unrecorded = repo.verifyStoredManifest(Bg(), *other);
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_TRUE(Is(unrecorded.error(), sqlitepool::ErrNoRows())) << unrecorded.error().Message();

  // A recorded chunk that is another kind of object.
  const std::string fake(64, 'f');
  ASSERT_TRUE(repo.recordManifestRows(Bg(), std::vector<storedManifest>{{objects::IdOf(fake), 26, {{*other, 26, 0, 26}}}})
                  .has_value());
  auto wrongKind = repo.verifyManifestAvailable(Bg(), fake);
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(wrongKind.error().Message(), "chunk " + *other + " is not a blob");

  // A chunk gone from the store: the read failure as it is.
  ASSERT_TRUE(std::filesystem::remove(repo.objects.path(objects::IdOf((*chunks)[1].hash))));
  auto gone = repo.verifyStoredManifest(Bg(), *id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();
}

// ---------------------------------------------------------------------------------------------------------------
// Streaming content back
// ---------------------------------------------------------------------------------------------------------------

TEST(CopyFileObject, StreamsTheContentBack) {
  RepoEnv env;
  Repository& repo = env.repo();
  const std::string content = RandomBytes(2500000, 41);
  objects::MemoryReader reader(content);
  auto id = repo.StoreFileObject(Bg(), &reader, static_cast<int64_t>(content.size()), Sha256Hex(content));
  ASSERT_TRUE(id.has_value()) << id.error().Message();

  std::string out;
  objects::StringWriter writer(out);
  ASSERT_TRUE(repo.WriteFileObject(Bg(), *id, Sha256Hex(content), &writer).has_value());
  EXPECT_TRUE(out == content);

  // A wrong expectation fails after the whole content reached the writer.
  out.clear();
  auto mismatch = repo.WriteFileObject(Bg(), *id, Sha256Hex("other"), &writer);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "review artifact content mismatch");
  EXPECT_EQ(out.size(), content.size());

  // Empty content streams nothing and hashes as empty input.
  objects::MemoryReader none("");
  auto emptyID = repo.StoreFileObject(Bg(), &none, 0, Sha256Hex(""));
  ASSERT_TRUE(emptyID.has_value());
  auto store = repo.objects;
  auto hash = CopyFileObject(
      *emptyID, [&store](const objects::ObjectId& want) { return store.Get(Context::Background(), want); }, &writer);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, Sha256Hex(""));
}

class FailingWriter final : public objects::Writer {
 public:
  Status Write(std::string_view) override { return Fail(Error("disk full")); }
};

TEST(CopyFileObject, Failures) {
  // Objects served from memory, so that each case can hold exactly the objects it needs.
  std::map<std::string, objects::ObjectContent> objs;
  auto add = [&objs](std::string type, std::string payload) {
    const std::string id = objects::objectDigest(type, payload);
    objs[id] = objects::ObjectContent{std::move(type), std::move(payload)};
    return id;
  };
  const ObjectResolver resolver = [&objs](const objects::ObjectId& objectId) -> Result<objects::ObjectContent> {
    const std::string id = objectId.Hex();
    auto it = objs.find(id);
    if (it == objs.end()) return Fail(Errorf("object %s not found", id));
    return it->second;
  };
  auto manifestOf = [](std::string_view chunk, int64_t size) {
    return "{\"chunks\":[{\"hash\":\"" + std::string(chunk) + "\",\"offsetEnd\":" + std::to_string(size) +
           ",\"offsetStart\":0,\"sizeBytes\":" + std::to_string(size) + "}],\"fileSize\":" + std::to_string(size) +
           "}";
  };
  const std::string blob = add("blob", "abc");
  const std::string good = add("manifest", manifestOf(blob, 3));
  const std::string wrongSize = add("manifest", manifestOf(blob, 4));
  const std::string missingChunk = add("manifest", manifestOf(std::string(64, 'd'), 3));
  const std::string uncovered = add("manifest", R"({"chunks":[],"fileSize":5})");
  const std::string chunkIsManifest = add("manifest", manifestOf(uncovered, 26));
  const std::string tampered = add("manifest", manifestOf(blob, 3) + " ");
  objs[tampered].payload = manifestOf(blob, 3);  // served content no longer hashes to the id

  std::string out;
  objects::StringWriter writer(out);
  FailingWriter failing;
  struct Case {
    const char* name;
    std::string id;
    bool withResolver;
    objects::Writer* writer;
    std::string want;
  };
  const Case cases[] = {
      {"no resolver", good, false, &writer, "file object resolver and identity are required"},
      {"no writer", good, true, nullptr, "file object resolver and identity are required"},
      {"not an id", "abc", true, &writer, "file object resolver and identity are required"},
      {"a blob is not a file object", blob, true, &writer, "file object identity or type differs: " + blob},
      {"content that does not hash to its id", tampered, true, &writer,
       "file object identity or type differs: " + tampered},
      {"resolver failure", std::string(64, '0'), true, &writer, "object " + std::string(64, '0') + " not found"},
      {"invalid manifest", uncovered, true, &writer, "manifest chunks do not cover file size"},
      {"chunk of another type", chunkIsManifest, true, &writer, "file object identity or type differs: " + uncovered},
      {"missing chunk", missingChunk, true, &writer, "object " + std::string(64, 'd') + " not found"},
      {"chunk size differs", wrongSize, true, &writer, "file chunk size differs: " + blob},
      {"writer failure", good, true, &failing, "disk full"},
  };
  for (const Case& c : cases) {
    auto got = CopyFileObject(c.id, c.withResolver ? resolver : ObjectResolver(), c.writer);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  auto ok = CopyFileObject(good, resolver, &writer);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, Sha256Hex("abc"));
}

}  // namespace repository_test
}  // namespace quillomar::chunking
