#include "core/PortableContractLib/store/deliveries.h"

#include <utility>

#include "core/PortableContractLib/model/contract.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/json/json.h"

namespace quillomar::store {

Result<portable::OriginalAppDelivery> ReadOriginalAppDelivery(const ObjectResolver& resolver, std::string_view id,
                                                              portable::OriginalAppDelivery* decoded) {
  auto object = readImmutableObject(resolver, id);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeBlob) return Fail(Error("invalid original delivery object"));
  portable::OriginalAppDelivery delivery;
  Status st = portable::DecodeStrict(object->Payload, delivery);
  if (decoded != nullptr) *decoded = delivery;
  if (!st) return Fail(st.error());
  QUILLOMAR_TRY(portable::ValidateOriginalAppDelivery(delivery));
  return delivery;
}

Result<std::map<std::string, portable::OriginalAppDelivery>> OriginalDeliverySources(
    const ObjectResolver& resolver, const portable::OutcomeGroupDefinition& group) {
  std::map<std::string, portable::OriginalAppDelivery> out;
  for (const portable::ItemContent& item : group.Items) {
    if (!item.Original) continue;
    const std::string& ref = item.Original->DeliveryRef;
    auto it = out.find(ref);
    if (it == out.end()) {
      auto delivery = ReadOriginalAppDelivery(resolver, ref);
      if (!delivery) return Fail(delivery.error());
      it = out.emplace(ref, std::move(*delivery)).first;
    }
    QUILLOMAR_TRY(portable::ValidateOriginalDeliveryFile(it->second, item));
  }
  return out;
}

chunking::ObjectResolver fileObjectResolver(const ObjectResolver& resolver, bool verified) {
  return [resolver, verified](const objects::ObjectId& id) -> Result<objects::ObjectContent> {
    const std::string hex = id.Hex();
    auto object = verified ? readImmutableObject(resolver, hex) : resolver(hex);
    if (!object) return Fail(object.error());
    return objects::ObjectContent{std::move(object->ObjectType), std::move(object->Payload)};
  };
}

Status ValidateInputFileObject(std::string_view path, std::string_view contentHash, int64_t sizeBytes,
                               std::string_view /*storage*/, std::string_view objectID,
                               const ObjectResolver& reader) {
  objects::DiscardWriter discard;
  // An absent reader must fail inside the copy with its own message, not as a call through an empty function.
  auto hash = chunking::CopyFileObject(objectID, reader ? fileObjectResolver(reader, false) : chunking::ObjectResolver(),
                             &discard);
  if (!hash) return Fail(hash.error());
  if (*hash != contentHash) return Failf("Outcome source content differs: %s", path);
  auto object = reader(objectID);
  if (!object) return Fail(object.error());
  auto payload = json::Parse(object->Payload);
  if (!payload) return Fail(payload.error());
  const json::Value* fileSize = payload->Find("fileSize");
  if (fileSize == nullptr) return Failf("Outcome source size differs: %s", path);
  auto recorded = fileSize->ToInt64();
  if (!recorded || *recorded != sizeBytes) return Failf("Outcome source size differs: %s", path);
  return Ok();
}

}  // namespace quillomar::store
