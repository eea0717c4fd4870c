#include "core/PortableContractLib/model/originaldeliveries.h"

#include <set>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {

Status ValidateOriginalAppDelivery(const OriginalAppDelivery& d) {
  QUILLOMAR_TRY(ValidateItemAppInstance(d.AppInstance));
  if (!ValidEntityID(d.ResultID) || !ValidEntityID(d.AppID) || !ValidEntityID(d.RunID) || !ValidEntityID(d.ActorID) ||
      !ValidDigest(d.AppRevisionID) || !ValidText(d.Title, 4096, true) || !ValidText(d.Body, 1048576, false) ||
      !ValidText(d.AppName, 512, true) || !ValidText(d.ActorName, 4096, false)) {
    return Fail(Error("invalid original App delivery"));
  }
  if (!ValidTime(d.ProducedAt, true)) return Fail(Error("invalid original App delivery time"));
  if (!ValidText(d.ActionName, 4096, false) || d.Parameters.size() > kMaxOriginalAppParameters) {
    return Fail(Error("invalid original App delivery Action"));
  }
  for (const OriginalAppParameter& p : d.Parameters) {
    if (!ValidText(p.Label, 4096, true) || !ValidText(p.Value, 2048, true)) {
      return Fail(Error("invalid original App delivery parameter"));
    }
  }
  if (d.Attachments.empty() || d.Attachments.size() > kMaxOriginalAttachments) {
    return Fail(Error("invalid original attachment count"));
  }
  std::set<std::string_view> paths;
  for (const ItemArtifact& a : d.Attachments) {
    if (!ValidDeliveryFilePath(a.Path) || !ValidDigest(a.ContentHash) || !paths.insert(a.Path).second) {
      return Fail(Error("invalid original attachment list"));
    }
  }
  if (d.Sources.size() > kMaxAppSources || d.OmittedSources < 0) {
    return Fail(Error("invalid original App delivery source count"));
  }
  for (const AppSourceRef& s : d.Sources) {
    if (!ValidAppSourceRef(s)) return Fail(Error("invalid original App delivery source"));
  }
  if (!ValidateExternalCaptures(d.Captures) || d.OmittedCaptures < 0) {
    return Fail(Error("invalid original delivery captures"));
  }
  QUILLOMAR_TRY(ValidateQuerySummaries(d.Queries, d.OmittedQueries));
  json::Value data = json::Value::Object();
  for (const auto& member : d.Data) data.Add(member.first, member.second);
  return ValidateJSONValue(data, 0);
}

Status ValidateOriginalDeliveryFile(const OriginalAppDelivery& d, const ItemContent& item) {
  QUILLOMAR_TRY(ValidateOriginalAppDelivery(d));
  const ItemOrigin& o = item.Origin;
  const bool sameInstance = o.AppInstance.has_value() == d.AppInstance.has_value() &&
                            (!o.AppInstance || *o.AppInstance == *d.AppInstance);
  if (!sameInstance || !item.Original || item.Original->ResultID != d.ResultID || o.AppID != d.AppID ||
      o.AppRevisionID != d.AppRevisionID || o.RunID != d.RunID) {
    return Fail(Error("original delivery differs from file source"));
  }
  for (const ItemArtifact& a : d.Attachments) {
    if (a.Path == item.Original->File.Path && a.ContentHash == item.Original->File.ContentHash) return Ok();
  }
  return Fail(Error("original file is not in the delivery attachment list"));
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OriginalAppParameter)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OriginalAppDelivery)

}  // namespace quillomar::portable
