#include "core/PortableContractLib/model/mentions.h"

#include <set>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/base/percent.h"

namespace quillomar::portable {
namespace mentions_impl {

bool ASCIIPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

std::string UnescapeLabel(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && ASCIIPunctuation(raw[i + 1])) {
      out += raw[++i];
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace mentions_impl

std::string DescriptionMention::Identity() const {
  if (Kind == "file" || Kind == "folder" || Kind == "playbook") return Kind + ":" + Path;
  if (Kind == "earlierDelivery") return Kind + ":" + OutcomeID + ":" + RevisionID;
  return Kind + ":" + ID;
}

std::optional<DescriptionMention> parseDescriptionMention(std::string_view /*link*/, std::string_view rawLabel,
                                                          std::string_view kind, std::string_view target) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = target.find('/', start);
    auto decoded = PercentDecode(target.substr(start, slash == std::string_view::npos ? slash : slash - start), false);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  DescriptionMention m;
  m.Kind = std::string(kind);
  m.Label = mentions_impl::UnescapeLabel(rawLabel);
  if (kind == "file" || kind == "folder" || kind == "playbook") {
    if (segments.size() != 1 || !ValidDeliveryFilePath(segments[0])) return std::nullopt;
    m.Path = std::move(segments[0]);
  } else if (kind == "app" || kind == "capability" || kind == "deliveryFile") {
    if (segments.size() != 1 || segments[0].empty()) return std::nullopt;
    m.ID = std::move(segments[0]);
  } else if (kind == "earlierDelivery") {
    if (segments.size() != 2 || !ValidEntityID(segments[0]) || !ValidDigest(segments[1])) return std::nullopt;
    m.OutcomeID = std::move(segments[0]);
    m.RevisionID = std::move(segments[1]);
  } else {
    return std::nullopt;
  }
  return m;
}

std::vector<DescriptionMention> DescriptionMentions(std::string_view text) {
  std::vector<DescriptionMention> out;
  for (const auto& match : FindPatternMatches(Pattern::kDescriptionMention, text)) {
    if (match.size() < 4) continue;
    if (auto m = parseDescriptionMention(match[0], match[1], match[2], match[3])) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<DescriptionMention> AddedDescriptionMentions(std::string_view previous, std::string_view text) {
  std::set<std::string> known;
  for (const DescriptionMention& m : DescriptionMentions(previous)) known.insert(m.Identity());
  std::vector<DescriptionMention> out;
  for (DescriptionMention& m : DescriptionMentions(text)) {
    if (known.insert(m.Identity()).second) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quillomar::portable
