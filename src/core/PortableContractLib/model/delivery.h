// A Delivery's configuration (the Apps, Chats, Doveza files and folders, playbooks, Data & skills items and earlier
// submitted deliveries it works with, its tags, the Preset it came from and the handovers of outside assistants) and
// the Delivery Preset, a saved reusable configuration. Their validation, the byte budget that bounds them, the strict
// decoding of one object, and the small questions other code asks of them. Pure functions, safe on any thread.
//
// Limits: 256 objects per list, at most 32 of them Chats; 64 tags of at most 128 bytes; titles 4096 bytes; usage and
// opening instructions 8192; reference reasons 400; Chat sessions 256; 256 removed AI references per Chat; Preset
// Delivery descriptions 1 MiB; the whole record 4 MiB of canonical JSON.
//
// Each object kind except "app" and "chat" claims one key in the list's common scope, compared as exact text:
//   "file:" + path, "folder:" + path, "playbook:" + path, "capability:" + capabilityId, "delivery:" + outcomeId.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appparams.h"
#include "core/PortableContractLib/model/externalcaptures.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/outcomechats.h"
#include "core/PortableContractLib/model/playbooks.h"
#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/model/runtimeconfig.h"
#include "core/base/result.h"

namespace quillomar::portable {

// Kinds: "app", "chat", "file", "folder", "playbook", "capability", "earlierDelivery".
struct DeliveryObject {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string AppID;
  std::optional<AppParameterSnapshot> Parameters;
  std::string AppDataFolder;
  std::string CapabilityID;
  std::optional<RuntimeConfigurationValues> RuntimeConfiguration;
  std::string UsageInstructions;
  std::string Path;
  std::string SessionID;
  std::string OutcomeID;
  std::string RevisionID;
  std::string SubmittedAt;
  bool StartedFrom = false;
  std::string ReferencedBy;
  std::string ReferenceReason;
  std::optional<OutcomeChat> Snapshot;
  std::string PlaybookMode;
  std::string PlaybookBase;
  bool PlaybookNew = false;
  std::string PlaybookDescription;
  std::vector<PlaybookChange> PlaybookChanges;
  std::vector<std::string> PlaybookDeclined;
  std::vector<std::string> ReferencesRemoved;

  // The saved snapshot's session when there is one, else SessionID.
  std::string ChatSessionID() const { return Snapshot ? Snapshot->SessionID : SessionID; }
  bool ChatStarted() const { return !SessionID.empty() || Snapshot.has_value(); }
  bool ChatDraftOnly() const { return Kind == "chat" && !ChatStarted() && UsageInstructions.empty(); }
  bool AttachedEarlierDelivery() const { return Kind == "earlierDelivery" && ReferencedBy.empty(); }
  bool AIReferencedDelivery() const { return Kind == "earlierDelivery" && !ReferencedBy.empty(); }
};
constexpr auto FieldsOf(RecordTag<DeliveryObject>) {
  return FieldTable{Field("id", &DeliveryObject::ID),
                    Field("kind", &DeliveryObject::Kind),
                    FieldOmitEmpty("title", &DeliveryObject::Title),
                    FieldOmitEmpty("appId", &DeliveryObject::AppID),
                    FieldOmitEmpty("parameters", &DeliveryObject::Parameters),
                    FieldOmitEmpty("appDataFolder", &DeliveryObject::AppDataFolder),
                    FieldOmitEmpty("capabilityId", &DeliveryObject::CapabilityID),
                    FieldOmitEmpty("runtimeConfiguration", &DeliveryObject::RuntimeConfiguration),
                    FieldOmitEmpty("usageInstructions", &DeliveryObject::UsageInstructions),
                    FieldOmitEmpty("path", &DeliveryObject::Path),
                    FieldOmitEmpty("sessionId", &DeliveryObject::SessionID),
                    FieldOmitEmpty("outcomeId", &DeliveryObject::OutcomeID),
                    FieldOmitEmpty("revisionId", &DeliveryObject::RevisionID),
                    FieldOmitEmpty("submittedAt", &DeliveryObject::SubmittedAt),
                    FieldOmitEmpty("startedFrom", &DeliveryObject::StartedFrom),
                    FieldOmitEmpty("referencedBy", &DeliveryObject::ReferencedBy),
                    FieldOmitEmpty("referenceReason", &DeliveryObject::ReferenceReason),
                    FieldOmitEmpty("snapshot", &DeliveryObject::Snapshot),
                    FieldOmitEmpty("playbookMode", &DeliveryObject::PlaybookMode),
                    FieldOmitEmpty("playbookBase", &DeliveryObject::PlaybookBase),
                    FieldOmitEmpty("playbookNew", &DeliveryObject::PlaybookNew),
                    FieldOmitEmpty("playbookDescription", &DeliveryObject::PlaybookDescription),
                    FieldOmitEmpty("playbookChanges", &DeliveryObject::PlaybookChanges),
                    FieldOmitEmpty("playbookDeclined", &DeliveryObject::PlaybookDeclined),
                    FieldOmitEmpty("referencesRemoved", &DeliveryObject::ReferencesRemoved)};
}

// An object is always read strictly, whatever the surrounding record's reader allows: a member no field declares
// is refused.
Status FromJSON(const json::Value& v, DeliveryObject& object, const json::DecodeOptions& options);
// One object from its JSON bytes (DecodeStrict): unknown members and trailing data refused, numbers kept exact.
Status DecodeDeliveryObject(std::string_view payload, DeliveryObject& object);

struct DeliveryConfiguration {
  std::vector<DeliveryObject> Objects;
  std::vector<std::string> Tags;
  std::string PresetID;
  std::vector<ExternalHandover> Handovers;

