// Definition attachments: the files that versioned definitions carry (App sources, Parser resources and facts,
// skill resources, local tool setups) stored as `blob` objects of the Doveza's object store under a size limit that
// the caller chooses, and read back only when they are blobs within that limit.
//
// Both operations accept an absent store (a definition without a Doveza behind it) and then fail with
// "definition attachment store is unavailable".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::objects {
class ObjectStore;
}

namespace quillomar::attachments {

// Fixed failures, testable with Is after wrapping.
const Error& ErrAttachmentStoreUnavailable();  // "definition attachment store is unavailable"
const Error& ErrAttachmentTooLarge();          // "definition attachment exceeds the allowed size"
const Error& ErrAttachmentIdentityInvalid();   // "definition attachment identity is invalid"
const Error& ErrAttachmentInvalidType();       // "definition attachment has an invalid object type"

// The object id `payload` has as a `blob`. The payload must hold 1 to `maximum` bytes (a maximum of zero or less
// allows nothing), else ErrAttachmentTooLarge. Touches no file.
Result<std::string> AttachmentHash(std::string_view payload, int64_t maximum);

// Checks the size as AttachmentHash does, then stores the payload as a `blob` and returns its id.
Result<std::string> PutAttachment(const Context& ctx, const objects::ObjectStore* store, std::string_view payload,
                                  int64_t maximum);

// Reads the blob named by `id` (white space around it is ignored). A non-positive maximum or an id that is not 64
// hexadecimal characters is ErrAttachmentIdentityInvalid; an attachment that is not stored is
// "definition attachment <id>: file does not exist" (tests as not found); one whose stored size exceeds the maximum
// by more than 128 bytes is refused before it is read; an object that is not a blob is ErrAttachmentInvalidType; an
// empty or oversized payload is ErrAttachmentTooLarge. Store failures are returned as they are.
Result<std::string> GetAttachment(const Context& ctx, const objects::ObjectStore* store, std::string_view id,
                                  int64_t maximum);

}  // namespace quillomar::attachments
