// Moves across the Items of one Outcome group and against the file choices of its confirmation.
#include <map>
#include <string>

#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::portable {

Status validateGroupMoves(const OutcomeGroupDefinition& group) {
  std::map<std::string, int> counts;
  for (const ItemContent& item : group.Items) {
    for (const ItemFileChange& c : item.FileChanges) ++counts[pathrules::NormalizeRelativePath(c.Path)];
  }
  for (const ItemContent& item : group.Items) {
    QUILLOMAR_TRY(validateItemMoves(item));
    for (const ItemFileChange& c : item.FileChanges) {
      if (!c.MovePeer.empty() && counts[pathrules::NormalizeRelativePath(c.Path)] != 1) {
        return Fail(Error("move endpoints cannot overlap other Item proposals"));
      }
    }
  }
  return Ok();
}

Status validateAppliedMoves(const std::vector<OutcomeAppliedFile>& files, const OutcomeGroupDefinition& group) {
  QUILLOMAR_TRY(validateGroupMoves(group));
  std::map<std::string, const OutcomeAppliedFile*> applied;
  for (const OutcomeAppliedFile& f : files) applied[appliedFileKey(f.ItemID, f.SourcePath)] = &f;
  for (const ItemContent& item : group.Items) {
    for (const ItemFileChange& c : item.FileChanges) {
      if (c.MovePeer.empty()) continue;
      auto self = applied.find(appliedFileKey(item.ID, c.Path));
      auto peer = applied.find(appliedFileKey(item.ID, c.MovePeer));
      if (self == applied.end() || peer == applied.end() ||
          (self->second->Choice == "apply") != (peer->second->Choice == "apply")) {
        return Fail(Error("move must be applied or skipped as a whole"));
      }
      if (self->second->Choice == "apply" && self->second->DestinationPath != c.Path) {
        return Fail(Error("move destination cannot be changed by a file-copy choice"));
      }
    }
  }
  return Ok();
}

}  // namespace quillomar::portable
