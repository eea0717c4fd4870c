#include "core/PortableContractLib/model/playbooks.h"

#include <map>
#include <set>
#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {
namespace playbooks_impl {

bool SingleLineText(std::string_view s, size_t maxBytes, bool required) {
  return ValidText(s, maxBytes, required) && s.find_first_of("\r\n") == std::string_view::npos;
}

bool ChangeMembersFit(const PlaybookChange& c) {
  if (c.Kind == "add") {
    return SingleLineText(c.Section, 200, true) && SingleLineText(c.Text, 2000, true) &&
           SingleLineText(c.After, 2000, false) && c.Heading.empty() && c.From.empty();
  }
  if (c.Kind == "edit") {
    return SingleLineText(c.Section, 200, true) && SingleLineText(c.From, 2000, true) &&
           SingleLineText(c.Text, 2000, true) && c.Heading.empty() && c.After.empty();
  }
  if (c.Kind == "delete") {
    return SingleLineText(c.Section, 200, true) && SingleLineText(c.From, 2000, true) && c.Heading.empty() &&
           c.After.empty() && c.Text.empty();
  }
  if (c.Kind == "addSection") {
    return SingleLineText(c.Heading, 200, true) && c.Section.empty() && c.After.empty() && c.From.empty() &&
           c.Text.empty();
  }
  return false;
}

}  // namespace playbooks_impl

Status validatePlaybookChange(const PlaybookChange& c) {
  if (!ValidEntityID(c.ID) || (!c.By.empty() && !ValidEntityID(c.By)) ||
      (!c.Suggestion.empty() && !ValidEntityID(c.Suggestion))) {
    return Fail(Error("invalid playbook change identity"));
  }
  if (!ValidTime(c.At, true)) return Fail(Error("invalid playbook change time"));
  if (!playbooks_impl::ChangeMembersFit(c)) return Fail(Error("invalid playbook change"));
  return Ok();
}

Status validatePlaybookObject(bool inPreset, const DeliveryObject& o) {
  if (!ValidDeliveryFilePath(o.Path) || !o.AppID.empty() || o.Parameters || !o.CapabilityID.empty() ||
      o.RuntimeConfiguration || !o.SessionID.empty() || o.Snapshot) {
    return Fail(Error("choose a playbook file in the Doveza"));
  }
  if (!o.PlaybookMode.empty() && o.PlaybookMode != "follow") return Fail(Error("invalid playbook mode"));
  if (!o.PlaybookBase.empty() && !ValidDigest(o.PlaybookBase)) return Fail(Error("invalid playbook base save"));
  if (!ValidText(o.PlaybookDescription, 2000, false) || (!o.PlaybookDescription.empty() && !o.PlaybookNew)) {
    return Fail(Error("only a new playbook carries its description"));
  }
  if (inPreset && (o.PlaybookNew || !o.PlaybookChanges.empty() || !o.PlaybookDeclined.empty())) {
    return Fail(Error("a preset can only attach an existing playbook"));
  }
  if (o.PlaybookMode == "follow" && !o.PlaybookChanges.empty()) {
    return Fail(Error("a Follow only playbook can't have changes"));
  }
  if (o.PlaybookChanges.size() > kMaxPlaybookChanges || o.PlaybookDeclined.size() > kMaxPlaybookChanges) {
    return Fail(Error("too many playbook changes"));
  }
  std::set<std::string_view> ids;
  for (const PlaybookChange& c : o.PlaybookChanges) {
    QUILLOMAR_TRY(validatePlaybookChange(c));
    if (!ids.insert(c.ID).second) return Fail(Error("duplicate playbook change"));
  }
  for (const std::string& declined : o.PlaybookDeclined) {
    if (!ValidEntityID(declined)) return Fail(Error("invalid declined playbook suggestion"));
  }
  return Ok();
}

Status ValidateOutcomePlaybookSaves(const std::vector<OutcomePlaybookSave>& saves, const OutcomeGroupDefinition& group) {
  std::map<std::string_view, const DeliveryObject*> objects;
  if (group.Configuration) {
    for (const DeliveryObject& o : group.Configuration->Objects) {
      if (o.Kind == "playbook") objects.emplace(o.ID, &o);
    }
  }
  std::set<std::string_view> used;
  for (const OutcomePlaybookSave& s : saves) {
    auto object = objects.find(s.ObjectID);
    if (object == objects.end() || used.contains(s.ObjectID) || s.Path != object->second->Path ||
        !ValidDeliveryFilePath(s.Path) || !ValidDigest(s.ContentHash) ||
        (!s.BeforeHash.empty() && !ValidDigest(s.BeforeHash)) || s.Created != s.BeforeHash.empty() || s.Saved < 0 ||
        s.Duplicate < 0 || s.Kept < 0 || s.Picks.size() > kMaxPlaybookPicks) {
      return Fail(Error("invalid saved playbook record"));
    }
    for (const auto& pick : s.Picks) {
      if (!ValidEntityID(pick.first) || (pick.second != "mine" && pick.second != "current")) {
        return Fail(Error("invalid playbook clash choice"));
      }
    }
    used.insert(s.ObjectID);
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(PlaybookChange)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomePlaybookSave)

}  // namespace quillomar::portable
