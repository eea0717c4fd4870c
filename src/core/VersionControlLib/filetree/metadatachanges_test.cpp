#include "core/VersionControlLib/filetree/metadatachanges.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/filetree/filetree_testing.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "testing/tempdir.h"

namespace quillomar::filetree {
namespace metadatachanges_test {

using filetree_testing::ID;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The rows every commit sees, as the repository database's view gives them (a table here).
constexpr std::string_view kRowsTable = R"sql(
CREATE TABLE commit_file_rows (
  commit_id TEXT NOT NULL,
  id TEXT NOT NULL,
  path TEXT NOT NULL,
  normalized_path TEXT NOT NULL,
  file_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  modified_at TEXT,
  content_hash TEXT,
  manifest_hash TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_binary INTEGER NOT NULL DEFAULT 0,
  entry_type TEXT NOT NULL,
  metadata_json TEXT
);
)sql";

struct Row {
  std::string commit;
  std::string path;
  std::string content;  // seed of the content hash; empty for a directory
  std::string metadata;
  bool directory = false;
  bool deleted = false;
};

class MetadataChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitepool::OpenDirect(
        Bg(), "file:" + sqlitepool::URIPath(dir_.Path("version-index.db")) + "?_journal_mode=WAL&_synchronous=FULL");
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db->SetMaxOpenConns(1);
    ASSERT_TRUE(db->ExecContext(Bg(), kRowsTable).has_value());
    repo_.db = *db;
    // Compares the two commits' rows as their trees would: by path, content, entry type and metadata.
    repo_.DiffFilesAt = [this](const Context& ctx, std::string_view from, std::string_view to,
                               const PortableFileDiffVisitor& visit) -> Status {
      ++diffs;
      if (failDiff) return Failf("commit %s is not a Doveza commit", to);
      auto a = Entries(ctx, from);
      auto b = Entries(ctx, to);
      std::map<std::string, std::pair<const PortableFileEntry*, const PortableFileEntry*>> pairs;
      for (const auto& [k, e] : a) pairs[k].first = &e;
      for (const auto& [k, e] : b) pairs[k].second = &e;
      for (const auto& [k, p] : pairs) {
        const auto* o = p.first;
        const auto* n = p.second;
        if (o && n && o->Path == n->Path && o->ContentHash == n->ContentHash && o->EntryType == n->EntryType &&
            sameFileMetadata(o->Metadata, n->Metadata)) {
          continue;
        }
        QUILLOMAR_TRY(visit(o, n));
      }
      return Ok();
    };
  }
  void TearDown() override { (void)repo_.db.Close(); }

  std::map<std::string, PortableFileEntry> Entries(const Context& ctx, std::string_view commit) {
    std::map<std::string, PortableFileEntry> out;
    auto rows = repo_.db.QueryContext(ctx,
                                      "SELECT path, normalized_path, entry_type, COALESCE(content_hash, ''), "
                                      "COALESCE(metadata_json, '') FROM commit_file_rows WHERE commit_id = ? AND "
                                      "is_deleted = 0",
                                      commit);
    EXPECT_TRUE(rows.has_value());
    while (rows->Next()) {
      PortableFileEntry e;
      std::string metadata;
      EXPECT_TRUE(rows->Scan(e.Path, e.NormalizedPath, e.EntryType, e.ContentHash, metadata).has_value());
      if (!metadata.empty()) {
        FileMetadata m;
        if (m.UnmarshalJSON(metadata)) e.Metadata = m;
      }
      out[e.NormalizedPath] = e;
    }
    return out;
  }

  void Insert(const Row& r) {
    std::string normalized = r.path;
    for (char& c : normalized) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto st = repo_.db.ExecContext(
        Bg(),
        "INSERT INTO commit_file_rows(commit_id, id, path, normalized_path, file_type, size_bytes, content_hash, "
        "manifest_hash, is_deleted, entry_type, metadata_json) VALUES(?, ?, ?, ?, 'Text', 3, ?, ?, ?, ?, ?)",
        r.commit, ID(r.commit + r.path), r.path, normalized, r.directory ? std::string() : ID(r.content),
        r.directory ? std::string() : ID("m" + r.content), r.deleted ? 1 : 0, r.directory ? "directory" : "file",
        r.metadata.empty() ? std::optional<std::string>() : std::optional<std::string>(r.metadata));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // path -> the schemas of its Previous list, for compact comparisons.
  static std::map<std::string, std::vector<std::string>> Summary(const std::vector<FileMetadataChange>& changes) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& c : changes) {
      auto& list = out[c.FileVersion.Path];
      for (const auto& p : c.Previous) list.push_back(p.Schema + ":" + p.Data);
    }
    return out;
  }

  quillomar::testing::TempDir dir_{"quillomar-filetree"};
  metadataHistory repo_;
  int diffs = 0;
  bool failDiff = false;
};

std::string Meta(std::string_view schema, std::string_view data) {
  return R"({"schema":")" + std::string(schema) + R"(","data":)" + std::string(data) + "}";
}

