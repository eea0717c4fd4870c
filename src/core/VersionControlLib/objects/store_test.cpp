#include "core/VersionControlLib/objects/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/filelock/filelock.h"
#include "core/VersionControlLib/objects/pack_testing.h"
#include "core/VersionControlLib/objects/store_detail.h"
#include "core/VersionControlLib/objects/store_testing.h"
#include "core/VersionControlLib/storagefile/storagefile.h"

namespace quillomar::objects {
namespace store_test {

using namespace std::chrono_literals;
using store_testing::Content;
using store_testing::ModTime;
using store_testing::StoreEnv;

constexpr std::string_view kAbcID = "846d1e4d8f70e6ecc54f27fd45248ce18f9e88240d11ef15d3c0f673f36695cc";

void WriteRaw(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}
std::string ReadRaw(const std::string& path) { return pack_testing::ReadFileBytes(path); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::atomic<int> rescans{0};
void CountRescan(const ObjectId&, std::string_view) { rescans.fetch_add(1); }

// A read asked by text, as a caller that holds the text parses it first.
Result<ObjectContent> GetText(const ObjectStore& s, std::string_view text) {
  auto id = ParseObjectIdToRead(text);
  if (!id) return Fail(id.error());
  return s.Get(Context::Background(), *id);
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetObjectRescanObserver(nullptr);
    SetObjectSweepLockWaitForTesting(std::chrono::milliseconds(0));
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Puts
// ---------------------------------------------------------------------------------------------------------------

struct PutCase {
  std::string name;
  std::function<void(StoreEnv&)> arrange;  // the disk before the put
  std::string type;
  std::function<std::string()> payload;
  ObjectCompression compression = CompressionNone;
  std::string wantErr;  // the failure's message starts with this; empty for success
  bool wantCreated = false;
  std::function<void(StoreEnv&, const PutResult&)> check;  // further checks after a successful put
};

TEST_F(ObjectStoreTest, PutEdgeCases) {
  auto abc = [] { return std::string("abc"); };
  auto putAbc = [](StoreEnv& env) { ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc")); };
  std::vector<std::string> probed;  // ids the packed-reuse probe was called with
  const std::string abcPath = [] {
    return std::string("/") + std::string(kAbcID.substr(0, 2)) + "/" + std::string(kAbcID);
  }();

  const PutCase cases[] = {
      {"new object is created with its file time", nullptr, "blob", abc, CompressionNone, "", true,
       [&](StoreEnv& env, const PutResult& r) {
         EXPECT_EQ(r.Hash.Hex(), kAbcID);
         EXPECT_EQ(r.ModTime, ModTime(env.root() + abcPath));
         EXPECT_EQ(ReadRaw(env.root() + abcPath), std::string("blob\0" "3\0abc", 10));
         struct stat st {};
         ASSERT_EQ(::stat((env.root() + abcPath).c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0200, 0200u);
       }},
      {"second put reuses", putAbc, "blob", abc, CompressionNone, "", false,
       [](StoreEnv&, const PutResult& r) { EXPECT_EQ(r.ModTime, platform::FileTime{}); }},
      {"exactly 64 MiB", nullptr, "blob", [] { return std::string(67108864, 'x'); }, CompressionNone, "", true,
       nullptr},
      {"64 MiB + 1 touches nothing", nullptr, "blob", [] { return std::string(67108865, 'x'); }, CompressionNone,
       "object exceeds portable size limit", false, nullptr},
      {"64 MiB + 1 compressed", nullptr, "blob", [] { return std::string(67108865, 'x'); }, CompressionAuto,
       "object exceeds portable size limit", false, nullptr},
      {"unknown type", nullptr, "Blob", abc, CompressionNone, "unsupported object type \"Blob\"", false, nullptr},
      {"unknown compression for a new object", nullptr, "blob", abc, static_cast<ObjectCompression>(2),
       "unsupported object compression", false, nullptr},
      {"torn loose file is repaired", [&](StoreEnv& env) {
         const std::string big = Content(1, 100000);
         auto id = env.store().Put(Context::Background(), "blob", big);
         ASSERT_TRUE(id);
         ::truncate(env.store().path(IdOf(*id)).c_str(), 5000);
       },
       "blob", [] { return Content(1, 100000); }, CompressionNone, "", false,
       [](StoreEnv& env, const PutResult& r) {
         auto got = env.store().Get(Context::Background(), IdOf(r.Hash));
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->payload, Content(1, 100000));
       }},
      {"file with other content under the name is replaced", [&](StoreEnv& env) {
         auto other = EncodeObjectEnvelope("blob", "xyz");
         WriteRaw(env.root() + abcPath, other->bytes);
         auto read = env.store().Get(Context::Background(), IdOf(kAbcID));
         ASSERT_FALSE(read);
         EXPECT_EQ(read.error().Message(), "object hash mismatch: " + std::string(kAbcID));
       },
       "blob", abc, CompressionNone, "", false,
       [&](StoreEnv& env, const PutResult&) {
         EXPECT_EQ(ReadRaw(env.root() + abcPath), std::string("blob\0" "3\0abc", 10));
       }},
      {"compressed copy is reused whatever the choice", [](StoreEnv& env) {
         ASSERT_TRUE(env.store().PutWithCompression(Context::Background(), "tree", std::string(5000, 'q'),
                                                    CompressionAuto));
       },
       "tree", [] { return std::string(5000, 'q'); }, CompressionNone, "", false,
       [](StoreEnv& env, const PutResult& r) {
         EXPECT_TRUE(IsCompressedEnvelope(ReadRaw(env.store().path(IdOf(r.Hash)))));
       }},
      {"loose path that is a directory", [&](StoreEnv& env) {
         std::filesystem::create_directories(env.root() + abcPath);
       },
       "blob", abc, CompressionNone, "existing object " + std::string(kAbcID) + " failed integrity validation: ",
       false, nullptr},
      {"missing objects root", [](StoreEnv& env) { std::filesystem::remove_all(env.root()); }, "blob", abc,
       CompressionNone, "lstat ", false, nullptr},
      {"packed copy is reused without a loose file", [&probed](StoreEnv& env) {
         pack_testing::WritePack(env.root(), pack_testing::BuildPack({pack_testing::ObjectFrame("blob", "abc")}));
         env.store().hooks.probeReusePackedAfterCheck = [&probed](const ObjectId& id) { probed.emplace_back(id.Hex()); };
       },
       "blob", abc, CompressionNone, "", false,
       [&probed](StoreEnv& env, const PutResult& r) {
         EXPECT_FALSE(std::filesystem::exists(env.store().path(IdOf(r.Hash))));
         EXPECT_EQ(probed, std::vector<std::string>{std::string(kAbcID)});
       }},
      {"packed copy whose pack was replaced on disk is written loose", [](StoreEnv& env) {
         const auto pack = pack_testing::BuildPack({pack_testing::ObjectFrame("blob", "abc")});
         pack_testing::WritePack(env.root(), pack);
         ASSERT_TRUE(env.store().Get(Context::Background(), IdOf(kAbcID)));  // the pack set now holds the pack as loaded
         const auto [packPath, indexPath] = objectPackPaths(env.root(), pack.id);
         std::filesystem::remove(packPath);
         pack_testing::WriteFile(packPath + ".new", pack.pack);
         std::filesystem::rename(packPath + ".new", packPath);
       },
       "blob", abc, CompressionNone, "", true,
       [](StoreEnv& env, const PutResult& r) { EXPECT_TRUE(std::filesystem::exists(env.store().path(IdOf(r.Hash)))); }},
  };

  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    if (c.arrange) c.arrange(env);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> before = env.Files();
    auto r = env.store().PutResultWithCompression(Context::Background(), c.type, c.payload(), c.compression);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.wantErr, 0), 0u) << r.error().Message();
      if (std::filesystem::exists(env.root())) {
        EXPECT_EQ(env.Files(), before);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Created, c.wantCreated);
    EXPECT_TRUE(env.TempFiles().empty());
    if (c.check) c.check(env, *r);
  }
}

TEST_F(ObjectStoreTest, ReuseRefreshesTheFileTime) {
  StoreEnv env;
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  const std::string path = env.store().path(IdOf(kAbcID));
  const platform::FileTime first = ModTime(path);
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  // Coarse file system time stamps may leave the refreshed time equal to the old one; the store then moves it on.
  EXPECT_GT(ModTime(path), first);

  // A time ahead of the clock cannot be reached by "now": the reuse steps exactly 2 seconds past it.
  const auto future = platform::FileTime(std::chrono::floor<std::chrono::seconds>(first.time_since_epoch()) +
                                         std::chrono::hours(1));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(future.time_since_epoch()).count();
  const struct timespec t[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  EXPECT_EQ(ModTime(path), future + std::chrono::seconds(2));
}

TEST_F(ObjectStoreTest, HeldSweepLockBlocksReuseOnly) {
  SetObjectSweepLockWaitForTesting(std::chrono::milliseconds(100));
  StoreEnv env;
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  std::filesystem::create_directories(std::filesystem::path(env.store().sweepLock).parent_path());
  auto held = filelock::Acquire(Context::Background(), env.store().sweepLock);
  ASSERT_TRUE(held) << held.error().Message();

  auto reuse = env.store().Put(Context::Background(), "blob", "abc");
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().Message(), "Doveza cleanup is in progress; try again when it finishes");
  EXPECT_TRUE(Is(reuse.error(), ErrObjectCleanupInProgress()));

  auto fresh = env.store().PutTracked(Context::Background(), "blob", "new while the sweep runs");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->second);

