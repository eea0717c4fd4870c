// Local object staging: blobs that belong to one device and one Doveza but are not (yet, or ever) part of its
// history, kept in private directories under the Doveza's local root.
//
// Layout: <local root>/staging/<namespace>/<session>/<kind>/<blob id>. The namespace directory is the staging root.
// Each blob file is named by the id the bytes would have as a `blob` object, so every read verifies the content and a
// committed copy can later be matched with the staged one. A kind directory may also hold ".tmp-" + UUID files while
// a blob is written; a crash leaves them until their session is removed.
//
// Sessions (one per working item, App run or similar owner) are removed whole. Callers name them with 64 lower-case
// hexadecimal characters (a SHA-256 of the owner's identities); only names of that shape are ever pruned.
//
// Directories created here are owner-only (0700); the permission bits of existing ones are not examined, but every
// staging directory must be a real directory, never a link. Nothing is locked: concurrent puts of the same blob
// replace one identical file with another, and callers that remove or prune sessions while others may write to them
// serialise that themselves. A LocalObjectStaging holds no open files and may be kept for a whole operation.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/storagefile/flush.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::objects {
class Writer;
}

namespace quillomar::staging {

// The staging areas in use, with their kinds and byte limits.
inline constexpr std::string_view StagingNamespaceWorkingItems = "working-items";
inline constexpr std::string_view StagingNamespaceAppRunOutputs = "app-run-outputs";
inline constexpr std::string_view StagingNamespaceExternalCaptures = "external-captures";
inline constexpr std::string_view StagingNamespaceOutcomeChats = "outcome-chats";
inline constexpr std::string_view StagingKindArtifacts = "artifacts";
inline constexpr std::string_view StagingKindTexts = "texts";
inline constexpr std::string_view StagingKindSnapshots = "snapshots";
inline constexpr int64_t StagingArtifactBytes = 268435456;  // 256 MiB
inline constexpr int64_t StagingTextBytes = 1048576;        // 1 MiB
inline constexpr int64_t StagingSnapshotBytes = 33619968;   // 32 MiB plus 64 KiB

// The directory under the local root that holds the staging roots.
inline constexpr std::string_view StagingDirName = "staging";

// The rule for namespace, session and kind names, applied to the name with surrounding white space removed (the
// untrimmed name is what goes into paths): not empty, not "." or "..", at most 128 bytes, no "/" or "\", and no
// control character (U+0000-U+001F, U+007F-U+009F).
bool validStagingName(std::string_view name);

// The id a staged payload is stored under: the id of the empty `blob` when `allowEmpty` is set, the limit positive
// and the payload empty; otherwise the blob id of a payload of 1 byte up to `limit` ("definition attachment exceeds
// the allowed size" for anything else).
Result<std::string> stagingBlobHash(std::string_view payload, int64_t limit, bool allowEmpty);

// The result of pruning: the sessions removed, in name order, and the failure that stopped the pruning (success when
// it ran to the end). The sessions listed are gone even when it stopped.
struct PrunedSessions {
  std::vector<std::string> removed;
  Status status;
};

class LocalObjectStaging {
 public:
  // The staging root: <local root>/staging/<namespace>.
  std::string root;
  // Test hook: called with the blob path after CopyFileBlob examined it and before it opens it.
  std::function<void(std::string_view path)> afterCopyExamined;

  // Stores a payload of 1 byte up to `limit` under its blob id and returns the id. Content already staged under that
  // id must be identical ("staged object failed integrity validation") and is kept: only the kind directory's times
  // are refreshed, which keeps the session from being pruned. A new file is published by a rename, then the kind
  // directory is fully flushed; a failing flush is returned with the blob in place.
  Result<std::string> PutBlob(std::string_view session, std::string_view kind, std::string_view payload,
                              int64_t limit) const;
  // PutBlob with the ordered directory flush (for captured texts).
  Result<std::string> PutBlobOrdered(std::string_view session, std::string_view kind, std::string_view payload,
                                     int64_t limit) const;
  // PutBlob for file contents: an empty payload is stored under the id of the empty blob.
  Result<std::string> PutFileBlob(std::string_view session, std::string_view kind, std::string_view payload,
                                  int64_t limit) const;

  // Reads a staged blob of at most `limit` bytes and returns it only when it hashes to `id` (exact text comparison:
  // an upper-case id is "staged object hash mismatch").
  Result<std::string> ReadBlob(std::string_view session, std::string_view kind, std::string_view id,
                               int64_t limit) const;
  // ReadBlob for file contents: an empty blob is allowed.
  Result<std::string> ReadFileBlob(std::string_view session, std::string_view kind, std::string_view id,
                                   int64_t limit) const;
  // Streams a staged file to `out` in one pass that also hashes it. The file must still be the one examined (same
  // identity, kind and permissions: "staged file identity or permissions changed"), and the bytes copied must hash to
  // `id` ("staged file size or content differs from its identity", reported after `out` may have received them).
  // No byte limit and no empty rule apply.
  Status CopyFileBlob(std::string_view session, std::string_view kind, std::string_view id,
                      objects::Writer* out) const;

  // The session directories (real directories, not links, with valid names) in name order.
  Result<std::vector<std::string>> SessionIDs() const;
  // Removes a session with everything in it, then fully flushes the staging root. A session that does not exist is
  // a success and nothing is flushed.
  Status RemoveSession(std::string_view session) const;
  // RemoveSession with the ordered directory flush.
  Status RemovePrunedSession(std::string_view session) const;
  // Removes, with RemoveSession, every session whose name is 64 hexadecimal characters, that is not in
  // `referenced`, and in which every entry (the session directory included) was last modified before `cutoff`.
  // A zero cutoff is "staging cleanup requires context and cutoff"; a link or special file in a candidate session
  // stops the pruning with "invalid private staging entry"; a cancelled `ctx` stops it with its failure.
  PrunedSessions PruneUnreferencedSessions(const Context& ctx, const std::set<std::string, std::less<>>& referenced,
                                           Time cutoff) const;

  // ---- Steps, also used by tests ----
  // The kind directory of a session; with `create`, each missing level is created as a private directory.
  Result<std::string> directory(std::string_view session, std::string_view kind, bool create) const;
  // The put with its empty rule and the flush applied to the kind directory after a new file is published.
  Result<std::string> putBlob(std::string_view session, std::string_view kind, std::string_view payload,
                              int64_t limit, bool allowEmpty, const storagefile::DirectoryFlush& flush) const;
  Result<std::string> readBlob(std::string_view session, std::string_view kind, std::string_view id, int64_t limit,
                               bool allowEmpty) const;
  // Removes a session and then applies `flush` to the staging root.
  Status removeSession(std::string_view session, const storagefile::DirectoryFlush& flush) const;
};

// Opens the staging area `ns` of a Doveza (the Doveza path and local home as ResolveStorageLayout takes them),
// creating its staging root as a private directory when it is missing. Failures: "invalid local staging namespace",
// those of resolving the layout, "local staging path is not a private real directory", and creation failures.
Result<LocalObjectStaging> OpenLocalObjectStaging(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view ns);

}  // namespace quillomar::staging
