#include "core/VersionControlLib/staging/staging.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/staging/staging_testing.h"

namespace quillomar::staging {
namespace staging_test {

using namespace staging_testing;

template <class T>
std::string Msg(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

std::string BlobID(std::string_view payload) { return *objects::ObjectDigest("blob", payload); }

TEST(StagingNameTest, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"artifacts", true},
      {" leading space", true},
      {"trailing tab\t", true},
      {"...", true},
      {std::string(128, 'n'), true},
      {" " + std::string(128, 'n') + " ", true},  // the length is that of the trimmed name
      {"caf\xC3\xA9", true},
      {"", false},
      {"   ", false},
      {".", false},
      {" .. ", false},
      {std::string(129, 'n'), false},
      {"a/b", false},
      {"a\\b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xC2\x80z", false},  // U+0080
      {"a\xC2\x9Fz", false},  // U+009F
  };
  for (const Case& c : cases) EXPECT_EQ(validStagingName(c.name), c.ok) << "[" << c.name << "]";
}

TEST(StagingBlobHashTest, EmptyRule) {
  EXPECT_EQ(*stagingBlobHash("", 10, true), BlobID(""));
  EXPECT_EQ(Msg(stagingBlobHash("", 10, false)), "definition attachment exceeds the allowed size");
  EXPECT_EQ(Msg(stagingBlobHash("", 0, true)), "definition attachment exceeds the allowed size");
  EXPECT_EQ(Msg(stagingBlobHash("abc", 2, true)), "definition attachment exceeds the allowed size");
  EXPECT_EQ(*stagingBlobHash("abc", 3, false), BlobID("abc"));
}

TEST(OpenLocalObjectStagingTest, CreatesAPrivateRoot) {
  StagingEnv env;
  auto s = OpenLocalObjectStaging(env.folder(), env.home(), "working-items");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->root, env.localRoot() + "/staging/working-items");
  EXPECT_TRUE(std::filesystem::is_directory(s->root));
  EXPECT_EQ(PermOf(s->root), 0700u);
  EXPECT_EQ(PermOf(env.localRoot() + "/staging"), 0700u);
  // Opening again finds the same root.
  EXPECT_TRUE(OpenLocalObjectStaging(env.folder(), env.home(), "working-items"));
}

TEST(OpenLocalObjectStagingTest, Refusals) {
  StagingEnv env;
  for (const std::string& ns : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "x\x01"}) {
    EXPECT_EQ(Msg(OpenLocalObjectStaging(env.folder(), env.home(), ns)), "invalid local staging namespace") << ns;
  }
  // The layout's own failure is returned.
  auto missing = OpenLocalObjectStaging(env.Path("nowhere"), env.home(), "texts");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();

  // A file or a link in place of the staging root.
  WriteFile(env.localRoot() + "/staging/file-ns", "x");
  std::filesystem::create_directories(env.Path("elsewhere"));
  std::filesystem::create_symlink(env.Path("elsewhere"), env.localRoot() + "/staging/link-ns");
  for (const std::string ns : {"file-ns", "link-ns"}) {
    EXPECT_EQ(Msg(OpenLocalObjectStaging(env.folder(), env.home(), ns)),
              "local staging path is not a private real directory")
        << ns;
  }
}

TEST(PutBlobTest, StoresOnceUnderItsIdentity) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  const std::string payload = "artifact bytes";
  auto id = s.PutBlob("s1", "artifacts", payload, 1024);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, BlobID(payload));
  const std::string kindDir = s.root + "/s1/artifacts";
  EXPECT_EQ(PermOf(s.root + "/s1"), 0700u);
  EXPECT_EQ(PermOf(kindDir), 0700u);
  EXPECT_EQ(PermOf(kindDir + "/" + *id), 0600u);

  // The same payload again: the same id, one file, and the kind directory's times refreshed.
  SetTimes(kindDir, 1000000000);
  auto again = s.PutBlob("s1", "artifacts", payload, 1024);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Names(kindDir), std::vector<std::string>{*id});
  EXPECT_GT(MTimeOf(kindDir), 1000000000);

  auto read = s.ReadBlob("s1", "artifacts", *id, 1024);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, payload);

  // Other content stored under that id is refused and kept.
  WriteFile(kindDir + "/" + *id, "not the artifact");
  EXPECT_EQ(Msg(s.PutBlob("s1", "artifacts", payload, 1024)), "staged object failed integrity validation");
  EXPECT_EQ(Msg(s.ReadBlob("s1", "artifacts", *id, 1024)), "staged object hash mismatch");
  EXPECT_EQ(std::filesystem::file_size(kindDir + "/" + *id), 16u);
}

