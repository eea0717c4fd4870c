// The local SQL projection of a Doveza's shared Files history. The commit objects in the object store and the ref
// files "HEAD" and "OBSERVED" in the "files" directory of the shared refs are the truth; the index database keeps,
// per projected commit, its commits and commit_graph rows, its file_versions and change_events rows and the manifest
// and chunk rows of its chunked files, plus one local refs row per Files ref naming the commit it pointed at when it
// was last projected.
//
// A commit is projected when its commits row exists and, where the commit_graph table exists, its graph row too.
// Importing a commit projects every ancestor that is not projected yet, parents before children, each commit in one
// transaction; a long unprojected history goes through an on-disk traversal journal so memory stays bounded. A local
// refs row is written only after the shared ref has been read again inside the writing transaction and still names
// the imported commit; a ref that moves meanwhile is retried (at most 8 attempts).
//
// Trees that came from other devices are read under an entry budget (filetree/reader.h): shared subtrees can make a
// few small objects stand for billions of paths, and without the budget such a history would exhaust memory at every
// open instead of failing with ErrFolderTooLarge. The budget covers the installation of one commit (every reader of
// its trees shares it), not a whole import: a long legitimate history read under one budget would run it out and
// leave the Doveza unopenable.
//
// Imports are idempotent: two tasks or processes importing the same history converge (a later commits insert is
// ignored and writes no file rows).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// The prefix of the temporary directory of one journaled import, and the journal's namespace.
inline constexpr std::string_view projectionQueryDirPrefix = "quillomar-projection-query-";
inline constexpr std::string_view projectionTraversalNamespace = "file-projection";
// Attempts of one ref sync while the shared ref keeps moving.
inline constexpr int fileRefSyncAttempts = 8;

using treeBudget = std::shared_ptr<filetree::PortableTreeBudget>;

// ---- Importing and reading ----

// Brings both Files refs up to date: lists the "files" ref directory (bounded: no links, at most 5000 entries; a
// missing directory means nothing to do), skips subdirectories and names beginning with ".", fails with "invalid
// Files ref %q" for any other name than HEAD and OBSERVED, then syncs each ref in listing order; the first error is
// returned.
Status syncFileProjectionFromShared(const Context& ctx, Repository& repo);

// Imports a commit with its unprojected ancestors and returns its id. `budget` may be null: a fresh budget for each
// commit installed.
Result<objects::ObjectId> importFileCommitObject(const Context& ctx, Repository& repo, const objects::ObjectId& id,
                                                 treeBudget budget = nullptr);
// The same for a commit named by the text of a ref or a caller's argument: "invalid file commit id %q" unless the
// text is 64 hexadecimal digits, and "object hash mismatch: %s" for upper-case digits, which name no stored commit.
Result<objects::ObjectId> importFileCommitObject(const Context& ctx, Repository& repo, std::string_view commitID,
                                                 treeBudget budget = nullptr);

// The commit read from the store and held to the Files commit rules (as a HEAD commit when restorable, else as an
// OBSERVED commit): "invalid file commit %s: %w".
Result<commit::SharedCommit> readProjectionCommit(const Context& ctx, Repository& repo,
                                                  const objects::ObjectId& commitID);

// Whether a commits row exists (the graph row is not asked about).
Result<bool> hasProjectedCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID);

// The file entries of a commit: without a parent its whole tree; with one, derived from the parent's projected rows
// and the differences between the two trees (only differing directories are read). Entries carry their file version
// ids and no modification time.
Result<std::vector<filetree::sharedFileVersion>> treeFilesFrom(const Context& ctx, Repository& repo,
                                                               const std::optional<objects::ObjectId>& parentID,
                                                               const commit::SharedCommit& c,
                                                               const treeBudget& budget);
// treeFilesFrom with the commit's first parent, read like any stored id.
Result<std::vector<filetree::sharedFileVersion>> importedTreeFiles(const Context& ctx, Repository& repo,
                                                                   const commit::SharedCommit& c,
                                                                   const treeBudget& budget);

// Installs one commit whose parents are projected. A commit with a commits row only gains its missing graph row.
// Tree and changes failures: "file commit %s: %w". A commit with a parent is projected from the differences between
// the two trees when those decide its rows (a Save of a few files in a large Doveza then costs in proportion to the
// change); otherwise, and for a root commit, from its whole entry list. Both ways write the same rows.
Status installImportedFileCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                                 const commit::SharedCommit& c, const treeBudget& budget);

