#include "core/VersionControlLib/references/downloaded.h"

#include <gtest/gtest.h>

#include <string>

#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/layout/layout_testing.h"
#include "core/VersionControlLib/objects/compression.h"
#include "core/VersionControlLib/references/references.h"
#include "core/VersionControlLib/references/workspace.h"
#include "testing/tempdir.h"

namespace quillomar::references {
namespace downloaded_test {

std::string Envelope(std::string_view type, std::string_view payload, bool compressed = false) {
  auto enc = objects::EncodeObjectEnvelopeWithCompression(type, payload,
                                                         compressed ? objects::CompressionAuto : objects::CompressionNone);
  EXPECT_TRUE(enc) << enc.error().Message();
  if (compressed) {
    EXPECT_TRUE(enc->Compressed());
  }
  return enc ? enc->Bytes() : "";
}
std::string IdOf(std::string_view type, std::string_view payload) { return objects::objectDigest(type, payload); }

std::string ValidDirectoryTree() {
  filetree::directoryTreeEntry e;
  e.Name = "a.txt";
  e.Type = "file";
  e.ContentHash = std::string(64, 'c');
  e.ManifestHash = std::string(64, 'b');
  e.SizeBytes = 5;
  auto payload = filetree::encodeDirectoryTree({e}, true);
  EXPECT_TRUE(payload);
  return payload.value_or("");
}

TEST(ValidatePortableTreeObject, PicksTheDecoderByFormatVersionOnly) {
  const std::string bundle = R"({"files":[{"blobHash":")" + std::string(64, 'd') +
                             R"(","mediaType":"text/markdown","path":"a.md","sizeBytes":0}],"formatVersion":2})";
  EXPECT_TRUE(ValidatePortableTreeObject(ValidDirectoryTree()));
  EXPECT_TRUE(ValidatePortableTreeObject(bundle));
  struct Case {
    const char* name;
    std::string payload;
    std::string message;  // empty: any failure
  };
  const Case cases[] = {
      {"version as text", R"({"formatVersion":"3","entries":[]})", "invalid tree object"},
      {"not JSON", "nope", "invalid tree object"},
      // Without formatVersion it is read as a bundle tree, which refuses it.
      {"no version", R"({"entries":[]})", ""},
      {"directory tree not canonical", R"({"formatVersion":3, "entries":[]})", ""},
  };
  for (const Case& c : cases) {
    auto st = ValidatePortableTreeObject(c.payload);
    ASSERT_FALSE(st) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST(ValidateDownloadedObject, IdentityTypeChecksAndMessages) {
  const std::string blob = Envelope("blob", "hello");
  auto ok = validateDownloadedObject(IdOf("blob", "hello") + "\n", blob);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->type, "blob");
  EXPECT_EQ(ok->payload, "hello");
  EXPECT_EQ(ok->id, IdOf("blob", "hello"));

  const std::string badTree = R"({"formatVersion":"3"})";
  const std::string badChanges = "[]";
  struct Case {
    const char* name;
    std::string id;
    std::string envelope;
    std::string prefix;
  };
  const Case cases[] = {
      {"other identity", IdOf("blob", "other"), blob, "downloaded object hash mismatch"},
      {"upper-case identity", [] {
         std::string s = IdOf("blob", "hello");
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       blob, "downloaded object hash mismatch"},
      {"garbage", IdOf("blob", "hello"), "garbage", "it does not decode: "},
      {"truncated", IdOf("blob", "hello"), blob.substr(0, blob.size() - 1), "it does not decode: "},
      {"invalid tree", IdOf("tree", badTree), Envelope("tree", badTree), "its tree is invalid: invalid tree object"},
      {"invalid changes", IdOf("changes", badChanges), Envelope("changes", badChanges), "its changes are invalid: "},
  };
  for (const Case& c : cases) {
    auto got = validateDownloadedObject(c.id, c.envelope);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << c.name << ": " << got.error().Message();
  }
}

TEST(PutObjectEnvelope, KeepsTheFormItTravelledIn) {
  testing::TempDir dir;
  const objects::ObjectStore store = objects::NewFolderObjectStore(layout::TestStorageLayout(dir));
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    std::string payload;
    bool compressed;
  };
  const Case cases[] = {{"raw", std::string(4096, 'r'), false}, {"compressed", std::string(4096, 'z'), true}};
  for (const Case& c : cases) {
    const std::string id = IdOf("blob", c.payload);
    auto put = putObjectEnvelope(bg, store, id, Envelope("blob", c.payload, c.compressed));
    ASSERT_TRUE(put) << c.name << ": " << put.error().Message();
    EXPECT_TRUE(*put) << c.name;
    auto stored = store.read(bg, *objects::ParseObjectId(id));
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(objects::IsCompressedEnvelope(stored->stored), c.compressed) << c.name;
    // Held already: left as it is, whatever form arrives this time.
    auto again = putObjectEnvelope(bg, store, id, Envelope("blob", c.payload, !c.compressed));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << c.name;
  }
  // A refused envelope stores nothing.
  auto refused = putObjectEnvelope(bg, store, IdOf("blob", "x"), Envelope("blob", "y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "downloaded object hash mismatch");
  EXPECT_FALSE(store.read(bg, *objects::ParseObjectId(IdOf("blob", "y"))));
}

TEST(ObjectEnvelopeBatch, PutsThroughTheBatchUntilItsFlush) {
  testing::TempDir dir;
  const SyncWorkspace ws(layout::TestStorageLayout(dir));
  const Context bg = Context::Background();
  const std::string payload(8192, 'p');
  const std::string id = IdOf("blob", payload);
  auto parsed = objects::ParseObjectId(id);
  ASSERT_TRUE(parsed);

  auto batch = ws.BeginObjectEnvelopeBatch();
  auto refused = batch.Put(bg, IdOf("blob", "x"), Envelope("blob", "y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "downloaded object hash mismatch");
  EXPECT_EQ(batch.durability->pendingForTesting(), 0u);

  ASSERT_TRUE(batch.Put(bg, " " + id + "\n", Envelope("blob", payload, true)));
  // The object waits for the batch's commit point: its file and directories are flushed by Flush, not by Put.
  EXPECT_EQ(batch.durability->pendingForTesting(), 1u);
  EXPECT_FALSE(batch.durability->directoriesForTesting().empty());
  ASSERT_TRUE(batch.Put(bg, id, Envelope("blob", payload)));  // held already: nothing more to flush
  EXPECT_EQ(batch.durability->pendingForTesting(), 1u);
  ASSERT_TRUE(batch.Flush());
  EXPECT_EQ(batch.durability->pendingForTesting(), 0u);
  EXPECT_TRUE(batch.durability->directoriesForTesting().empty());
  batch.Close();

  auto stored = ws.ReadObjectEnvelope(bg, *parsed);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(objects::IsCompressedEnvelope(*stored));
}

}  // namespace downloaded_test
}  // namespace quillomar::references
