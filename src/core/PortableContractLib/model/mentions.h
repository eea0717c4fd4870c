// Mentions in the Markdown description and notes of a Delivery: links of the form
//   [@label](quillomar:<kind>/<target>)
// that name Doveza files, folders and playbooks, Apps, Data & skills items, files of the Delivery and exact versions
// of earlier deliveries. The parser, the list of a text's mentions, and the mentions a new text adds to an old one.
// Pure functions, safe on any thread.
//
//   kind                              target (segments between "/", each percent-decoded)
//   "file", "folder", "playbook"      one segment, a valid Delivery file path                -> Path
//   "app", "capability", "deliveryFile"  one non-empty segment                               -> ID
//   "earlierDelivery"                 an Outcome identity, then 64 lower-case hex digits      -> OutcomeID, RevisionID
//
// A mention's identity is its kind, ":" and its path, identity, or Outcome and revision joined by ":"; the label is
// not part of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::portable {

struct DescriptionMention {
  std::string Kind;
  std::string ID;
  std::string Path;
  std::string OutcomeID;
  std::string RevisionID;
  std::string Label;

  std::string Identity() const;
};

// One matched link (the whole link, the raw label, the kind, the target); nothing when it is no valid mention.
std::optional<DescriptionMention> parseDescriptionMention(std::string_view link, std::string_view rawLabel,
                                                          std::string_view kind, std::string_view target);
// Every valid mention, in order of appearance, repeats included.
std::vector<DescriptionMention> DescriptionMentions(std::string_view text);
// The mentions of the new text whose identity the previous text does not mention, each identity once, in order of
// first appearance.
std::vector<DescriptionMention> AddedDescriptionMentions(std::string_view previous, std::string_view text);

}  // namespace quillomar::portable
