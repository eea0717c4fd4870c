// Playbook objects of a Delivery: which playbook file (a Markdown rule file of the Doveza) a Delivery follows,
// whether the Delivery creates it, and the rule changes it proposes. Pure functions, safe on any thread.
//
// Members each change kind uses (all others must be empty; required ones single-line and not blank):
//   add         section (200 bytes), text (2000); optional after (2000)
//   edit        section (200), from (2000), text (2000)
//   delete      section (200), from (2000)
//   addSection  heading (200)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct DeliveryObject;
struct OutcomeGroupDefinition;

struct PlaybookChange {
  std::string ID;
  std::string Kind;  // "add", "edit", "delete" or "addSection"
  std::string Section;
  std::string Heading;
  std::string After;
  std::string From;
  std::string Text;
  std::string By;
  std::string At;
  std::string Suggestion;
};
constexpr auto FieldsOf(RecordTag<PlaybookChange>) {
  return FieldTable{Field("id", &PlaybookChange::ID),
                    Field("kind", &PlaybookChange::Kind),
                    FieldOmitEmpty("section", &PlaybookChange::Section),
                    FieldOmitEmpty("heading", &PlaybookChange::Heading),
                    FieldOmitEmpty("after", &PlaybookChange::After),
                    FieldOmitEmpty("from", &PlaybookChange::From),
                    FieldOmitEmpty("text", &PlaybookChange::Text),
                    FieldOmitEmpty("by", &PlaybookChange::By),
                    Field("at", &PlaybookChange::At),
                    FieldOmitEmpty("suggestion", &PlaybookChange::Suggestion)};
}

inline constexpr size_t kMaxPlaybookChanges = 200;

// One playbook file saved by a confirmation. `created` is true exactly when there was no file before.
struct OutcomePlaybookSave {
  std::string ObjectID;  // a "playbook" object of the Outcome's Delivery configuration; one save per object
  std::string Path;
  std::string BeforeHash;
  std::string ContentHash;
  std::map<std::string, std::string> Picks;  // clash choices: identity -> "mine" or "current"
  bool Created = false;
  int64_t Saved = 0;
  int64_t Duplicate = 0;
  int64_t Kept = 0;
};
constexpr auto FieldsOf(RecordTag<OutcomePlaybookSave>) {
  return FieldTable{Field("objectId", &OutcomePlaybookSave::ObjectID),
                    Field("path", &OutcomePlaybookSave::Path),
                    FieldOmitEmpty("beforeHash", &OutcomePlaybookSave::BeforeHash),
                    Field("contentHash", &OutcomePlaybookSave::ContentHash),
                    FieldOmitEmpty("picks", &OutcomePlaybookSave::Picks),
                    FieldOmitEmpty("created", &OutcomePlaybookSave::Created),
                    Field("saved", &OutcomePlaybookSave::Saved),
                    Field("duplicate", &OutcomePlaybookSave::Duplicate),
                    Field("kept", &OutcomePlaybookSave::Kept)};
}

inline constexpr size_t kMaxPlaybookPicks = 200;

// A "playbook" object, inside a Delivery Preset or not.
Status validatePlaybookObject(bool inPreset, const DeliveryObject& object);
// "invalid playbook change identity", "invalid playbook change time", "invalid playbook change".
Status validatePlaybookChange(const PlaybookChange& change);
// "invalid saved playbook record", "invalid playbook clash choice".
Status ValidateOutcomePlaybookSaves(const std::vector<OutcomePlaybookSave>& saves, const OutcomeGroupDefinition& group);

QUILLOMAR_PORTABLE_RECORD_EXTERN(PlaybookChange)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomePlaybookSave)

}  // namespace quillomar::portable
