#include "core/PortableContractLib/model/deliveryevents.h"

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/timefmt.h"

namespace quillomar::portable {
namespace deliveryevents_impl {

// 1 to 64 characters from a-z, 0-9 and "_".
bool EventWord(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool FileAction(std::string_view a) {
  return a == "file_added" || a == "file_replaced" || a == "file_removed" || a == "file_renamed";
}

bool OtherKnownAction(std::string_view a) {
  return a == "chat_started" || a == "app_run" || a == "handover" || a == "description_edited";
}

}  // namespace deliveryevents_impl

bool DeliveryEvent::FileEvent() const { return deliveryevents_impl::FileAction(Action); }

bool validDeliveryEventMeans(const DeliveryEventMeans& m) {
  if (!deliveryevents_impl::EventWord(m.Kind)) return false;
  if (!ValidText(m.Name, 4096, false) || !ValidText(m.RunID, 256, false) || !ValidText(m.Action, 256, false)) {
    return false;
  }
  if (!m.ChatObjectID.empty() && !ValidEntityID(m.ChatObjectID)) return false;
  if (!m.AppID.empty() && !ValidEntityID(m.AppID)) return false;
  if (!m.ExternalAssistant.empty() && !ValidExternalAssistantName(m.ExternalAssistant)) return false;
  if (m.Kind == "app") return !m.AppID.empty() && m.ChatObjectID.empty() && m.ExternalAssistant.empty();
  if (m.Kind == "chat") return !m.ChatObjectID.empty() && m.AppID.empty() && m.ExternalAssistant.empty();
  if (m.Kind == "manual") {
    return m.ChatObjectID.empty() && m.AppID.empty() && m.RunID.empty() && m.ExternalAssistant.empty();
  }
  if (m.Kind == "external") return !m.ExternalAssistant.empty() && m.ChatObjectID.empty() && m.AppID.empty();
  return true;
}

Status ValidateDeliveryEvent(const DeliveryEvent& e) {
  using namespace deliveryevents_impl;
  if (!ParseRFC3339(e.At)) return Fail(Error("invalid Delivery event time"));
  if (!ValidEntityID(e.ActorID) || !ValidText(e.ActorName, 4096, false)) {
    return Fail(Error("invalid Delivery event actor"));
  }
  if (!EventWord(e.Action)) return Fail(Error("invalid Delivery event action"));
  if (!validDeliveryEventMeans(e.Means)) return Fail(Error("invalid Delivery event means"));
  if (!ValidText(e.Note, 512, false)) return Fail(Error("invalid Delivery event note"));
  if (!e.ContentHash.empty() && !ValidDigest(e.ContentHash)) return Fail(Error("invalid Delivery event content hash"));
  if (e.FileEvent()) {
    if (!ValidEntityID(e.ItemID) || !ValidDeliveryFilePath(e.Path)) {
      return Fail(Error("a Delivery file event names its file"));
    }
    const bool rename = e.Action == "file_renamed";
    if (rename != !e.OldPath.empty() || (rename && (!ValidDeliveryFilePath(e.OldPath) || e.OldPath == e.Path))) {
      return Fail(Error("a Delivery rename names its old and new path"));
    }
    return Ok();
  }
  if (OtherKnownAction(e.Action)) {
    if (e.Action == "chat_started" && e.Means.Kind != "chat") return Fail(Error("a started Chat names its Chat"));
    if (!e.ItemID.empty() || !e.Path.empty() || !e.OldPath.empty()) {
      return Failf("Delivery event %q names no file", e.Action);
    }
    return Ok();
  }
  if ((!e.ItemID.empty() && !ValidEntityID(e.ItemID)) || (!e.Path.empty() && !ValidDeliveryFilePath(e.Path)) ||
      (!e.OldPath.empty() && !ValidDeliveryFilePath(e.OldPath))) {
    return Fail(Error("invalid Delivery event file"));
  }
  return Ok();
}

Status KnownDeliveryEvent(const DeliveryEvent& e) {
  using namespace deliveryevents_impl;
  if (!FileAction(e.Action) && !OtherKnownAction(e.Action)) return Failf("unknown Delivery event %q", e.Action);
  const std::string& k = e.Means.Kind;
  if (k != "app" && k != "chat" && k != "manual" && k != "external") {
    return Failf("unknown Delivery event means %q", k);
  }
  return Ok();
}

Status ValidateDeliveryEvents(const std::vector<DeliveryEvent>& events, int64_t omitted) {
  if (events.size() > kMaxDeliveryTimelineEvents || omitted < 0 ||
      (omitted > 0 && events.size() < kMaxDeliveryTimelineEvents)) {
    return Fail(Error("invalid Delivery timeline size"));
  }
  for (const DeliveryEvent& e : events) QUILLOMAR_TRY(ValidateDeliveryEvent(e));
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryEventMeans)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryEvent)

}  // namespace quillomar::portable
