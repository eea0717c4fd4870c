// Change events: how one list of files became another (paths added, modified, deleted, or deleted and reappearing
// elsewhere with the same content, "renamed"), and the `changes` object in which a portable commit carries them.
//
// A received commit is verified by computing the events between its parent's trees and its own and comparing them,
// field by field and in order, with its changes object; so the pairing of renames, the order of the events and the
// exact bytes of the object are part of the portable format and must come out alike on every device.
//
// Everything here is a pure function apart from the store and the read function handed in, and the Doveza clock that
// committed identities come from; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::commit {
struct SharedCommit;
}

namespace quillomar::filetree {

inline constexpr std::string_view changeTypeAdded = "added";
inline constexpr std::string_view changeTypeModified = "modified";
inline constexpr std::string_view changeTypeDeleted = "deleted";
inline constexpr std::string_view changeTypeRenamed = "renamed";

// The format version of a changes object, its most entries and its largest payload (exactly 16 MiB is allowed).
inline constexpr int64_t fileChangesFormatVersion = 1;
inline constexpr int64_t maximumFileChanges = 100000;
inline constexpr int64_t maximumFileChangesBytes = 16777216;

// One change event.
struct changeEventDraft {
  std::string ID;                 // a fresh version-4 UUID; callers that record events replace it
  std::string Path;               // the path after the change as spelled in the new list; the old path for "deleted"
  std::string OldPath;            // the path before the change as spelled in the old list; empty for "added"
  std::string NewNormalizedPath;  // comparison key after the change; empty for "deleted"
  std::string OldNormalizedPath;  // comparison key before the change; empty for "added"
  std::string ChangeType;         // "added", "modified", "deleted" or "renamed"
  std::string OldFileVersionID;   // left empty here, filled by the recording caller
  std::string NewFileVersionID;   // left empty here, filled by the recording caller
  std::string OldContentHash;     // empty for "added"
  std::string NewContentHash;     // empty for "deleted"
  int64_t SizeDelta = 0;          // new size minus old size
};

// One entry of a changes object. Empty text fields are left out of the JSON; "sizeDelta" is always written.
struct fileChange {
  std::string ChangeType;      // "changeType"
  std::string Path;            // "path"
  std::string OldPath;         // "oldPath"
  std::string OldContentHash;  // "oldContentHash"
  std::string NewContentHash;  // "newContentHash"
  int64_t SizeDelta = 0;       // "sizeDelta"

