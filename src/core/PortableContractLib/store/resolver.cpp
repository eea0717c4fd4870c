#include "core/PortableContractLib/store/resolver.h"

#include "core/PortableContractLib/model/contract.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {

Result<ResolvedObject> readImmutableObject(const ObjectResolver& resolver, std::string_view id) {
  // Upper-case digits are refused, not normalised: an identity has exactly one spelling.
  if (!resolver || !portable::ValidDigest(id)) return Fail(Error("immutable object requires a resolver and identity"));
  auto object = resolver(id);
  if (!object) return Fail(object.error());
  if (object->Verified) return object;
  auto digest = objects::ObjectDigest(object->ObjectType, object->Payload);
  if (!digest || *digest != id) return Fail(Error("immutable object identity differs"));
  return object;
}

ObjectResolver IndexObjectResolver(const stateindex::PersistentIndex& index) {
  return [index](std::string_view id) -> Result<ResolvedObject> {
    // Resolvers are asked by the ids records name as text.
    auto parsed = index.idToRead(id);
    if (!parsed) return Fail(parsed.error());
    auto object = index.readObject(*parsed);
    if (!object) return Fail(object.error());
    return ResolvedObject{std::move(object->kind), *object->payload, true};
  };
}

}  // namespace quillomar::store
