#include "core/PortableContractLib/model/documentdata.h"

#include <algorithm>

#include "core/PortableContractLib/model/contract.h"

namespace quillomar::portable {
namespace documentdata_impl {

bool ValidConfiguration(const DocumentDataRef& r) {
  return ValidEntityID(r.ScopeID) && ValidEntityID(r.ParserID) && ValidHexDigest(r.ScopeDefinitionHash) &&
         ValidHexDigest(r.ParserDefinitionHash);
}

}  // namespace documentdata_impl

Status ValidateDocumentDataRef(const std::optional<DocumentDataRef>& ref) {
  using documentdata_impl::ValidConfiguration;
  if (!ref) return Fail(Error("document data is required"));
  const DocumentDataRef& r = *ref;
  if (r.Status == "ready" || r.Status == "unsupported_acknowledged") {
    if (!ValidConfiguration(r) || !ValidHexDigest(r.FactObjectHash)) {
      return Fail(Error("saveable document data has invalid provenance"));
    }
    return Ok();
  }
  if (r.Status == "unassigned") {
    if (!r.ScopeID.empty() || !r.ScopeDefinitionHash.empty() || !r.ParserID.empty() ||
        !r.ParserDefinitionHash.empty() || !r.FactObjectHash.empty()) {
      return Fail(Error("unassigned document data cannot reference configuration or Facts"));
    }
    return Ok();
  }
  if (r.Status == "not_applicable") {
    if (!ValidConfiguration(r) || !r.FactObjectHash.empty()) {
      return Fail(Error("not-applicable document data has invalid configuration"));
    }
    return Ok();
  }
  return Failf("unsupported document data status %q", r.Status);
}

std::vector<std::string> documentObjectReferences(const DocumentDataRef& ref) {
  std::vector<std::string> out;
  for (const std::string* h : {&ref.ScopeDefinitionHash, &ref.ParserDefinitionHash, &ref.FactObjectHash}) {
    if (!h->empty()) out.push_back(*h);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<filetree::FileMetadata> EncodeDocumentData(const DocumentDataRef& ref) {
  QUILLOMAR_TRY(ValidateDocumentDataRef(ref));
  auto data = EncodeCanonical(ref);
  if (!data) return Fail(data.error());
  filetree::FileMetadata m;
  m.Schema = kDocumentDataSchema;
  m.Data = std::move(*data);
  m.Objects = documentObjectReferences(ref);
  return m;
}

Result<DocumentDataRef> DecodeDocumentData(const std::optional<filetree::FileMetadata>& metadata) {
  QUILLOMAR_TRY(filetree::ValidateFileMetadata(metadata));
  if (!metadata || metadata->Schema.empty()) return DocumentDataRef{"unassigned", "", "", "", "", ""};
  if (metadata->Schema != kDocumentDataSchema) {
    return Failf("unsupported document metadata schema %q", metadata->Schema);
  }
  QUILLOMAR_TRY(scanJSONLimits(metadata->Data));
  DocumentDataRef ref;
  QUILLOMAR_TRY(DecodeStrict(metadata->Data, ref));
  QUILLOMAR_TRY(ValidateDocumentDataRef(ref));
  if (metadata->Objects != documentObjectReferences(ref)) {
    return Fail(Error("document metadata object references do not match its provenance"));
  }
  return ref;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DocumentDataRef)

}  // namespace quillomar::portable