  bool operator==(const fileChange&) const = default;
};

// The events that turn the old versions into the new files, both keyed by comparison key. A key on both sides
// whose entries differ in kind, content hash or size is "modified"; keys on one side only are added and deleted
// candidates, paired into "renamed" events by content hash (deleted keys queued per hash in ascending key order,
// taken by the added keys in ascending key order; empty hashes never pair). Ordered by new key, then old key, then
// type, each in byte order, so deletions come first. Cannot fail.
std::vector<changeEventDraft> buildChangeEvents(const FileVersionMap& old, const FileMap& current);

// The events of a commit against its base commit (the commit whose file list `old` is), with the identities under
// which they are recorded: each is FolderNewID of the Doveza path with the parts "change", the base commit id, the
// change type, the old and the new comparison key and the old and the new content hash. Under a story clock equal
// events of equal bases at equal story time get equal identities; otherwise each gets a fresh version-7 UUID.
std::vector<changeEventDraft> committedChangeEvents(std::string_view folderPath, std::string_view baseCommitID,
                                                    const FileVersionMap& old, const FileMap& current);

// committedChangeEvents when the keys at which the lists differ are known: `changed` holds each key once and must
// include every key present on one side only and every key whose entries differ (changedFilePaths of the same lists
// qualifies); other keys in it are ignored. Reads only the entries at those keys.
std::vector<changeEventDraft> committedChangeEventsAt(std::string_view folderPath, std::string_view baseCommitID,
                                                      const FileVersionMap& old, const FileMap& current,
                                                      const std::vector<std::string>& changed);

// The changes object entry of one event.
fileChange fileChangeFor(const changeEventDraft& event);

// Checks a change list entry by entry, the first failure winning: "file changes must list 1 to %d changes",
// "invalid file change path %q", "invalid file change content hash for %q", "invalid added change %q", "invalid
// deleted change %q", "invalid %s change %q", "invalid file change type %q".
Status validateFileChanges(const std::vector<fileChange>& changes);

// The canonical payload {"changes":[...],"formatVersion":1} of a valid list; over 16 MiB fails with "file changes
// exceed the metadata limit".
Result<std::string> encodeFileChanges(const std::vector<fileChange>& changes);

// Decodes a stored payload strictly: the size limit; one JSON value with only declared keys and integers that fit
// ("decode file changes: %w"); nothing after it but white space ("file changes have trailing JSON"); format version 1
// ("invalid file changes format"); a valid list; and the payload byte for byte its own canonical encoding ("file
// changes are not canonical").
Result<std::vector<fileChange>> decodeFileChanges(std::string_view payload);

// Stores the changes object of a list of events (one entry per event, in order) as a "changes" object, compressed
// when that is shorter. No events: nothing is stored and there is no object (a commit without changes names none).
// Failures of encodeFileChanges and of the store.
Result<std::optional<objects::PutResult>> putFileChanges(const Context& ctx, const objects::ObjectStore& store,
                                                         const std::vector<changeEventDraft>& events);

// putFileChanges giving the object id (none for no events), and entering a newly written object in `created` (a map
// from object id, as ObjectId or hex, to a record {type, modification time}; or nullptr) with the type "changes".
template <class CreatedObjects>
Result<std::optional<objects::ObjectId>> putFileChangesTracked(const Context& ctx, const objects::ObjectStore& store,
                                                               const std::vector<changeEventDraft>& events,
                                                               CreatedObjects* created) {
  auto put = putFileChanges(ctx, store, events);
  if (!put) return Fail(put.error());
  if (!*put) return std::optional<objects::ObjectId>();
  if (created != nullptr && (*put)->Created) {
    if constexpr (std::is_same_v<typename CreatedObjects::key_type, objects::ObjectId>) {
      (*created)[(*put)->Hash] = {std::string(objects::ObjectTypeChanges), (*put)->ModTime};
    } else {
      (*created)[(*put)->Hash.Hex()] = {std::string(objects::ObjectTypeChanges), (*put)->ModTime};
    }
  }
  return std::optional<objects::ObjectId>((*put)->Hash);
}

// The entries of the changes object `id`: empty for none; "read file changes %s: %w" when the lookup fails;
// "file changes %s are damaged" when the object is not of type "changes" or does not hash to `id`; otherwise the
// result of decodeFileChanges.
Result<std::vector<fileChange>> readFileChanges(const ObjectReadFunc& read, const std::optional<objects::ObjectId>& id);
// The same for an id as a commit's "changes" field spells it: empty text is none, and text that is no id to read
// fails as that lookup ("read file changes %s: %w" with the text and ParseObjectIdToRead's error).
Result<std::vector<fileChange>> readFileChanges(const ObjectReadFunc& read, std::string_view id);

// Checks that a Files commit's changes object lists exactly the events between the tree `parentRoot` (none: no
// parent) and the commit's own tree: the same entries, field by field, in the same order, and no changes object when
// there are no events. Only directories that differ are read, each charged to `budget` (null: no limit). A mismatch
// fails with "file commit lists changes that differ from its trees"; failures to read the trees or the changes
// object are returned as they are. Ids in the commit are read in either letter case.
Status VerifyFileCommitChanges(const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget,
                               const std::optional<objects::ObjectId>& parentRoot, const commit::SharedCommit& c);

// The check before a new Files commit is stored: its first parent's tree (read through the store; a read failure is
// returned as it is) against its own under a budget of 1,000,000 entries. Running out of budget fails with "this
// Save changes too much to sync at once, save fewer changes at a time: %w" (still ErrFolderTooLarge by Is); every
// other failure of VerifyFileCommitChanges is returned unchanged.
Status checkFileCommitSyncs(const Context& ctx, const objects::ObjectStore& store, const commit::SharedCommit& c);

}  // namespace quillomar::filetree
