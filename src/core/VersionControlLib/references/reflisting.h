// Listing and reading the refs of a Doveza's shared side, with a process-wide cache of listings.
//
// A ref is the file <refs root>/<domain>/<name> holding a commit identity. The domain "files" holds HEAD and
// OBSERVED (OBSERVED is readable by name but never listed); every other domain is a definition domain whose ref
// names are entity identities. A listing holds at most 5000 refs.
//
// The cache key is the refs root as given. A cached listing is reused only when the refs stamp (<refs root>/.stamp,
// 32 hex characters that every ref change removes first and writes afresh after) is present and unchanged, the
// signature of the ref files (name, size, modification time and mode of each) is unchanged, and no ref file was
// younger than 3 seconds when the listing was taken: a ref rewritten within the file system's time resolution could
// otherwise hide behind an unchanged signature. CloseObjectPacksUnder drops the entries under its directory.
//
// Safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::references {

struct SyncRef {
  std::string Domain;
  std::string Name;
  std::string Hash;
  bool operator==(const SyncRef&) const = default;
};

// Every portable ref, sorted by domain then name (byte order). Failures: the entry reading of a ref directory,
// "invalid local ref domain %q", "invalid local ref %s/%s", a ref file's read failure, "local Doveza exceeds %d
// portable refs".
Result<std::vector<SyncRef>> ListRefs(std::string_view refsRoot);
// The same, reused from the cache when the refs have not changed. The caller gets its own copy.
Result<std::vector<SyncRef>> ListRefsCached(std::string_view refsRoot);

// One entry of the listing cache.
struct refListing {
  std::vector<SyncRef> refs;
  std::string stamp;
  std::string signature;
  bool reusable = false;
};
// The cached listing when it may be reused, else a fresh one.
Result<refListing> listRefsReusing(std::string_view refsRoot, const refListing& cached);
// The refs stamp: the content of ".stamp" when it reads and holds exactly 32 bytes, else empty.
std::string refStamp(std::string_view refsRoot);
struct refSignature {
  std::string signature;
  bool recent = false;  // a ref file vanished, or was modified at or after now minus 3 seconds
};
Result<refSignature> refFilesSignature(std::string_view refsRoot, platform::FileTime now);

// The hash of one ref and whether it exists. "invalid sync ref" for a domain other than files or a definition
// domain, a files name other than HEAD and OBSERVED, or a definition name that is not an entity identity; "%w: ref %s/%s is empty or invalid" for bad content.
struct RefHashResult {
  std::string hash;
  bool exists = false;
};
Result<RefHashResult> RefHash(std::string_view refsRoot, std::string_view domain, std::string_view name);

}  // namespace quillomar::references
