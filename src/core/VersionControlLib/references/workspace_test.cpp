#include "core/VersionControlLib/references/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace workspace_test {

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// A Doveza on disk with a manifest of the given mode.
layout::StorageLayout MakeDoveza(const testing::TempDir& dir, const std::string& mode) {
  layout::StorageLayout l = layout::TestStorageLayout(dir);
  layout::FolderManifest m;
  m.FormatVersion = 1;
  m.FolderID = "11111111-2222-4333-8444-555555555555";
  m.Mode = mode;
  auto written = layout::writeFolderManifest(l.SharedRoot, m);
  EXPECT_TRUE(written) << written.error().Message();
  return l;
}

TEST(OpenSyncWorkspace, OpensControlledFoldersOnly) {
  testing::TempDir dir;
  const layout::StorageLayout l = MakeDoveza(dir, "controlled");
  auto ws = OpenSyncWorkspace(l.FolderRoot, dir.Path("home"));
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(ws->FolderID(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(ws->LocalHome(), dir.Path("home"));
  EXPECT_EQ(ws->Layout().RefsRoot, std::filesystem::canonical(l.RefsRoot).string());
  auto refs = ws->ListRefs();
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_TRUE(refs->empty());

  // A blank local home falls back to the default one, which is not this test's; a home is only remembered.
  auto mutation = OpenMutationWorkspace(l.FolderRoot, dir.Path("home2"));
  ASSERT_TRUE(mutation);
  EXPECT_EQ(mutation->LocalHome(), dir.Path("home2"));
  EXPECT_FALSE(OpenSyncWorkspace(dir.Path("missing"), dir.Path("home")));
}

TEST(SyncWorkspace, RepositoryIsLentOrOpenedAndReleased) {
  testing::TempDir dir;
  const layout::StorageLayout l = MakeDoveza(dir, "controlled");
  auto ws = OpenSyncWorkspace(l.FolderRoot, dir.Path("home"));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto opened = ws->repository(bg());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->repo.config.Mode, "controlled");
  // A workspace built from the repository shares its store and local home.
  const SyncWorkspace built = MutationWorkspace(opened->repo);
  EXPECT_EQ(built.LocalHome(), ws->LocalHome());
  EXPECT_EQ(built.Layout().ObjectsRoot, ws->Layout().ObjectsRoot);

  SyncWorkspace lending = *ws;
  repository::Repository lent = opened->repo;
  lent.config.Mode = "adapted";
  lending.LendRepository(lent);
  auto refused = lending.repository(bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "repository mode \"adapted\" is not controlled");
  lent.config.Mode = "controlled";
  lending.LendRepository(lent);
  auto borrowed = lending.repository(bg());
  ASSERT_TRUE(borrowed);
  ASSERT_TRUE(borrowed->release());  // does nothing: the lender still uses it
  EXPECT_TRUE(opened->repo.db.ExecContext(bg(), "SELECT 1"));
  EXPECT_TRUE(opened->release());
}

TEST(SyncWorkspace, RepositoryDurabilityBarrierFlushesTheWorkspacesBatches) {
  testing::TempDir dir;
  const layout::StorageLayout l = MakeDoveza(dir, "controlled");
  auto ws = OpenSyncWorkspace(l.FolderRoot, dir.Path("home"));
  ASSERT_TRUE(ws) << ws.error().Message();
  auto opened = ws->repository(bg());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<std::string> flushed;
  repository::Repository repo = opened->repo;
  repo.durabilityBarrier = [&](std::string_view d) -> Status {
    flushed.emplace_back(d);
    return Ok();
  };
  const SyncWorkspace built = MutationWorkspace(repo);
  ASSERT_TRUE(built.durabilityBarrier);
  auto batch = built.BeginObjectEnvelopeBatch();
  auto id = batch.store.Put(bg(), "blob", "flushed through the barrier");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(batch.Flush());
  batch.Close();
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), built.Store().fanoutDir(*id)), flushed.end());
  EXPECT_TRUE(opened->release());
}

TEST(SyncWorkspace, EnvelopesRoundTripInTheirStoredForm) {
  testing::TempDir dir;
  const SyncWorkspace ws(layout::TestStorageLayout(dir));
  const Context bg = Context::Background();
  const std::string payload(8192, 'q');
  auto enc = objects::EncodeObjectEnvelopeWithCompression("blob", payload, objects::CompressionAuto);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->Compressed());
  const std::string envelope = enc->Bytes();
  auto id = objects::ParseObjectId(enc->ID());
  ASSERT_TRUE(id);
  EXPECT_FALSE(ws.HasObject(bg, *id));

  auto batch = ws.BeginObjectEnvelopeBatch();
  auto put = putObjectEnvelope(bg, batch.store, enc->ID(), envelope);
  ASSERT_TRUE(put) << put.error().Message();
  ASSERT_TRUE(batch.Flush());
  batch.Close();
  EXPECT_TRUE(ws.HasObject(bg, *id));
  auto read = ws.ReadObjectEnvelope(bg, *id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(objects::IsCompressedEnvelope(*read));
  auto again = ws.PutObjectEnvelope(bg, enc->ID(), *read);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  EXPECT_TRUE(ws.ObjectStored(bg, enc->ID()));
  auto absent = ws.ObjectStored(bg, std::string(64, 'a'));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsNotFound(absent.error()));
  EXPECT_EQ(absent.error().Message(), "object " + std::string(64, 'a') + ": file does not exist");
  auto invalid = ws.ObjectStored(bg, "xyz");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid object id");

  // A damaged loose file is not an object that can be read.
  const std::string loose = ws.Store().fanoutDir(*id) + "/" + enc->ID();
  std::filesystem::permissions(loose, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  dir.WriteText(std::filesystem::relative(loose, dir.Path("")).string(), "damaged");
  EXPECT_FALSE(ws.HasObject(bg, *id));
}

}  // namespace workspace_test
}  // namespace quillomar::references
