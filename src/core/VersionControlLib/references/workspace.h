// The sync workspace: the handle on the shared side of one Doveza (its ".quillomar" directory with the objects and
// the refs, and the local root that belongs to it). The collection, the history walks, the closure boundary and
// cloud sync take it through the commitgraph workspace interfaces; its test hooks (commitgraph::ObjectStoreWorkspace)
// are absent in normal runs, and a workspace made from a Repository takes over the repository's durability barrier.
//
// A workspace is built per operation by its caller and never shared between tasks; it holds no open file or
// database handle and has no close operation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/filetree/decodedtree.h"
#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/VersionControlLib/references/downloaded.h"
#include "core/VersionControlLib/references/reflisting.h"
#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/stateindex/index.h"

namespace quillomar::references {

class SyncWorkspace final : public commitgraph::ObjectStoreWorkspace {
 public:
  // The store over the layout's objects root.
  explicit SyncWorkspace(layout::StorageLayout layout, std::string localHome = "");
  SyncWorkspace(layout::StorageLayout layout, objects::ObjectStore store, std::string localHome = "")
      : layout_(std::move(layout)), store_(std::move(store)), localHome_(std::move(localHome)) {}

  const layout::StorageLayout& Layout() const override { return layout_; }
  const objects::ObjectStore& Store() const override { return store_; }
  const std::string& LocalHome() const { return localHome_; }
  // The Doveza identity from the manifest.
  const std::string& FolderID() const { return layout_.Manifest.FolderID; }

  // Lends a Repository of this Doveza that the lender keeps owning (the workspace never closes it).
  void LendRepository(const ::quillomar::repository::Repository& repo) { repo_ = repo; }
  // The Doveza's local repository, for code that needs the repository database: the lent one (which must be in
  // controlled mode) with a release that does nothing, or one opened read-write in controlled mode (initialising
  // what is missing) with a release that closes it. The caller calls the release when done.
  struct LentRepository {
    ::quillomar::repository::Repository repo;
    std::function<Status()> release;
  };
  Result<LentRepository> repository(const Context& ctx) const;

  // ---- Refs (reflisting.h, under the layout's refs root) ----
  Result<std::vector<SyncRef>> ListRefs() const { return references::ListRefs(layout_.RefsRoot); }
  Result<std::vector<SyncRef>> ListRefsCached() const { return references::ListRefsCached(layout_.RefsRoot); }
  Result<RefHashResult> RefHash(std::string_view domain, std::string_view name) const {
    return references::RefHash(layout_.RefsRoot, domain, name);
  }

  // ---- Objects ----
  // The envelope exactly as stored (compressed or not), after the store verified it against the identity.
  Result<std::string> ReadObjectEnvelope(const Context& ctx, const objects::ObjectId& id) const;
  // putObjectEnvelope (downloaded.h) on this workspace's store; whether the store wrote it.
  Result<bool> PutObjectEnvelope(const Context& ctx, std::string_view id, std::string_view envelope) const;
  // A new durability batch (its barrier the workspace's durability barrier, else the ordinary directory flush), and a
  // copy of the store that writes through it.
  ObjectEnvelopeBatch BeginObjectEnvelopeBatch() const;
  // Whether the object can be read correctly now (its content checked against the identity); every failure counts
  // as absent.
  bool HasObject(const Context& ctx, const objects::ObjectId& id) const;
  // Whether the object is present and durable, without reading its content; a loose file written but not yet
  // flushed is flushed on the way. Failures: "invalid object id", "object %s: %w" (an absent object wraps the
  // not-found error, so it tests as not found).
  Status ObjectStored(const Context& ctx, std::string_view id) const;

  // ---- Decoded file trees (filetrees.cpp) ----
  // Commit ids arrive parsed: text from refs, rows and commit fields is parsed by its reader
  // (objects::ParseObjectIdToRead gives the messages a read of bad text gives). Where an id may be absent (a Doveza
  // without files, a tree without a parent), none stands for the empty tree.
  //
  // The decoded tree of a Files commit, shared through the process-wide cache; the caller must not change it.
  // Failures: the commit's read failure, "invalid file commit", the tree's read failures ("file %q has no saved
  // copy" for a restorable commit). `budget` (null: no limit) is charged when the tree has to be read: a commit
  // fetched from another device is decoded under one budget per operation (NewPortableTreeBudget), which refuses a
  // tree listing more entries than it allows (ErrFolderTooLarge) before expanding it.
  Result<filetree::SharedFileTree> sharedFileTreeReadOnly(
      const Context& ctx, const objects::ObjectId& commitID,
      std::shared_ptr<filetree::PortableTreeBudget> budget = nullptr) const;
  // A private copy of that tree, which the caller may change freely.
  Result<filetree::SharedFileVersionMap> fileTree(const Context& ctx, const objects::ObjectId& commitID,
                                                  std::shared_ptr<filetree::PortableTreeBudget> budget = nullptr) const;

