// Immutable objects read through a caller's resolver, trusted only once their content proves their identity.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/VersionControlLib/stateindex/index.h"
#include "core/base/result.h"

namespace quillomar::store {

struct ResolvedObject {
  std::string ObjectType;  // "commit", "blob", ...
  std::string Payload;
  // Set by a resolver whose objects are already proved against the identity asked for (IndexObjectResolver):
  // readImmutableObject then trusts them without hashing them again.
  bool Verified = false;
};

// From an object identity to the object's type and payload.
using ObjectResolver = std::function<Result<ResolvedObject>(std::string_view id)>;

// The object with that identity, verified: "immutable object requires a resolver and identity" (no resolver, or an
// identity that is not 64 lower-case hexadecimal digits: the resolver is then never called), the resolver's failure
// unchanged, or "immutable object identity differs" when the type and payload do not hash to the identity (unless the
// resolver marks the object as verified).
Result<ResolvedObject> readImmutableObject(const ObjectResolver& resolver, std::string_view id);

// A resolver over the objects of a persistent index, read through the process-wide verified-object cache under the
// index's cache scope. Definitions resolved in several states of one Doveza (a merge base, both sides and the merged
// state) read the same item content and Skill bundle files; through this resolver each object is fetched from the
// store and verified once while it stays cached, instead of once per state. Objects over the cache's payload bound
// are read from the store each time.
ObjectResolver IndexObjectResolver(const stateindex::PersistentIndex& index);

}  // namespace quillomar::store