  // The caller's own cancellation is not the sweep's fault.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = acquireSweepLock(ctx, env.store().sweepLock, true);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCancelled(cancelled.error())) << cancelled.error().Message();

  // A put waiting for the sweep lock (the 120 seconds, not a test's shortened wait) ends with its caller's
  // cancellation, by the caller's error, and leaves the stored copy as it was.
  SetObjectSweepLockWaitForTesting(std::chrono::milliseconds(0));
  const std::string path = env.store().path(IdOf(kAbcID));
  const auto before = ModTime(path);
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [waiting, stop] = byDeadline ? WithTimeout(Context::Background(), 50ms) : WithCancel(Context::Background());
    std::thread canceller([&stop = stop, byDeadline] {
      std::this_thread::sleep_for(50ms);
      if (!byDeadline) stop();
    });
    auto blocked = env.store().PutTracked(waiting, "blob", "abc");
    canceller.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(byDeadline ? IsDeadlineExceeded(blocked.error()) : IsCancelled(blocked.error()))
        << blocked.error().Message();
    EXPECT_FALSE(Is(blocked.error(), ErrObjectCleanupInProgress()));
  }
  EXPECT_EQ(ModTime(path), before);
  // An already ended context stops a put before it touches anything, a new object included.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  auto none = env.store().PutTracked(ended, "blob", "never written");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCancelled(none.error()));
  EXPECT_FALSE(std::filesystem::exists(env.store().path(IdOf(objectDigest("blob", "never written")))));

