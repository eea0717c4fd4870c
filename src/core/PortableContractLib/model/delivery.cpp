#include "core/PortableContractLib/model/delivery.h"

#include <set>

#include "core/PortableContractLib/model/appdata.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace delivery_impl {

constexpr size_t kMaxTitleBytes = 4096;
constexpr size_t kMaxInstructionBytes = 8192;
constexpr size_t kMaxReferenceReasonBytes = 400;
constexpr size_t kMaxRemovedReferences = 256;
constexpr size_t kMaxPresetDescriptionBytes = 1048576;

// Fields a kind refuses, by name.
enum Refuse : unsigned {
  kAppID = 1,
  kParameters = 2,
  kCapabilityID = 4,
  kRuntimeConfiguration = 8,
  kPath = 16,
  kSessionID = 32,
  kSnapshot = 64,
};

bool HasRefused(const DeliveryObject& o, unsigned refused) {
  return ((refused & kAppID) && !o.AppID.empty()) || ((refused & kParameters) && o.Parameters) ||
         ((refused & kCapabilityID) && !o.CapabilityID.empty()) ||
         ((refused & kRuntimeConfiguration) && o.RuntimeConfiguration) || ((refused & kPath) && !o.Path.empty()) ||
         ((refused & kSessionID) && !o.SessionID.empty()) || ((refused & kSnapshot) && o.Snapshot);
}

bool HasEarlierDeliveryFields(const DeliveryObject& o) {
  return !o.OutcomeID.empty() || !o.RevisionID.empty() || !o.SubmittedAt.empty() || o.StartedFrom ||
         !o.ReferencedBy.empty() || !o.ReferenceReason.empty();
}

bool HasPlaybookFields(const DeliveryObject& o) {
  return !o.PlaybookMode.empty() || !o.PlaybookBase.empty() || o.PlaybookNew || !o.PlaybookDescription.empty() ||
         !o.PlaybookChanges.empty() || !o.PlaybookDeclined.empty();
}

// The state one pass over a list keeps.
struct ObjectsPass {
  bool inPreset = false;
  std::set<std::string> ids;
  std::set<std::string> scopeKeys;
  std::set<std::string> sessions;
  size_t chats = 0;
};

Status ClaimScopeKey(ObjectsPass& pass, std::string key, std::string_view duplicateMessage) {
  if (!pass.scopeKeys.insert(std::move(key)).second) return Fail(Error(std::string(duplicateMessage)));
  return Ok();
}

Status ValidateChat(ObjectsPass& pass, const DeliveryObject& o) {
  const Error invalid("invalid Delivery Chat object");
  if (HasRefused(o, kAppID | kParameters | kCapabilityID | kRuntimeConfiguration | kPath)) return Fail(invalid);
  if (++pass.chats > kMaxDeliveryChats) return Fail(invalid);
  if (o.ChatStarted()) {
    const std::string session = o.ChatSessionID();
    if (pass.inPreset || !ValidText(session, 256, true) || pass.sessions.contains(session)) {
      return Fail(Error("invalid Delivery Chat Session or chat conversation included in a preset"));
    }
    if (o.Snapshot) {
      if (!o.SessionID.empty()) return Fail(Error("a saved Chat snapshot cannot reconnect a live session"));
      QUILLOMAR_TRY(ValidateOutcomeChats({*o.Snapshot}));
    }
    pass.sessions.insert(session);
    return Ok();
  }
  if (pass.inPreset && o.UsageInstructions.empty()) {
    return Fail(Error("a Chat without a session must carry opening instructions"));
  }
  return Ok();
}