// Writes the commit's rows in one transaction from the projection of filerows.h; "file commit %s matches its parent
// but has changes", "resolve parent file rows: %w".
Status insertImportedFileCommit(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                                const std::optional<objects::ObjectId>& parentID,
                                std::vector<filetree::sharedFileVersion> files, const commit::SharedCommit& c,
                                const std::vector<filetree::fileChange>& changes);

// One file_versions row inside the caller's transaction.
Status insertFileVersionRow(const Context& ctx, sqlitepool::Tx& tx, std::string_view commitID, bool deleted,
                            const filetree::sharedFileVersion& entry);

// Records a manifest and its chunks inside the caller's transaction, once: "manifest %s has type %s" for an object
// of another type; the manifest rules' failures.
Status importManifestTx(const Context& ctx, Repository& repo, sqlitepool::Tx& tx, std::string_view manifestID);

// ---- Refs ----

// The commit id in each named Files ref file (empty when the file is missing).
Result<std::map<std::string, std::string>> sharedFileRefs(const Repository& repo, std::span<const std::string> names);

// Writes the local row of each named ref that the shared ref still names as `commitID`, in one transaction, with
// `createdAt` (database time text) as update time; stale names are passed over.
Status updateLocalFileRefs(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                           std::string_view createdAt, std::span<const std::string> names);

// Moves each named (not blank) Files ref from its expected value (missing from `expected`: the ref must not exist)
// to `commitID` as one atomic batch, under the workspace mutation lock with its bounded wait. The batch's error is
// returned unchanged; unless it contains refs::ErrStatePublished the refs are as they were.
Status publishFileRefs(const Context& ctx, Repository& repo, const objects::ObjectId& commitID,
                       const std::map<std::string, std::string>& expected, std::span<const std::string> names);

// Writes the Files commit object of this device and gives its id as text; its error is returned unchanged.
using fileCommitWriter = std::function<Result<std::string>()>;

// A Files commit of this device: written by `write`, published as the named refs (publishFileRefs), imported into
// the projection and the local refs rows updated with `createdAt` (database time text). Once published a failure
// says so: "shared commit %s was published but local projection failed: %w", "shared commit %s was published but
// local refs failed: %w"; the next sync of the projection repairs the local side. The written text is parsed before
// anything is published ("invalid object hash" for text that is no id).
Result<objects::ObjectId> createPublishAndProjectFileCommit(const Context& ctx, Repository& repo,
                                                            const fileCommitWriter& write, std::string_view createdAt,
                                                            const std::map<std::string, std::string>& expected,
                                                            std::span<const std::string> names);

// Reads the shared ref again inside `tx`: when it still names the commit, writes the local row and gives false;
// otherwise writes nothing and gives true (stale).
Result<bool> projectFileRefTx(const Context& ctx, Repository& repo, sqlitepool::Tx& tx, std::string_view name,
                              const objects::ObjectId& commitID, const Time& at);
// projectFileRefTx in a transaction of its own at the current time, committed only when not stale.
Result<bool> projectFileRef(const Context& ctx, Repository& repo, std::string_view name,
                            const objects::ObjectId& commitID);

// Syncs one ref from its file `path`, in at most 8 attempts.
Status syncFileRefFromShared(const Context& ctx, Repository& repo, std::string_view path, std::string_view name,
                             treeBudget budget = nullptr);

// Rebuilding a damaged OBSERVED from a verified HEAD belongs to the history repair, which installs itself here. It
// is given the read failure and gives the commit id now in OBSERVED; without one installed the failure is returned
// as it is (the damage stays reported).
using damagedObservedRebuilder =
    std::function<Result<std::string>(const Context& ctx, Repository& repo, const Error& readFailure)>;
void setDamagedObservedRebuilder(damagedObservedRebuilder rebuild);

// Test seam for the two ways a commit with a parent is installed: from the differences of its tree to its first
// parent's (the normal way) or from its whole entry list (where only that can decide). `fullOnly` takes the second
// way for every commit; `installed` (may be empty) hears which way each commit took. Empty restores normal runs.
struct fileProjectionTestHooks {
  bool fullOnly = false;
  std::function<void(std::string_view commitID, bool fromDelta)> installed;
};
void setFileProjectionHooksForTesting(fileProjectionTestHooks hooks);

// Test seam: called by syncFileRefFromShared after each import, before the local row is projected (a test moves the
// shared ref there). Empty restores normal runs.
void setFileRefSyncHookForTesting(std::function<void(std::string_view name, std::string_view commitID)> hook);

}  // namespace quillomar::repository
