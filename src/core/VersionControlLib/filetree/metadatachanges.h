// The files whose metadata a commit set or changed, each with the earlier metadata it may have been carried over
// from (at the same path, or from a moved or copied file with the same content), so that callers can tell metadata a
// commit produced from metadata it merely kept.
//
// The repository handle of a Doveza owns this operation. metadataHistory is the part of that handle it uses: the
// repository database (with the view commit_file_rows) and the comparison of two commits' file trees. The full
// handle provides both when it is written; tests give a database with a commit_file_rows table and a comparison of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/metadata.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::filetree {

struct FileMetadataChange {
  filetree::FileVersion FileVersion;   // the file in the commit, its metadata decoded
  std::vector<FileMetadata> Previous;  // the parent's metadata at the same path first, then moved-from metadata
};

// The part of the repository handle that metadata change listing uses.
struct metadataHistory {
  // version-index.db: one connection, used by one task at a time.
  sqlitepool::DB db;
  // DiffFilesAt of the repository: visits every pair of differing entries of the two commits' trees; fails with
  // "commit %s is not a Doveza commit" or a read failure; the visitor's failure ends it.
  std::function<Status(const Context& ctx, std::string_view fromCommit, std::string_view toCommit,
                       const PortableFileDiffVisitor& visit)>
      DiffFilesAt;
};

// A file version from a row of the columns id, path, normalized_path, file_type, size_bytes, modified_at,
// content_hash, manifest_hash, is_binary, entry_type, metadata_json (in this order); `extra`, when given, receives
// one more column. A non-empty metadata_json is decoded as FileMetadata and its failure returned.
Result<FileVersion> scanFileVersion(sqlitepool::Rows& rows, std::string* extra = nullptr);

// The metadata changes of a commit against its parent (empty: none). "commit id is required" for a blank commit id.
// With a parent whose tree comparison succeeds, only the paths the comparison names are looked at; when it fails
// (for any reason) or without a parent, one query over all of the commit's rows is used. Texts are compared as
// stored. Moved metadata is appended from the parent's files with the same content hash, ordered by path. Database
// and decoding failures are returned.
Result<std::vector<FileMetadataChange>> FileMetadataChangesAtCommit(const Context& ctx, const metadataHistory& repo,
                                                                    std::string_view commitID,
                                                                    std::string_view parentCommitID);

// Test hook: full queries run by FileMetadataChangesAtCommit, counted only while counting is on.
void SetMetadataQueryCounting(bool on);
int64_t MetadataFullQueries();

}  // namespace quillomar::filetree
