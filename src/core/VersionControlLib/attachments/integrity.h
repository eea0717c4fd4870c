// Integrity re-check of a loose object file: reads the stored file again and tells a damaged (torn) object apart
// from a read that merely failed or was cancelled. The repair of a Doveza's damaged history uses it before it trusts
// a commit; a torn object is reported here, never repaired.
#pragma once

#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::objects {
class ObjectStore;
}

namespace quillomar::attachments {

// Marks an object file whose bytes are damaged, as opposed to a file that could not be read. The error carrying it
// has the underlying failure's message and wraps it, so the underlying failure stays testable with Is.
struct TornObjectDetail : ErrorDetail {
  Error underlying;
};

// A torn-object failure around `underlying`.
Error tornObjectError(const Error& underlying);
// True when err, or a failure it wraps, is a torn-object failure.
bool IsTornObject(const Error& err);
// The underlying failure of a torn-object failure, or nullptr when err is not one.
const Error* TornObjectCause(const Error& err);

// The loose file of a stored object, larger than which it cannot be: the largest payload plus header room.
inline constexpr int64_t maximumLooseObjectFileBytes = 67109120;

// Re-reads the loose file of object `id` and returns its type when its bytes are intact and hash to `id`.
// - Status failures of the loose path are returned as they are; anything but a regular file of at most
//   maximumLooseObjectFileBytes is "invalid object file"; a file replaced between its status and its opening is
//   storagefile::ErrFileChangedWhileOpening().
// - The file is streamed through the envelope validation (4096-byte buffer, hashing while reading). A validation
//   failure while every read succeeded and `ctx` is live is torn (for example "truncated object payload"); when a
//   read failed or `ctx` ended, the validation failure is returned as it is, not torn.
// - Intact bytes of another object are torn with "object hash mismatch: <id in hex>".
// - A failure to close the file is joined after the result's failure, or is the result when nothing else failed.
// Takes no lock: a concurrent repair or removal shows up as a failed open, a changed file or a torn result.
Result<std::string> verifyObjectBytes(const objects::ObjectStore& store, const Context& ctx,
                                      const objects::ObjectId& id);

}  // namespace quillomar::attachments