Status ValidateKind(ObjectsPass& pass, const DeliveryObject& o) {
  const unsigned kReferenceRefused = kAppID | kParameters | kCapabilityID | kRuntimeConfiguration | kSessionID | kSnapshot;
  if (o.Kind == "app") {
    if (HasRefused(o, kCapabilityID | kRuntimeConfiguration | kPath | kSessionID | kSnapshot) ||
        !ValidEntityID(o.AppID)) {
      return Fail(Error("invalid App instance"));
    }
    if (o.Parameters) QUILLOMAR_TRY(ValidateAppParameterSnapshot(o.Parameters->ContractVersion, o.Parameters->Values));
    return Ok();
  }
  if (o.Kind == "chat") return ValidateChat(pass, o);
  if (o.Kind == "file") {
    if (HasRefused(o, kReferenceRefused) || !ValidDeliveryFilePath(o.Path)) {
      return Fail(Error("choose a file within the Doveza"));
    }
    return ClaimScopeKey(pass, "file:" + o.Path, "a reference file may appear only once in common scope");
  }
  if (o.Kind == "folder") {
    if (HasRefused(o, kReferenceRefused) || (o.Path != "." && !ValidDeliveryFilePath(o.Path))) {
      return Fail(Error("choose a relative reference folder within the Doveza"));
    }
    return ClaimScopeKey(pass, "folder:" + o.Path, "a reference folder may appear only once in common scope");
  }
  if (o.Kind == "playbook") {
    QUILLOMAR_TRY(validatePlaybookObject(pass.inPreset, o));
    return ClaimScopeKey(pass, "playbook:" + o.Path, "a playbook may appear only once in common scope");
  }
  if (o.Kind == "capability") {
    if (HasRefused(o, kAppID | kParameters | kPath | kSessionID | kSnapshot) || !ValidEntityID(o.CapabilityID)) {
      return Fail(Error("invalid Data & skills item"));
    }
    if (o.RuntimeConfiguration) QUILLOMAR_TRY(ValidateRuntimeConfigurationValues(*o.RuntimeConfiguration));
    return ClaimScopeKey(pass, "capability:" + o.CapabilityID,
                         "a Data & skills item may appear only once in this Delivery");
  }
  if (o.Kind == "earlierDelivery") {
    if (HasRefused(o, kReferenceRefused | kPath) || !ValidEntityID(o.OutcomeID) || !ValidDigest(o.RevisionID)) {
      return Fail(Error("choose one exact submitted delivery version"));
    }
    if (!o.SubmittedAt.empty() && !ValidTime(o.SubmittedAt, true)) {
      return Fail(Error("invalid earlier-delivery submission time"));
    }
    return ClaimScopeKey(pass, "delivery:" + o.OutcomeID, "an earlier delivery may appear only once in common scope");
  }
  return Failf("unknown Delivery object kind %q", o.Kind);
}

Status ValidateObject(ObjectsPass& pass, const DeliveryObject& o) {
  if (!ValidEntityID(o.ID) || pass.ids.contains(o.ID) || !ValidText(o.Title, kMaxTitleBytes, false)) {
    return Fail(Error("invalid or duplicate Delivery object identity"));
  }
  if (!o.UsageInstructions.empty() &&
      ((o.Kind != "capability" && o.Kind != "chat") || !ValidUTF8(o.UsageInstructions) ||
       !ValidText(o.UsageInstructions, kMaxInstructionBytes, false))) {
    return Fail(Error("usage or opening instructions must be valid text within their byte budget"));
  }
  if (!o.AppDataFolder.empty() && (o.Kind != "app" || !ValidAppDataFolder(o.AppDataFolder))) {
    return Fail(Error("only an App instance may name a valid App data folder"));
  }
  if (o.Kind != "earlierDelivery" && HasEarlierDeliveryFields(o)) {
    return Fail(Error("only an earlier-delivery object may name a submitted delivery"));
  }
  const bool referenceValid =
      (o.ReferencedBy.empty() || (!pass.inPreset && !o.StartedFrom && ValidEntityID(o.ReferencedBy))) &&
      ValidText(o.ReferenceReason, kMaxReferenceReasonBytes, false) &&
      (o.ReferenceReason.empty() || !o.ReferencedBy.empty());
  if (!referenceValid) {
    return Fail(Error("an AI-referenced delivery names the Chat that referenced it and stays out of presets"));
  }
  if (!o.ReferencesRemoved.empty()) {
    if (o.Kind != "chat" || pass.inPreset || o.ReferencesRemoved.size() > kMaxRemovedReferences) {
      return Fail(Error("only a Chat object may list removed AI references"));
    }
    std::set<std::string_view> removed;
    for (const std::string& id : o.ReferencesRemoved) {
      if (!ValidEntityID(id) || !removed.insert(id).second) {
        return Fail(Error("removed AI references must be distinct delivery IDs"));
      }
    }
  }
  if (o.Kind != "playbook" && HasPlaybookFields(o)) {
    return Fail(Error("only a playbook object may carry playbook changes"));
  }
  pass.ids.insert(o.ID);
  return ValidateKind(pass, o);
}