TEST(PutBlobTest, EmptyAndLimits) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  EXPECT_EQ(Msg(s.PutBlob("s", "k", "", 10)), "definition attachment exceeds the allowed size");
  EXPECT_EQ(Msg(s.PutBlobOrdered("s", "k", "", 10)), "definition attachment exceeds the allowed size");
  EXPECT_EQ(Msg(s.PutBlob("s", "k", "12345678901", 10)), "definition attachment exceeds the allowed size");
  EXPECT_FALSE(std::filesystem::exists(s.root + "/s")) << "a refused put creates nothing";

  auto empty = s.PutFileBlob("s", "k", "", 10);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, BlobID(""));
  auto read = s.ReadFileBlob("s", "k", *empty, 10);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "");
  EXPECT_EQ(Msg(s.ReadBlob("s", "k", *empty, 10)), "staged object is unavailable or invalid");

  // Exactly at the limit, then grown beyond it on disk.
  auto full = s.PutBlob("s", "k", "1234567890", 10);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_TRUE(s.ReadBlob("s", "k", *full, 10));
  EXPECT_EQ(Msg(s.ReadBlob("s", "k", *full, 9)), "staged object is unavailable or invalid");
  WriteFile(s.root + "/s/k/" + *full, "12345678901");
  EXPECT_EQ(Msg(s.ReadBlob("s", "k", *full, 10)), "staged object is unavailable or invalid");
  // A put meets the grown file and leaves it alone.
  EXPECT_EQ(Msg(s.PutBlob("s", "k", "1234567890", 10)), "staged object is unavailable or invalid");
}

TEST(PutBlobTest, SpecialEntryUnderTheIdIsNotReplaced) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  const std::string payload = "x";
  const std::string id = BlobID(payload);
  std::filesystem::create_directories(s.root + "/s/k/" + id);
  EXPECT_EQ(Msg(s.PutBlob("s", "k", payload, 10)), "staged object is unavailable or invalid");
  EXPECT_TRUE(std::filesystem::is_directory(s.root + "/s/k/" + id));
}

TEST(PutBlobTest, SessionNameKeepsItsSpaces) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  auto id = s.PutBlob(" session", "k", "x", 10);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(s.root + "/ session/k/" + *id));
  EXPECT_FALSE(std::filesystem::exists(s.root + "/session"));
  EXPECT_TRUE(s.ReadBlob(" session", "k", *id, 10));
  EXPECT_FALSE(s.ReadBlob("session", "k", *id, 10));
}

TEST(PutBlobTest, DirectoryFlushes) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  {
    FullFlushRecorder flushes;
    ASSERT_TRUE(s.PutBlob("s", "full", "a", 10));
    EXPECT_TRUE(flushes.Flushed(s.root + "/s/full"));
  }
  {
    FullFlushRecorder flushes;
    ASSERT_TRUE(s.PutBlobOrdered("s", "ordered", "a", 10));
    EXPECT_FALSE(flushes.Flushed(s.root + "/s/ordered"));
  }
  // A failing flush after publication is returned with the blob in place.
  auto id = s.putBlob("s", "failing", "b", 10, false, [](std::string_view) -> Status { return Failf("flush failed"); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "flush failed");
  EXPECT_EQ(Names(s.root + "/s/failing"), std::vector<std::string>{BlobID("b")});
}

TEST(PutBlobTest, FailedWriteLeavesNoTemporaryFile) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  ASSERT_TRUE(s.directory("s", "k", true));
  // A file size limit makes the write itself fail (EFBIG) on a real file system.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto id = s.PutBlob("s", "k", std::string(100, 'z'), 1000);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(FindErrno(id.error()), EFBIG) << id.error().Message();
  EXPECT_TRUE(Names(s.root + "/s/k").empty());
}

TEST(ReadBlobTest, Refusals) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  auto id = s.PutBlob("s", "k", "content", 100);
  ASSERT_TRUE(id) << id.error().Message();
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, *id);
  std::filesystem::create_directories(env.Path("elsewhere/k"));
  std::filesystem::create_symlink(env.Path("elsewhere"), s.root + "/linked");
  WriteFile(s.root + "/s/filekind", "x");
  const std::string linkID = BlobID("linked");
  WriteFile(env.Path("target"), "linked");
  std::filesystem::create_symlink(env.Path("target"), s.root + "/s/k/" + linkID);

  struct Case {
    std::string name;
    std::string session, kind, id;
    std::string want;  // a prefix of the message
  };
  const Case cases[] = {
      {"short id", "s", "k", id->substr(1), "invalid staged object hash"},
      {"upper-case id", "s", "k", upper, "staged object hash mismatch"},
      {"bad session", "a/b", "k", *id, "invalid local staging identity"},
      {"bad kind", "s", "..", *id, "invalid local staging identity"},
      {"missing session", "t", "k", *id, "local staging directory is unavailable: lstat "},
      {"linked session", "linked", "k", *id, "local staging directory is unavailable or invalid"},
      {"kind is a file", "s", "filekind", *id, "local staging directory is unavailable or invalid"},
      {"linked blob", "s", "k", linkID, "staged object is unavailable or invalid"},
      {"missing blob", "s", "k", BlobID("other"), "lstat "},
  };
  for (const Case& c : cases) {
    auto got = s.ReadBlob(c.session, c.kind, c.id, 100);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << got.error().Message();
  }
  EXPECT_TRUE(IsNotFound(s.ReadBlob("t", "k", *id, 100).error()));
  EXPECT_TRUE(IsNotFound(s.ReadBlob("s", "k", BlobID("other"), 100).error()));
  EXPECT_EQ(Msg(s.ReadBlob("s", "k", *id, 0)), "staged object is unavailable or invalid");
  // Reading creates nothing.
  EXPECT_FALSE(std::filesystem::exists(s.root + "/t"));
}