  ASSERT_TRUE((*held)());
  EXPECT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
}

// The put logic with fault-injecting write operations.
enum class fault { none, corruptReads, shortReads, longReads, failingSync };

class faultyFile final : public objectWriteFile {
 public:
  faultyFile(std::unique_ptr<objectWriteFile> inner, fault f) : inner_(std::move(inner)), fault_(f) {}
  Status Write(std::string_view data) override {
    written_ += static_cast<int64_t>(data.size());
    return inner_->Write(data);
  }
  Result<size_t> ReadAt(std::span<char> out, int64_t offset) override {
    if (fault_ == fault::shortReads && offset + static_cast<int64_t>(out.size()) >= written_) {
      out = out.first(static_cast<size_t>(std::max<int64_t>(0, written_ - 1 - offset)));
    }
    auto n = inner_->ReadAt(out, offset);
    if (!n) return n;
    if (fault_ == fault::corruptReads && *n > 0) out[*n / 2] ^= 1;
    if (fault_ == fault::longReads && *n == 0 && offset == written_ && !out.empty()) return size_t{1};
    return n;
  }
  Status Sync() override {
    if (fault_ == fault::failingSync) return Fail(Error("sync refused"));
    return inner_->Sync();
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<objectWriteFile> inner_;
  fault fault_;
  int64_t written_ = 0;
};

objectWriteIO FaultyIO(const ObjectStore& s, fault f) {
  objectWriteIO io = objectStoreSteps::writeIO(s, storagefile::syncDirectory);
  auto plainOpen = io.openFile;
  io.openFile = [plainOpen, f](std::string_view p, int flags, uint32_t m) -> Result<std::unique_ptr<objectWriteFile>> {
    auto file = plainOpen(p, flags, m);
    if (!file) return file;
    return std::make_unique<faultyFile>(std::move(*file), f);
  };
  return io;
}

TEST_F(ObjectStoreTest, WriteFaults) {
  StoreEnv env;
  const ObjectStore& s = env.store();

  // A file that does not read back exactly as written, or that cannot be flushed, is never published. Large
  // objects take the path where flush and read-back run side by side.
  struct Case {
    std::string name;
    fault f;
    size_t size;
    std::string want;  // after "failed to verify object <id> before publication: ", or the whole message
  };
  const Case cases[] = {
      {"corrupt small", fault::corruptReads, 100, "object content differs"},
      {"corrupt large", fault::corruptReads, 5 << 20, "object content differs"},
      {"missing byte", fault::shortReads, 100, "object content differs"},
      {"extra byte", fault::longReads, 5 << 20, "object content differs"},
      {"sync fails small", fault::failingSync, 100, "sync refused"},
      {"sync fails large", fault::failingSync, 5 << 20, "sync refused"},
  };
  uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Content(++seed, c.size);
    const std::string id = objectDigest("blob", payload);
    auto bad = s.putObject(Context::Background(), "blob", payload, CompressionNone, FaultyIO(s, c.f));
    ASSERT_FALSE(bad);
    if (c.f == fault::failingSync) {
      EXPECT_EQ(bad.error().Message(), c.want);
    } else {
      EXPECT_EQ(bad.error().Message(), "failed to verify object " + id + " before publication: " + c.want);
      EXPECT_TRUE(Is(bad.error(), ErrObjectContentDiffers()));
    }
    EXPECT_FALSE(std::filesystem::exists(s.path(IdOf(id))));
    EXPECT_TRUE(env.TempFiles().empty());
    // The same put through sound files succeeds.
    auto good = s.putObject(Context::Background(), "blob", payload, CompressionNone, FaultyIO(s, fault::none));
    ASSERT_TRUE(good) << good.error().Message();
    EXPECT_TRUE(good->Created);
  }