  // The tree and changes objects of a new tree.
  struct PutFileTreeResult {
    objects::ObjectId root;                    // the root directory tree
    std::optional<objects::ObjectId> changes;  // none when nothing changed against the parent
  };
  // Stores the tree of portable entries (a later entry with the same key replaces an earlier one) with its changes
  // against the parent commit's tree (no parent: against an empty tree). Failures of reading the parent, of
  // building the tree (the entry conversion and builder errors) and of storing the changes; tree objects stored
  // before a failure stay in the store, referenced by nothing.
  Result<PutFileTreeResult> PutFileTree(const Context& ctx, const std::vector<filetree::PortableFileEntry>& entries,
                                        const std::optional<objects::ObjectId>& parentCommitID) const;
  // The same for a tree given as a map, with the parent's tree as a map.
  Result<PutFileTreeResult> putFileTree(const Context& ctx, const filetree::SharedFileVersionMap& next,
                                        const filetree::SharedFileVersionMap& parent) const;

  // ---- Test entry points ----
  // What a test harness hands them: a way to fail the running test with an error.
  using TestFailure = std::function<void(const Error&)>;
  // Plants the definition ref domain/name at `hash` by a compare-and-swap from its current value, creating the domain
  // directory (0755); a blank hash removes the ref under the workspace mutation lock and its per-ref lock. A domain
  // or name the definition rules refuse fails the test with "invalid named ref %s/%s", as does any failure of the
  // change. Without a harness (an empty `test`) the process stops at once and nothing is changed.
  void PlantNamedRefForTests(const TestFailure& test, std::string_view domain, std::string_view name,
                             std::string_view hash) const;
  // ---- What a commit holds (fileentries.cpp) ----
  // A commit's entries by comparison key. Trees are read through this workspace's store with no entry limit.
  using FileEntryMap = std::unordered_map<std::string, filetree::PortableFileEntry>;
  using FileEntryVisitor = std::function<Status(const filetree::PortableFileEntry& entry)>;
  using FileEntryDiffVisitor =
      std::function<Status(const filetree::PortableFileEntry* base, const filetree::PortableFileEntry* other)>;
  struct FileCommitTree {
    std::optional<objects::ObjectId> root;  // the root directory tree; none without a commit (a Doveza without files)
    bool restorable = false;
    // The target as the commit spells it when that is not lower case: the tree reader refuses such an id ("invalid
    // directory tree reference"), and an old commit written so fails where its tree is first read, as it always did.
    std::string refusedSpelling;
  };
  // The root tree of a Files commit: the commit's read failure, or "invalid file commit".
  Result<FileCommitTree> fileCommitTree(const Context& ctx, const std::optional<objects::ObjectId>& commitID) const;
  // Every entry of the decoded tree, with Path set to the comparison key and NormalizedPath left empty.
  Result<FileEntryMap> FileEntries(const Context& ctx, const objects::ObjectId& commitID) const;
  // The entries at the given paths, each matched component by component through comparison keys and stored under
  // its key with its stored spellings; empty, ".", non-portable and missing paths are skipped. No saved-copy check.
  Result<FileEntryMap> FileEntriesAt(const Context& ctx, const std::optional<objects::ObjectId>& commitID,
                                     const std::vector<std::string>& paths) const;
  // Every entry below a directory ("" or "." for the root), depth first in key order, a directory before its
  // contents; the directory itself is not visited, and a missing path or one naming a file visits nothing. For a
  // restorable commit a file without a manifest fails with "file %q has no saved copy". The first conversion or
  // visitor error ends the walk.
  Status VisitFileEntriesUnder(const Context& ctx, const std::optional<objects::ObjectId>& commitID,
                               std::string_view directory, const FileEntryVisitor& visit) const;
  // The entries that differ between two commits (no commit: an empty tree). A directory is reported only when
  // added, removed, respelled or turned into a file (or back); after a respelled directory's pair every entry under
  // the other side follows as (none, entry). The other side is held to the saved-copy check when its commit is
  // restorable; the base side never is.
  Status DiffFileEntries(const Context& ctx, const std::optional<objects::ObjectId>& baseCommitID,
                         const std::optional<objects::ObjectId>& otherCommitID,
                         const FileEntryDiffVisitor& visit) const;
  // The files of the portable bundle that a commit outside the Files domain targets, in tree order.
  Result<std::vector<bundle::BundleFile>> BundleFiles(const Context& ctx, const objects::ObjectId& commitID) const;
  // The Doveza state at a commit: an index over this workspace's store and the commit's state root
  // (repository::stateRootForCommit; none without a commit or when the commit carries none). The index is returned
  // with a failing root too, so callers test the error first.
  struct StateAtResult {
    stateindex::PersistentIndex index;
    stateindex::IndexRoot stateRoot;
    std::optional<Error> err;
  };
  StateAtResult StateAt(const Context& ctx, const std::optional<objects::ObjectId>& commitID) const;

