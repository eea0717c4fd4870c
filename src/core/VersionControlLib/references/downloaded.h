// Objects that arrive from elsewhere (cloud sync) as stored envelopes, plain or compressed: checked before anything
// of them is kept, then stored again from their type and payload in the form they travelled in.
//
// Cloud sync shows the texts of these failures to describe a damaged envelope, so they are part of its behaviour.
// Pure functions over the store given; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::references {

// Decodes the envelope ("it does not decode: %w"), requires its computed identity to equal `id` with surrounding
// white space trimmed ("downloaded object hash mismatch"), then checks a tree as a portable tree ("its tree is
// invalid: %w") and a changes object as file changes ("its changes are invalid: %w"); other types get no further
// check. The type, the payload and the computed identity.
Result<objects::DecodedObject> validateDownloadedObject(std::string_view id, std::string_view envelope);

// validateDownloadedObject (its failure unchanged), then the object stored from type and payload, compressed when
// the envelope arrived compressed (the store keeps a compressed form only when it is shorter); an object the store
// holds already stays as it is. "stored object hash mismatch" when the store reports another identity. Whether the
// store wrote it.
Result<bool> putObjectEnvelope(const Context& ctx, const objects::ObjectStore& store, std::string_view id,
                               std::string_view envelope);

// The envelope batch of a sync workspace (BeginObjectEnvelopeBatch): the durability batch with the store bound to it,
// and the put of downloaded envelopes through that store, so that one Flush makes every object put or retained
// durable. One batch may take Put and Retain from several tasks.
struct ObjectEnvelopeBatch : objects::ObjectEnvelopeBatch {
  // putObjectEnvelope on the batch's store (its failures unchanged); the object is durable after Flush.
  Status Put(const Context& ctx, std::string_view id, std::string_view envelope) const;
};

}  // namespace quillomar::references