  // A collision whose winner vanished before it could be checked: the put writes once more, and publishes.
  objectWriteIO lost = objectStoreSteps::writeIO(s, storagefile::syncDirectory);
  int publishes = 0;
  lost.publish = [&publishes](std::string_view src, std::string_view dst) -> Status {
    if (++publishes == 1) return Fail(ErrnoError(EEXIST));
    return storagefile::publishNoReplace(src, dst);
  };
  auto again = s.putObject(Context::Background(), "blob", "payload", CompressionNone, lost);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Created);
  EXPECT_EQ(publishes, 2);
  EXPECT_TRUE(env.TempFiles().empty());

  // Another writer publishes the object between this put's checks and its rename: the put settles on the winner.
  objectWriteIO raced = objectStoreSteps::writeIO(s, storagefile::syncDirectory);
  raced.publish = [&s](std::string_view src, std::string_view dst) -> Status {
    auto winner = s.PutTracked(Context::Background(), "blob", "contested");
    if (!winner || !winner->second) return Fail(Error("the other writer did not win"));
    return storagefile::publishNoReplace(src, dst);
  };
  auto settled = s.putObject(Context::Background(), "blob", "contested", CompressionNone, raced);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_FALSE(settled->Created);
  EXPECT_EQ(settled->ModTime, platform::FileTime{});
  EXPECT_TRUE(env.TempFiles().empty());

  // A publication that keeps failing is not retried a third time.
  objectWriteIO never = objectStoreSteps::writeIO(s, storagefile::syncDirectory);
  publishes = 0;
  never.publish = [&publishes](std::string_view, std::string_view) -> Status {
    ++publishes;
    return Fail(ErrnoError(EACCES));
  };
  auto refused = s.putObject(Context::Background(), "blob", "other payload", CompressionNone, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(publishes, 2);
  EXPECT_NE(refused.error().Message().find("permission denied"), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(env.TempFiles().empty());

  // A failed flush after publication reports the published object to the caller.
  objectWriteIO flushFails = objectStoreSteps::writeIO(s, storagefile::syncDirectory);
  flushFails.syncDirectory = [&](std::string_view dir) -> Status {
    if (dir != s.root) return Fail(Error("flush refused"));
    return Ok();
  };
  auto published = s.putObject(Context::Background(), "blob", "third", CompressionNone, flushFails);
  ASSERT_FALSE(published);
  auto result = PublishedPut(published.error());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Created);
  EXPECT_EQ(result->ModTime, ModTime(s.path(IdOf(result->Hash))));
}