TEST_F(MetadataChangesTest, CommitWithoutParentListsEveryFileWithMetadata) {
  Insert({"c1", "b.md", "b", Meta("s", "1")});
  Insert({"c1", "a.md", "a", Meta("s", "2")});
  Insert({"c1", "plain.txt", "p", ""});
  Insert({"c1", "dir", "", Meta("s", "3"), true});
  Insert({"c1", "gone.md", "g", Meta("s", "4"), false, true});
  Insert({"c2", "other.md", "o", Meta("s", "5")});
  SetMetadataQueryCounting(true);
  auto got = FileMetadataChangesAtCommit(Bg(), repo_, "c1", "");
  SetMetadataQueryCounting(false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].FileVersion.Path, "a.md");
  EXPECT_EQ((*got)[1].FileVersion.Path, "b.md");
  EXPECT_TRUE((*got)[0].Previous.empty());
  ASSERT_TRUE((*got)[0].FileVersion.Metadata.has_value());
  EXPECT_EQ((*got)[0].FileVersion.Metadata->Data, "2");
  EXPECT_EQ((*got)[0].FileVersion.ContentHash, ID("a"));
  EXPECT_EQ((*got)[0].FileVersion.SizeBytes, 3);
  EXPECT_EQ(MetadataFullQueries(), 1);
  EXPECT_EQ(diffs, 0);

  for (const char* blank : {"", "  \t"}) {
    auto st = FileMetadataChangesAtCommit(Bg(), repo_, blank, "");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "commit id is required");
  }
}

TEST_F(MetadataChangesTest, ChangesAgainstTheParent) {
  // Parent: A carries metadata; kept.md keeps its metadata; edited.md and dropped.md have some; spaced.md too.
  Insert({"p", "A.md", "moved", Meta("doc", R"({"t":"A"})")});
  Insert({"p", "kept.md", "k", Meta("doc", "1")});
  Insert({"p", "edited.md", "e", Meta("doc", "1")});
  Insert({"p", "dropped.md", "d", Meta("doc", "1")});
  Insert({"p", "spaced.md", "sp", Meta("doc", R"({"a":1})")});
  Insert({"p", "copy-src.md", "moved", Meta("other", "7")});
  // Commit: A moved to B with its metadata; edited.md changed; dropped.md lost it; spaced.md only re-spaced.
  Insert({"c", "B.md", "moved", Meta("doc", R"({"t":"A"})")});
  Insert({"c", "kept.md", "k", Meta("doc", "1")});
  Insert({"c", "edited.md", "e2", Meta("doc", "2")});
  Insert({"c", "dropped.md", "d", ""});
  Insert({"c", "spaced.md", "sp", Meta("doc", R"({ "a": 1 })")});
  Insert({"c", "copy-src.md", "moved", Meta("other", "7")});

  // The trees hold metadata in canonical form, so re-spacing is no difference between them; the full query compares
  // the stored texts and lists it.
  std::map<std::string, std::vector<std::string>> want = {
      {"B.md", {R"(doc:{"t":"A"})", "other:7"}},
      {"edited.md", {"doc:1"}},
  };
  SetMetadataQueryCounting(true);
  auto viaDiff = FileMetadataChangesAtCommit(Bg(), repo_, "c", "p");
  ASSERT_TRUE(viaDiff.has_value()) << viaDiff.error().Message();
  EXPECT_EQ(Summary(*viaDiff), want);
  EXPECT_EQ(MetadataFullQueries(), 0) << "a successful comparison names the paths to look at";
  EXPECT_EQ(diffs, 1);

  // When the comparison fails, the full query gives the same changes, and the re-spaced metadata.
  want["spaced.md"] = {R"(doc:{"a":1})"};
  failDiff = true;
  auto viaQuery = FileMetadataChangesAtCommit(Bg(), repo_, "c", "p");
  SetMetadataQueryCounting(false);
  ASSERT_TRUE(viaQuery.has_value()) << viaQuery.error().Message();
  EXPECT_EQ(Summary(*viaQuery), want);
  EXPECT_EQ(MetadataFullQueries(), 1);
  ASSERT_EQ(viaQuery->size(), 3u);
  EXPECT_EQ((*viaQuery)[0].FileVersion.Path, "B.md") << "ordered by normalized path";
}

TEST_F(MetadataChangesTest, StoredMetadataIsDecodedStrictly) {
  Insert({"c", "a.md", "a", R"({"schema":" bad","data":1})"});
  auto got = FileMetadataChangesAtCommit(Bg(), repo_, "c", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "invalid file metadata schema");

  Insert({"d", "a.md", "a", R"({"schema":"s","data":1,"x":2})"});
  got = FileMetadataChangesAtCommit(Bg(), repo_, "d", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(decode file metadata: unknown field "x")");
}

TEST_F(MetadataChangesTest, ScanReadsMissingTextAsEmpty) {
  ASSERT_TRUE(repo_.db
                  .ExecContext(Bg(),
                               "INSERT INTO commit_file_rows(commit_id, id, path, normalized_path, file_type, "
                               "size_bytes, is_binary, entry_type) VALUES('c', 'i', 'D', 'd', 'Doveza', 0, 1, "
                               "'directory')")
                  .has_value());
  auto rows = repo_.db.QueryContext(Bg(),
                                    "SELECT id, path, normalized_path, file_type, size_bytes, modified_at, "
                                    "content_hash, manifest_hash, is_binary, entry_type, metadata_json, NULL FROM "
                                    "commit_file_rows");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  std::string extra = "unset";
  auto v = scanFileVersion(*rows, &extra);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Path, "D");
  EXPECT_TRUE(v->IsDirectory);
  EXPECT_TRUE(v->IsBinary);
  EXPECT_EQ(v->ContentHash, "");
  EXPECT_EQ(v->ModifiedAt, "");
  EXPECT_FALSE(v->Metadata.has_value());
  EXPECT_EQ(extra, "");
}

}  // namespace metadatachanges_test
}  // namespace quillomar::filetree