TEST(CopyFileBlobTest, StreamsVerifiedContent) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  std::string payload(200000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
  auto id = s.PutFileBlob("s", "artifacts", payload, 1 << 20);
  ASSERT_TRUE(id) << id.error().Message();
  std::string out;
  objects::StringWriter sink(out);
  auto st = s.CopyFileBlob("s", "artifacts", *id, &sink);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, payload);

  // The empty blob copies too.
  auto empty = s.PutFileBlob("s", "artifacts", "", 10);
  ASSERT_TRUE(empty);
  std::string none;
  objects::StringWriter emptySink(none);
  EXPECT_TRUE(s.CopyFileBlob("s", "artifacts", *empty, &emptySink));
  EXPECT_TRUE(none.empty());
}

TEST(CopyFileBlobTest, Refusals) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  auto id = s.PutFileBlob("s", "k", "payload", 100);
  ASSERT_TRUE(id) << id.error().Message();
  std::string out;
  objects::StringWriter sink(out);
  auto msg = [&](std::string_view session, std::string_view idText, objects::Writer* w) {
    auto st = s.CopyFileBlob(session, "k", idText, w);
    return st ? std::string() : st.error().Message();
  };
  EXPECT_EQ(msg("s", *id, nullptr), "staged object identity and output are required");
  EXPECT_EQ(msg("s", "xyz", &sink), "staged object identity and output are required");
  EXPECT_EQ(msg("..", *id, &sink), "invalid local staging identity");
  EXPECT_TRUE(IsNotFound(s.CopyFileBlob("s", "k", BlobID("missing"), &sink).error()));

  const std::string dirID = BlobID("dir");
  std::filesystem::create_directories(s.root + "/s/k/" + dirID);
  EXPECT_EQ(msg("s", dirID, &sink), "staged file is unavailable or invalid");
  const std::string linkID = BlobID("link");
  std::filesystem::create_symlink(s.root + "/s/k/" + *id, s.root + "/s/k/" + linkID);
  EXPECT_EQ(msg("s", linkID, &sink), "staged file is unavailable or invalid");

  // Content that does not hash to the name is reported after it was copied.
  const std::string wrongID = BlobID("expected");
  WriteFile(s.root + "/s/k/" + wrongID, "different");
  EXPECT_EQ(msg("s", wrongID, &sink), "staged file size or content differs from its identity");
  EXPECT_EQ(out, "different");
  out.clear();
  EXPECT_TRUE(s.CopyFileBlob("s", "k", *id, &sink));
  EXPECT_EQ(out, "payload");
}

TEST(CopyFileBlobTest, FileChangedAfterExamination) {
  StagingEnv env;
  LocalObjectStaging s = env.Open();
  auto id = s.PutFileBlob("s", "k", "payload", 100);
  ASSERT_TRUE(id) << id.error().Message();
  const std::string blob = s.root + "/s/k/" + *id;

  struct Case {
    std::string name;
    void (*change)(std::string_view path);
  };
  const Case cases[] = {
      {"swapped", [](std::string_view path) {
         const std::string copy = std::string(path) + ".copy";
         std::filesystem::copy_file(path, copy);
         std::filesystem::rename(copy, path);
       }},
      {"permissions", [](std::string_view path) { ::chmod(std::string(path).c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    std::string out;
    objects::StringWriter sink(out);
    LocalObjectStaging hooked = s;
    hooked.afterCopyExamined = c.change;
    auto st = hooked.CopyFileBlob("s", "k", *id, &sink);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "staged file identity or permissions changed") << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    // Unchanged from here on, the file copies.
    EXPECT_TRUE(s.CopyFileBlob("s", "k", *id, &sink)) << c.name;
  }
}

}  // namespace staging_test
}  // namespace quillomar::staging