// ---------------------------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------------------------

TEST_F(ObjectStoreTest, ReadEdgeCases) {
  SetObjectRescanObserver(CountRescan);
  StoreEnv env;
  const ObjectStore& s = env.store();
  ASSERT_TRUE(s.Put(Context::Background(), "blob", "abc"));
  auto compressed = s.PutWithCompression(Context::Background(), "changes", std::string(4096, 'z'), CompressionAuto);
  ASSERT_TRUE(compressed);
  const std::string dirID = objectDigest("blob", "a directory");
  std::filesystem::create_directories(s.path(IdOf(dirID)));
  const std::string absent = objectDigest("blob", "never stored");

  struct ReadCase {
    std::string name;
    std::string id;
    std::string wantErr;  // exact message; empty for success
    std::string wantPayload;
  };
  const ReadCase cases[] = {
      {"stored", std::string(kAbcID), "", "abc"},
      {"compressed", compressed->Hex(), "", std::string(4096, 'z')},
      {"63 characters", std::string(kAbcID.substr(1)), "invalid object hash", ""},
      {"not hexadecimal", "g" + std::string(kAbcID.substr(1)), "invalid object hash", ""},
      {"upper case", Upper(kAbcID), "object hash mismatch: " + Upper(kAbcID), ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetText(s, c.id);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->payload, c.wantPayload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }

  rescans = 0;
  auto missing = s.Get(Context::Background(), IdOf(absent));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
  EXPECT_GE(rescans.load(), 1);
  EXPECT_LE(rescans.load(), 3);

  auto has = s.Has(Context::Background(), IdOf(std::string(kAbcID)));
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto size = s.storedSize(Context::Background(), IdOf(*compressed));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->size, static_cast<int64_t>(std::filesystem::file_size(s.path(IdOf(*compressed)))));
  auto hasAbsent = s.Has(Context::Background(), IdOf(absent));
  ASSERT_TRUE(hasAbsent) << hasAbsent.error().Message();
  EXPECT_FALSE(*hasAbsent);
  auto hasDir = s.Has(Context::Background(), IdOf(dirID));
  ASSERT_FALSE(hasDir);
  EXPECT_EQ(hasDir.error().Message(), "object " + dirID + " is not a regular file");
  EXPECT_EQ(ParseObjectIdToRead("xyz").error().Message(), "invalid object hash");
  // An ended context stops every read before it looks anywhere, a stored object included.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_TRUE(IsCancelled(s.Get(ended, IdOf(kAbcID)).error()));
  EXPECT_TRUE(IsCancelled(s.read(ended, IdOf(kAbcID)).error()));
  EXPECT_TRUE(IsCancelled(s.Has(ended, IdOf(kAbcID)).error()));

  // Loose files are read within the bound of a stored envelope, and never through a link.
  const std::string big = objectDigest("blob", "too big");
  WriteRaw(s.path(IdOf(big)), "");
  ASSERT_EQ(::truncate(s.path(IdOf(big)).c_str(), MaximumPortableObjectEnvelopeBytes + 1), 0);
  EXPECT_EQ(s.Get(Context::Background(), IdOf(big)).error().Message(), "file exceeds allowed size limit");
  const std::string linked = objectDigest("blob", "linked");
  std::filesystem::create_directories(s.fanoutDir(IdOf(linked)));
  std::filesystem::create_symlink(s.path(IdOf(std::string(kAbcID))), s.path(IdOf(linked)));
  auto viaLink = s.Get(Context::Background(), IdOf(linked));
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "file must not be a symbolic link: " + s.path(IdOf(linked)));

  // A loose file that does not decode is reported, not taken for absent.
  WriteRaw(s.path(IdOf(absent)), "garbage");
  auto damaged = s.Get(Context::Background(), IdOf(absent));
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(IsNotFound(damaged.error()));
}

