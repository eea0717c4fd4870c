// The chats associated with an Outcome, each fixed as an `OutcomeChat` snapshot: which chat session, up to which
// moment, how many messages, and the digest and size of its transcript. A Delivery Chat object carries one as its
// saved snapshot. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct OutcomeChat {
  std::string ID;  // digest, unique within a list
  std::string SessionID;
  std::string Title;
  std::string Through;  // the cutoff, RFC 3339
  int64_t MessageCount = 0;
  std::string LastMessageAt;
  std::string ContentHash;
  int64_t SizeBytes = 0;
};
constexpr auto FieldsOf(RecordTag<OutcomeChat>) {
  return std::tuple{Field("id", &OutcomeChat::ID),
                    Field("sessionId", &OutcomeChat::SessionID),
                    Field("title", &OutcomeChat::Title),
                    Field("through", &OutcomeChat::Through),
                    Field("messageCount", &OutcomeChat::MessageCount),
                    FieldOmitEmpty("lastMessageAt", &OutcomeChat::LastMessageAt),
                    Field("contentHash", &OutcomeChat::ContentHash),
                    Field("sizeBytes", &OutcomeChat::SizeBytes)};
}

inline constexpr size_t kMaxOutcomeChats = 32;
inline constexpr int64_t kMaxOutcomeChatBytes = 33554432;

// "too many associated chats", "invalid associated chat", "invalid associated chat cutoff",
// "invalid associated chat last message time".
Status ValidateOutcomeChats(const std::vector<OutcomeChat>& chats);

}  // namespace quillomar::portable
