// Original App deliveries and input file objects, as Outcome groups and their readers check them.
//
// An original delivery is an immutable `blob` whose payload is an OriginalAppDelivery; every Item that keeps such
// output names it through `original.deliveryRef` and must agree with it. An input file object is a chunked-file
// manifest that an Outcome keeps for a chat transcript or a retained source file: its content and its manifest's
// `fileSize` must be exactly what the Outcome records. Plain functions over a caller's resolver, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/PortableContractLib/model/originaldeliveries.h"
#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/VersionControlLib/chunking/repository.h"
#include "core/base/result.h"

namespace quillomar::store {

// The delivery stored under `id`: readImmutableObject's failure unchanged, "invalid original delivery object" for an
// object that is not a blob, then the strict decoding and ValidateOriginalAppDelivery. When `decoded` is given it
// receives what was decoded, also when the record then fails its check, so a caller can still name it.
Result<portable::OriginalAppDelivery> ReadOriginalAppDelivery(const ObjectResolver& resolver, std::string_view id,
                                                              portable::OriginalAppDelivery* decoded = nullptr);

// Every delivery the group's Items name, read once per distinct deliveryRef (Items in order) and checked against
// each Item that names it with ValidateOriginalDeliveryFile; keyed by delivery object identity. The first failure
// ends the call. A group without such Items reads nothing.
Result<std::map<std::string, portable::OriginalAppDelivery>> OriginalDeliverySources(
    const ObjectResolver& resolver, const portable::OutcomeGroupDefinition& group);

// The file object `objectID` must hold content with SHA-256 `contentHash` ("Outcome source content differs: %s", the
// path) and its manifest must record `sizeBytes` as fileSize ("Outcome source size differs: %s"). CopyFileObject's
// failures ("file object resolver and identity are required", "file object identity or type differs: %s", "file
// chunk size differs: %s") and the reader's pass through unchanged. The storage kind is not examined.
Status ValidateInputFileObject(std::string_view path, std::string_view contentHash, int64_t sizeBytes,
                               std::string_view storage, std::string_view objectID, const ObjectResolver& reader);

// The chunking library's resolver over a snapshot resolver. With `verified`, every object goes through
// readImmutableObject first.
chunking::ObjectResolver fileObjectResolver(const ObjectResolver& resolver, bool verified);

}  // namespace quillomar::store
