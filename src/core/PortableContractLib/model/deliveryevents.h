// Delivery events: the timeline of what happened to a Delivery (files added, replaced, renamed and removed, Chats
// started, App runs, handovers, description edits), each with its time, actor and means. Validation of one event, the
// check that an event is of a known kind, and the validation of a timeline. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

// How an event was done.
struct DeliveryEventMeans {
  std::string Kind;  // "app", "chat", "manual", "external", or a well-formed kind not known here
  std::string Name;
  std::string ChatObjectID;
  std::string AppID;
  std::string RunID;
  std::string Action;
  std::string ExternalAssistant;
};
constexpr auto FieldsOf(RecordTag<DeliveryEventMeans>) {
  return FieldTable{Field("kind", &DeliveryEventMeans::Kind),
                    FieldOmitEmpty("name", &DeliveryEventMeans::Name),
                    FieldOmitEmpty("chatObjectId", &DeliveryEventMeans::ChatObjectID),
                    FieldOmitEmpty("appId", &DeliveryEventMeans::AppID),
                    FieldOmitEmpty("runId", &DeliveryEventMeans::RunID),
                    FieldOmitEmpty("action", &DeliveryEventMeans::Action),
                    FieldOmitEmpty("externalAssistant", &DeliveryEventMeans::ExternalAssistant)};
}

struct DeliveryEvent {
  std::string At;
  std::string ActorID;
  std::string ActorName;
  std::string Action;
  DeliveryEventMeans Means;
  std::string ItemID;
  std::string Path;
  std::string OldPath;
  std::string ContentHash;
  std::string Note;

  // "file_added", "file_replaced", "file_removed" or "file_renamed".
  bool FileEvent() const;
};
constexpr auto FieldsOf(RecordTag<DeliveryEvent>) {
  return FieldTable{Field("at", &DeliveryEvent::At),
                    Field("actorId", &DeliveryEvent::ActorID),
                    FieldOmitEmpty("actorName", &DeliveryEvent::ActorName),
                    Field("action", &DeliveryEvent::Action),
                    Field("means", &DeliveryEvent::Means),
                    FieldOmitEmpty("itemId", &DeliveryEvent::ItemID),
                    FieldOmitEmpty("path", &DeliveryEvent::Path),
                    FieldOmitEmpty("oldPath", &DeliveryEvent::OldPath),
                    FieldOmitEmpty("contentHash", &DeliveryEvent::ContentHash),
                    FieldOmitEmpty("note", &DeliveryEvent::Note)};
}

inline constexpr size_t kMaxDeliveryTimelineEvents = 2000;

// The event is well formed; well-formed events of unknown kinds and means pass.
Status ValidateDeliveryEvent(const DeliveryEvent& event);
// The action and the means kind are known: "unknown Delivery event %q", "unknown Delivery event means %q".
Status KnownDeliveryEvent(const DeliveryEvent& event);
// At most 2000 events; omitted events only behind a full window of 2000 ("invalid Delivery timeline size"); then
// each event in order.
Status ValidateDeliveryEvents(const std::vector<DeliveryEvent>& events, int64_t omitted);
bool validDeliveryEventMeans(const DeliveryEventMeans& means);

QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryEventMeans)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryEvent)

}  // namespace quillomar::portable
