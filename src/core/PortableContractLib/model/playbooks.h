// Playbook objects of a Delivery: which playbook file (a Markdown rule file of the Doveza) a Delivery follows,
// whether the Delivery creates it, and the rule changes it proposes. Pure functions, safe on any thread.
//
// Members each change kind uses (all others must be empty; required ones single-line and not blank):
//   add         section (200 bytes), text (2000); optional after (2000)
//   edit        section (200), from (2000), text (2000)
//   delete      section (200), from (2000)
//   addSection  heading (200)
#pragma once

#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct DeliveryObject;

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
  return std::tuple{Field("id", &PlaybookChange::ID),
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

// A "playbook" object, inside a Delivery Preset or not.
Status validatePlaybookObject(bool inPreset, const DeliveryObject& object);
// "invalid playbook change identity", "invalid playbook change time", "invalid playbook change".
Status validatePlaybookChange(const PlaybookChange& change);

}  // namespace quillomar::portable