  // The attached (not AI-referenced) earlier deliveries, in list order.
  std::vector<DeliveryObject> EarlierDeliveries() const;
  // Some Chat lists the delivery in referencesRemoved (exact match).
  bool ReferenceRemoved(std::string_view deliveryID) const;
  // Both identities non-empty and an attached earlier delivery names exactly them.
  bool AdmitsEarlierDelivery(std::string_view outcomeID, std::string_view revisionID) const;
  // One entry per "folder" or "file" object in list order, labelled by its title or "Reference folder" /
  // "Reference file".
  std::vector<ScopeRef> ReferenceScope() const;
};
constexpr auto FieldsOf(RecordTag<DeliveryConfiguration>) {
  return FieldTable{Field("objects", &DeliveryConfiguration::Objects), Field("tags", &DeliveryConfiguration::Tags),
                    FieldOmitEmpty("presetId", &DeliveryConfiguration::PresetID),
                    FieldOmitEmpty("handovers", &DeliveryConfiguration::Handovers)};
}

struct DeliveryPresetIcon {
  std::string Text;   // at most 8 code points and 32 bytes
  std::string Color;  // "#rrggbb", lower case
};
constexpr auto FieldsOf(RecordTag<DeliveryPresetIcon>) {
  return FieldTable{FieldOmitEmpty("text", &DeliveryPresetIcon::Text),
                    FieldOmitEmpty("color", &DeliveryPresetIcon::Color)};
}

// The delivery a Preset or an App was saved from.
struct DeliverySource {
  std::string DeliveryID;
  std::string OutcomeID;
  std::string RevisionID;
  std::string ChatID;
  std::string Title;
};
constexpr auto FieldsOf(RecordTag<DeliverySource>) {
  return FieldTable{FieldOmitEmpty("deliveryId", &DeliverySource::DeliveryID),
                    FieldOmitEmpty("outcomeId", &DeliverySource::OutcomeID),
                    FieldOmitEmpty("revisionId", &DeliverySource::RevisionID),
                    FieldOmitEmpty("chatId", &DeliverySource::ChatID),
                    FieldOmitEmpty("title", &DeliverySource::Title)};
}

struct DeliveryPresetDefinition {
  int64_t FormatVersion = 0;
  std::string ID;
  std::string Title;
  std::vector<DeliveryObject> Objects;
  std::vector<std::string> Tags;
  std::string DeliveryTitle;
  std::string DeliveryDescription;
  std::string DeliveryDirectory;
  std::optional<DeliverySource> Source;
  std::optional<DeliveryPresetIcon> Icon;
};
constexpr auto FieldsOf(RecordTag<DeliveryPresetDefinition>) {
  return FieldTable{Field("formatVersion", &DeliveryPresetDefinition::FormatVersion),
                    Field("id", &DeliveryPresetDefinition::ID),
                    Field("title", &DeliveryPresetDefinition::Title),
                    Field("objects", &DeliveryPresetDefinition::Objects),
                    FieldOmitEmpty("tags", &DeliveryPresetDefinition::Tags),
                    FieldOmitEmpty("deliveryTitle", &DeliveryPresetDefinition::DeliveryTitle),
                    FieldOmitEmpty("deliveryDescription", &DeliveryPresetDefinition::DeliveryDescription),
                    FieldOmitEmpty("deliveryDirectory", &DeliveryPresetDefinition::DeliveryDirectory),
                    FieldOmitEmpty("source", &DeliveryPresetDefinition::Source),
                    FieldOmitEmpty("icon", &DeliveryPresetDefinition::Icon)};
}

inline constexpr size_t kMaxDeliveryObjects = 256;
inline constexpr size_t kMaxDeliveryChats = 32;
inline constexpr size_t kMaxDeliveryTags = 64;
inline constexpr size_t kMaxDeliveryConfigurationBytes = 4194304;

// Preset provenance, objects, tags, handovers, budget.
Status ValidateDeliveryConfiguration(const DeliveryConfiguration& configuration);
// Identity and non-emptiness, objects, Preset inputs, tags, Delivery title and description, save location, source,
// icon, budget.
Status ValidateDeliveryPreset(const DeliveryPresetDefinition& preset);
Status ValidateDeliverySource(const std::optional<DeliverySource>& source);
// Also the tags of App tag sets: "too many Delivery tags", "Delivery tags must be distinct nonempty labels".
Status validateDeliveryTags(const std::vector<std::string>& tags);
// The canonical encoding within 4 MiB ("Delivery configuration exceeds its byte budget"), then the portable value
// bounds of the encoding read back.
Status deliveryConfigurationBudget(const DeliveryConfiguration& configuration);
Status deliveryConfigurationBudget(const DeliveryPresetDefinition& preset);
Status validateDeliveryObjects(const std::vector<DeliveryObject>& objects, bool inPreset);
Status validatePresetIcon(const std::optional<DeliveryPresetIcon>& icon);

QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryObject)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryConfiguration)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryPresetIcon)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliverySource)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryPresetDefinition)

}  // namespace quillomar::portable
