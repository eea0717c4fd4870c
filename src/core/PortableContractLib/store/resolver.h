// Immutable objects read through a caller's resolver, trusted only once their content proves their identity.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::store {

struct ResolvedObject {
  std::string ObjectType;  // "commit", "blob", ...
  std::string Payload;
};

// From an object identity to the object's type and payload.
using ObjectResolver = std::function<Result<ResolvedObject>(std::string_view id)>;

// The object with that identity, verified: "immutable object requires a resolver and identity" (no resolver, or an
// identity that is not 64 lower-case hexadecimal digits: the resolver is then never called), the resolver's failure
// unchanged, or "immutable object identity differs" when the type and payload do not hash to the identity.
Result<ResolvedObject> readImmutableObject(const ObjectResolver& resolver, std::string_view id);

}  // namespace quillomar::store
