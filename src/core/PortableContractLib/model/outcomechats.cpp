#include "core/PortableContractLib/model/outcomechats.h"

#include <set>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/sharedchecks.h"

namespace quillomar::portable {

Status ValidateOutcomeChats(const std::vector<OutcomeChat>& chats) {
  if (chats.size() > kMaxOutcomeChats) return Fail(Error("too many associated chats"));
  std::set<std::string_view> ids;
  for (const OutcomeChat& c : chats) {
    if (!ValidDigest(c.ID) || ids.contains(c.ID) || !ValidText(c.SessionID, 256, true) ||
        !ValidText(c.Title, 4096, true) || !ValidDigest(c.ContentHash) || c.SizeBytes < 1 ||
        c.SizeBytes > kMaxOutcomeChatBytes || c.MessageCount < 0) {
      return Fail(Error("invalid associated chat"));
    }
    if (!ValidTime(c.Through, true)) return Fail(Error("invalid associated chat cutoff"));
    if (!c.LastMessageAt.empty() && !ValidTime(c.LastMessageAt, true)) {
      return Fail(Error("invalid associated chat last message time"));
    }
    ids.insert(c.ID);
  }
  return Ok();
}

}  // namespace quillomar::portable