  // ---- Files fast-forward (fastforward.cpp) ----
  // Commit ids arrive parsed, as for the tree reads; no expected head stands for a Doveza without a Files HEAD.
  //
  // Whether a fetched Files commit may become HEAD over `expectedHead`: "file commit identity does not match HEAD"
  // (unreadable or not valid as the Files HEAD), "file ref update is not a fast-forward" (the expected head is not
  // its ancestor; checked before any tree is read), "validate fetched file tree: %w" (decoded under one tree budget).
  Status ValidateFileFastForward(const Context& ctx, const std::optional<objects::ObjectId>& expectedHead,
                                 const objects::ObjectId& commitID) const;
  // Under the bounded workspace mutation lock: the check above, then the publication of the commit as the Files
  // HEAD with the checkout of its files (publishFileFastForwardLocked).
  Status FastForwardFiles(const Context& ctx, const std::optional<objects::ObjectId>& expectedHead,
                          const objects::ObjectId& commitID) const;
  // Under the bounded workspace mutation lock: brings the repository database's Files projection up to the shared
  // Files refs, when `head` is the current Files HEAD ("cannot repair projection for a non-current file HEAD").
  Status RepairFileProjection(const Context& ctx, const objects::ObjectId& head) const;

  // ---- The object graph ----
  Result<commit::SharedCommit> Commit(const Context& ctx, const objects::ObjectId& id) const override;
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context& ctx, std::span<const objects::ObjectId> ids) const override;
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override;
  // references::ObjectReferences of the content: what ObjectReferences lists after its read.
  ContentReferenceLister ContentReferences() const override;

 private:
  layout::StorageLayout layout_;
  objects::ObjectStore store_;
  std::string localHome_;
  std::optional<::quillomar::repository::Repository> repo_;
};

// A workspace over a Repository's layout and object store (shared with it), with its local home and its durability
// barrier; the repository is not lent.
SyncWorkspace MutationWorkspace(const repository::Repository& repo);

// The step of FastForwardFiles after the check, run under the held workspace mutation lock: a file safety snapshot
// (head = expectedHead, origin = the commit, source device "sync-fast-forward"), then the checkpoint publication of
// the commit as the Files HEAD with its files checked out before the lock is released. Set by the code that owns the
// Save's publication and checkout; without it the fast-forward fails with "file fast-forward publication is not
// available" after the check passed and before anything is written.
using FileFastForwardPublisher =
    std::function<Status(const Context& ctx, const SyncWorkspace& ws,
                         const std::optional<objects::ObjectId>& expectedHead, const objects::ObjectId& commitID)>;
void SetFileFastForwardPublisher(FileFastForwardPublisher publisher);
// The check of incoming file versions against unsaved working-tree changes (the last step of
// ValidateFileFastForward), set by the code that owns the checkout guard. Without it the step fails with "incoming
// file check is not available": unsaved work is never taken as safe unchecked.
using IncomingFilesValidator =
    std::function<Status(const Context& ctx, const SyncWorkspace& ws,
                         const std::optional<objects::ObjectId>& expectedHead, const objects::ObjectId& commitID)>;
void SetIncomingFilesValidator(IncomingFilesValidator validator);

// Opens the shared side of an existing Doveza: the local home is the given text unless it is blank (then the
// default local home); the layout is resolved (which settles interrupted ref transactions) and the store made over
// it. Failures of either step are returned as they are.
Result<SyncWorkspace> OpenMutationWorkspace(std::string_view folderPath, std::string_view localHome);
// The same, for controlled Folders only: "cloud sync only supports controlled folders".
Result<SyncWorkspace> OpenSyncWorkspace(std::string_view folderPath, std::string_view localHome);

}  // namespace quillomar::references