template <class Record>
Status Budget(const Record& record) {
  auto encoded = EncodeCanonical(record);
  if (!encoded) return Fail(encoded.error());
  if (encoded->size() > kMaxDeliveryConfigurationBytes) {
    return Fail(Error("Delivery configuration exceeds its byte budget"));
  }
  auto value = json::Parse(*encoded);
  if (!value) return Fail(value.error());
  return ValidateJSONValue(*value, 0);
}

}  // namespace delivery_impl

Status FromJSON(const json::Value& v, DeliveryObject& object, const json::DecodeOptions& options) {
  json::DecodeOptions strict = options;
  strict.allowUnknownFields = false;
  return FromJSON<DeliveryObject>(v, object, strict);
}

Status DecodeDeliveryObject(std::string_view payload, DeliveryObject& object) {
  return DecodeStrict(payload, object);
}

std::vector<DeliveryObject> DeliveryConfiguration::EarlierDeliveries() const {
  std::vector<DeliveryObject> out;
  for (const DeliveryObject& o : Objects) {
    if (o.AttachedEarlierDelivery()) out.push_back(o);
  }
  return out;
}

bool DeliveryConfiguration::ReferenceRemoved(std::string_view deliveryID) const {
  for (const DeliveryObject& o : Objects) {
    if (o.Kind != "chat") continue;
    for (const std::string& id : o.ReferencesRemoved) {
      if (id == deliveryID) return true;
    }
  }
  return false;
}

bool DeliveryConfiguration::AdmitsEarlierDelivery(std::string_view outcomeID, std::string_view revisionID) const {
  if (outcomeID.empty() || revisionID.empty()) return false;
  for (const DeliveryObject& o : Objects) {
    if (o.AttachedEarlierDelivery() && o.OutcomeID == outcomeID && o.RevisionID == revisionID) return true;
  }
  return false;
}

std::vector<ScopeRef> DeliveryConfiguration::ReferenceScope() const {
  std::vector<ScopeRef> out;
  for (const DeliveryObject& o : Objects) {
    if (o.Kind != "folder" && o.Kind != "file") continue;
    std::string label = o.Title;
    if (label.empty()) label = o.Kind == "folder" ? "Reference folder" : "Reference file";
    out.push_back(ScopeRef{o.ID, o.Kind, o.Path, std::move(label), ""});
  }
  return out;
}

Status validateDeliveryObjects(const std::vector<DeliveryObject>& objects, bool inPreset) {
  if (objects.size() > kMaxDeliveryObjects) return Fail(Error("too many Delivery objects"));
  delivery_impl::ObjectsPass pass;
  pass.inPreset = inPreset;
  for (const DeliveryObject& o : objects) QUILLOMAR_TRY(delivery_impl::ValidateObject(pass, o));
  return Ok();
}

Status validateDeliveryTags(const std::vector<std::string>& tags) {
  if (tags.size() > kMaxDeliveryTags) return Fail(Error("too many Delivery tags"));
  std::set<std::string_view> seen;
  for (const std::string& tag : tags) {
    if (TrimSpace(tag) != tag || !ValidText(tag, 128, true) || !seen.insert(tag).second) {
      return Fail(Error("Delivery tags must be distinct nonempty labels"));
    }
  }
  return Ok();
}

