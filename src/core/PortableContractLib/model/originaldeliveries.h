// Original App deliveries: the immutable record of what one App run delivered into a Delivery (the App, revision,
// run and Action, who ran it, the parameters as shown, the attached files, and the sources, queries and captures
// behind them). An App Item whose file the person may edit points at it through `original.deliveryRef`. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/itemcontent.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

// A parameter as it was shown to the person.
struct OriginalAppParameter {
  std::string Label;
  std::string Value;
};
constexpr auto FieldsOf(RecordTag<OriginalAppParameter>) {
  return FieldTable{Field("label", &OriginalAppParameter::Label), Field("value", &OriginalAppParameter::Value)};
}

struct OriginalAppDelivery {
  std::optional<ItemAppInstance> AppInstance;
  std::string ResultID;
  std::string Title;
  std::string Body;
  ItemJSONObject Data;
  std::string AppID;
  std::string AppRevisionID;
  std::string RunID;
  std::string AppName;
  std::string ActionName;
  std::vector<OriginalAppParameter> Parameters;
  std::string ActorID;
  std::string ActorName;
  std::string ProducedAt;
  std::vector<ItemArtifact> Attachments;
  std::vector<AppSourceRef> Sources;
  int64_t OmittedSources = 0;
  std::vector<QuerySummary> Queries;
  int64_t OmittedQueries = 0;
  std::vector<ExternalCapture> Captures;
  int64_t OmittedCaptures = 0;
};
constexpr auto FieldsOf(RecordTag<OriginalAppDelivery>) {
  return FieldTable{FieldOmitEmpty("appInstance", &OriginalAppDelivery::AppInstance),
                    Field("resultId", &OriginalAppDelivery::ResultID),
                    Field("title", &OriginalAppDelivery::Title),
                    FieldOmitEmpty("body", &OriginalAppDelivery::Body),
                    FieldOmitEmpty("data", &OriginalAppDelivery::Data),
                    Field("appId", &OriginalAppDelivery::AppID),
                    Field("appRevisionId", &OriginalAppDelivery::AppRevisionID),
                    Field("runId", &OriginalAppDelivery::RunID),
                    Field("appName", &OriginalAppDelivery::AppName),
                    FieldOmitEmpty("actionName", &OriginalAppDelivery::ActionName),
                    FieldOmitEmpty("parameters", &OriginalAppDelivery::Parameters),
                    Field("actorId", &OriginalAppDelivery::ActorID),
                    FieldOmitEmpty("actorName", &OriginalAppDelivery::ActorName),
                    Field("producedAt", &OriginalAppDelivery::ProducedAt),
                    Field("attachments", &OriginalAppDelivery::Attachments),
                    FieldOmitEmpty("sources", &OriginalAppDelivery::Sources),
                    FieldOmitEmpty("omittedSources", &OriginalAppDelivery::OmittedSources),
                    FieldOmitEmpty("queries", &OriginalAppDelivery::Queries),
                    FieldOmitEmpty("omittedQueries", &OriginalAppDelivery::OmittedQueries),
                    FieldOmitEmpty("captures", &OriginalAppDelivery::Captures),
                    FieldOmitEmpty("omittedCaptures", &OriginalAppDelivery::OmittedCaptures)};
}

inline constexpr size_t kMaxOriginalAppParameters = 16;
inline constexpr size_t kMaxOriginalAttachments = 500;

Status ValidateOriginalAppDelivery(const OriginalAppDelivery& delivery);
// The record is valid, the Item names the same App instance, result, App, revision and run, and its original file
// is one of the record's attachments: "original delivery differs from file source", "original file is not in the
// delivery attachment list".
Status ValidateOriginalDeliveryFile(const OriginalAppDelivery& delivery, const ItemContent& item);

QUILLOMAR_PORTABLE_RECORD_EXTERN(OriginalAppParameter)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OriginalAppDelivery)

}  // namespace quillomar::portable