TEST_F(ObjectStoreTest, ReadsFromPacksAndReportsBrokenPacks) {
  StoreEnv env;
  const ObjectStore& s = env.store();
  auto packed = pack_testing::BuildPack({pack_testing::ObjectFrame("tree", "packed tree"),
                                         pack_testing::ObjectFrame("blob", "packed blob", true)});
  pack_testing::WritePack(env.root(), packed);
  for (const auto& f : packed.frames) {
    auto got = s.read(Context::Background(), IdOf(f.id));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->stored, f.stored);
    auto size = s.storedSize(Context::Background(), IdOf(f.id));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->size, static_cast<int64_t>(f.stored.size()));
  }

  // A pack that cannot be loaded turns an absent object's not-found into a report of the broken pack.
  auto broken = pack_testing::BuildPack({pack_testing::ObjectFrame("blob", "in a broken pack")});
  broken.index[20] ^= 1;
  pack_testing::WritePack(env.root(), broken);
  const std::string absent = objectDigest("blob", "in a broken pack");
  auto got = s.Get(Context::Background(), IdOf(absent));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("object " + absent + " is not stored loose or in a readable pack: ", 0), 0u)
      << got.error().Message();
}

TEST_F(ObjectStoreTest, RepairEvictsTheVerifiedObjectFromEveryCache) {
  // Registrations last for the process, so the recorders only record while this test runs.
  static std::atomic<bool> recording{false};
  static std::vector<std::string> evicted;
  evicted.clear();
  AddVerifiedObjectEvictor([](std::string_view root, const ObjectId& id) {
    if (recording) evicted.push_back("first|" + std::string(root) + "|" + id.Hex());
  });
  AddVerifiedObjectEvictor([](std::string_view root, const ObjectId& id) {
    if (recording) evicted.push_back("second|" + std::string(root) + "|" + id.Hex());
  });
  recording = true;
  StoreEnv env;
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  EXPECT_TRUE(evicted.empty());
  ::truncate(env.store().path(IdOf(kAbcID)).c_str(), 3);
  ASSERT_TRUE(env.store().Put(Context::Background(), "blob", "abc"));
  recording = false;
  const std::string tail = env.root() + "|" + std::string(kAbcID);
  EXPECT_EQ(evicted, (std::vector<std::string>{"first|" + tail, "second|" + tail}));
}

// ---------------------------------------------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------------------------------------------

TEST_F(ObjectStoreTest, ConcurrentPutsByThreadsCreateOnce) {
  StoreEnv env;
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string payload = Content(static_cast<uint64_t>(round), 256 * 1024);
    std::barrier start(kThreads);
    std::atomic<int> created{0};
    std::atomic<int> failed{0};
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = env.store().PutTracked(Context::Background(), "blob", payload);
        if (!r) {
          failed.fetch_add(1);
          return;
        }
        ids[static_cast<size_t>(t)] = r->first.Hex();
        if (r->second) created.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    ASSERT_EQ(created.load(), 1) << "round " << round;
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  }
  EXPECT_TRUE(env.TempFiles().empty());
}

TEST_F(ObjectStoreTest, ConcurrentPutsByProcessesCreateOnce) {
  StoreEnv env;
  constexpr int kChildren = 6;
  for (int round = 0; round < 5; ++round) {
    const std::string payload = Content(1000 + static_cast<uint64_t>(round), 512 * 1024);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char b;
        (void)::read(gate[0], &b, 1);  // returns when the parent closes the gate
        auto r = env.store().PutTracked(Context::Background(), "blob", payload);
        ::_exit(!r ? 1 : (r->second ? 10 : 11));
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int created = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 10 || code == 11) << "child exit " << code;
      if (code == 10) ++created;
    }
    EXPECT_EQ(created, 1) << "round " << round;
  }
  EXPECT_TRUE(env.TempFiles().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Canonical JSON through the store
// ---------------------------------------------------------------------------------------------------------------

struct Record {
  std::string b;
  double a = 0;
};
void ToJSON(json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Field("b", r.b);
  w.Field("a", r.a);
  w.EndObject();
}

TEST_F(ObjectStoreTest, PutJSONStoresCanonicalBytes) {
  StoreEnv env;
  auto r = env.store().PutJSONTrackedResult(Context::Background(), "commit", Record{"x<y", 1.5});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Created);
  auto got = env.store().Get(Context::Background(), IdOf(r->Hash));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"a":1.5,"b":"x\u003cy"})");
  auto again = env.store().PutJSON(Context::Background(), "commit", Record{"x<y", 1.5});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r->Hash);
}

}  // namespace store_test
}  // namespace quillomar::objects