Status deliveryConfigurationBudget(const DeliveryConfiguration& configuration) {
  return delivery_impl::Budget(configuration);
}

Status deliveryConfigurationBudget(const DeliveryPresetDefinition& preset) { return delivery_impl::Budget(preset); }

Status ValidateDeliverySource(const std::optional<DeliverySource>& source) {
  if (!source) return Ok();
  const DeliverySource& s = *source;
  if (!s.OutcomeID.empty() || !s.RevisionID.empty()) {
    if (!ValidEntityID(s.OutcomeID) || !ValidDigest(s.RevisionID)) {
      return Fail(Error("a saved-from delivery names one exact submitted version"));
    }
  } else if (s.DeliveryID.empty()) {
    return Fail(Error("a saved-from delivery needs its identity"));
  }
  if ((!s.DeliveryID.empty() && !ValidEntityID(s.DeliveryID)) || (!s.ChatID.empty() && !ValidEntityID(s.ChatID))) {
    return Fail(Error("invalid saved-from delivery identity"));
  }
  if (!ValidText(s.Title, delivery_impl::kMaxTitleBytes, false)) return Fail(Error("invalid saved-from delivery title"));
  return Ok();
}

Status validatePresetIcon(const std::optional<DeliveryPresetIcon>& icon) {
  if (!icon) return Ok();
  if (icon->Text.empty() && icon->Color.empty()) return Fail(Error("a Preset icon names a character or a colour"));
  if (TrimSpace(icon->Text) != icon->Text || !ValidText(icon->Text, 32, false) || RuneCount(icon->Text) > 8) {
    return Fail(Error("a Preset icon shows one or two characters"));
  }
  if (!icon->Color.empty() && !MatchPattern(Pattern::kPresetColour, icon->Color)) {
    return Fail(Error("a Preset icon colour is #rrggbb"));
  }
  return Ok();
}

Status ValidateDeliveryConfiguration(const DeliveryConfiguration& c) {
  if (!c.PresetID.empty() && !ValidEntityID(c.PresetID)) return Fail(Error("invalid Preset provenance"));
  QUILLOMAR_TRY(validateDeliveryObjects(c.Objects, false));
  QUILLOMAR_TRY(validateDeliveryTags(c.Tags));
  QUILLOMAR_TRY(ValidateExternalHandovers(c.Handovers));
  return deliveryConfigurationBudget(c);
}

Status ValidateDeliveryPreset(const DeliveryPresetDefinition& p) {
  using namespace delivery_impl;
  const bool hasContent = !p.Objects.empty() || !p.Tags.empty() || !p.DeliveryTitle.empty() ||
                          !p.DeliveryDescription.empty() || !p.DeliveryDirectory.empty();
  if (p.FormatVersion != 1 || !ValidEntityID(p.ID) || !ValidText(p.Title, kMaxTitleBytes, true) || !hasContent) {
    return Fail(Error("invalid Delivery preset identity or empty configuration"));
  }
  QUILLOMAR_TRY(validateDeliveryObjects(p.Objects, true));
  QUILLOMAR_TRY(validatePresetInputs(p.Objects));
  QUILLOMAR_TRY(validateDeliveryTags(p.Tags));
  if (!ValidText(p.DeliveryTitle, kMaxTitleBytes, false) ||
      !ValidText(p.DeliveryDescription, kMaxPresetDescriptionBytes, false)) {
    return Fail(Error("invalid Preset Delivery title or description"));
  }
  if (!p.DeliveryDirectory.empty() && !ValidDeliveryFilePath(p.DeliveryDirectory)) {
    return Fail(Error("choose a relative save location inside the Doveza"));
  }
  QUILLOMAR_TRY(ValidateDeliverySource(p.Source));
  QUILLOMAR_TRY(validatePresetIcon(p.Icon));
  return deliveryConfigurationBudget(p);
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryObject)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryConfiguration)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryPresetIcon)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliverySource)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryPresetDefinition)

}  // namespace quillomar::portable
