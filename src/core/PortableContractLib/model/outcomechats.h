// The chats associated with an Outcome, each fixed as an `OutcomeChat` snapshot: which chat session, up to which
// moment, how many messages, and the digest and size of its transcript. A Delivery Chat object carries one as its
// saved snapshot. The transcript is a sequence of `OutcomeChatEntry` values, each one JSON object and a newline.
//
// Also the files a confirmation applied (`OutcomeAppliedFile`, one per proposed file edit of the Outcome's Items)
// and their check. Choices: "apply" writes the proposed content over the source path or, at another destination, as
// a retained sibling copy; "keep_current" leaves the current file; "omit" leaves the file out. The live digest of an
// applied file is `localBeforeHash` when present (even empty), else `sourceBeforeHash`.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appsources.h"
#include "core/PortableContractLib/model/externalcaptures.h"
#include "core/PortableContractLib/model/querysummaries.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

struct OutcomeGroupDefinition;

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
  return FieldTable{Field("id", &OutcomeChat::ID),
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

// A Delivery file a transcript entry saved.
struct OutcomeChatSave {
  std::string ItemID;
  std::string Path;
  bool Made = false;
};
constexpr auto FieldsOf(RecordTag<OutcomeChatSave>) {
  return FieldTable{Field("itemId", &OutcomeChatSave::ItemID), Field("path", &OutcomeChatSave::Path),
                    FieldOmitEmpty("made", &OutcomeChatSave::Made)};
}

// A playbook a transcript entry read.
struct OutcomeChatPlaybookRead {
  std::string ObjectID;
  std::string Path;
  std::string Title;
  std::string Version;
  int64_t Changes = 0;
  bool Outline = false;
  std::string State;
};
constexpr auto FieldsOf(RecordTag<OutcomeChatPlaybookRead>) {
  return FieldTable{Field("objectId", &OutcomeChatPlaybookRead::ObjectID),
                    Field("path", &OutcomeChatPlaybookRead::Path),
                    Field("title", &OutcomeChatPlaybookRead::Title),
                    Field("version", &OutcomeChatPlaybookRead::Version),
                    Field("changes", &OutcomeChatPlaybookRead::Changes),
                    FieldOmitEmpty("outline", &OutcomeChatPlaybookRead::Outline),
                    FieldOmitEmpty("state", &OutcomeChatPlaybookRead::State)};
}

// One transcript entry; "user_message" and "assistant_message" are the kinds messageCount counts.
struct OutcomeChatEntry {
  std::string ID;
  std::string Kind;
  std::string Text;
  std::string Status;
  std::string CreatedAt;
  std::string AskedBy;
  std::vector<AppSourceRef> Sources;
  int64_t OmittedSources = 0;
  std::vector<QuerySummary> Queries;
  int64_t OmittedQueries = 0;
  std::vector<ExternalCapture> Captures;
  int64_t OmittedCaptures = 0;
  std::optional<OutcomeChatSave> Saved;
  std::vector<OutcomeChatPlaybookRead> Playbooks;
  std::string Card;
  std::string Choice;
};
constexpr auto FieldsOf(RecordTag<OutcomeChatEntry>) {
  return FieldTable{Field("id", &OutcomeChatEntry::ID),
                    Field("kind", &OutcomeChatEntry::Kind),
                    Field("text", &OutcomeChatEntry::Text),
                    FieldOmitEmpty("status", &OutcomeChatEntry::Status),
                    FieldOmitEmpty("createdAt", &OutcomeChatEntry::CreatedAt),
                    FieldOmitEmpty("askedBy", &OutcomeChatEntry::AskedBy),
                    FieldOmitEmpty("sources", &OutcomeChatEntry::Sources),
                    FieldOmitEmpty("omittedSources", &OutcomeChatEntry::OmittedSources),
                    FieldOmitEmpty("queries", &OutcomeChatEntry::Queries),
                    FieldOmitEmpty("omittedQueries", &OutcomeChatEntry::OmittedQueries),
                    FieldOmitEmpty("captures", &OutcomeChatEntry::Captures),
                    FieldOmitEmpty("omittedCaptures", &OutcomeChatEntry::OmittedCaptures),
                    FieldOmitEmpty("saved", &OutcomeChatEntry::Saved),
                    FieldOmitEmpty("playbooks", &OutcomeChatEntry::Playbooks),
                    FieldOmitEmpty("card", &OutcomeChatEntry::Card),
                    FieldOmitEmpty("choice", &OutcomeChatEntry::Choice)};
}

// One proposed file edit as a confirmation applied it.
struct OutcomeAppliedFile {
  std::optional<std::string> LocalBeforeHash;  // absent differs from empty
  std::string ItemID;
  std::string SourcePath;
  std::string SourceBeforeHash;
  std::string DestinationPath;
  std::string BeforeHash;
  std::string ContentHash;
  std::string Choice;  // "apply", "keep_current" or "omit"

  // localBeforeHash when present, else sourceBeforeHash.
  const std::string& LiveDigest() const { return LocalBeforeHash ? *LocalBeforeHash : SourceBeforeHash; }
};
constexpr auto FieldsOf(RecordTag<OutcomeAppliedFile>) {
  return FieldTable{FieldOmitEmpty("localBeforeHash", &OutcomeAppliedFile::LocalBeforeHash),
                    Field("itemId", &OutcomeAppliedFile::ItemID),
                    Field("sourcePath", &OutcomeAppliedFile::SourcePath),
                    Field("sourceBeforeHash", &OutcomeAppliedFile::SourceBeforeHash),
                    Field("destinationPath", &OutcomeAppliedFile::DestinationPath),
                    Field("beforeHash", &OutcomeAppliedFile::BeforeHash),
                    Field("contentHash", &OutcomeAppliedFile::ContentHash),
                    Field("choice", &OutcomeAppliedFile::Choice)};
}

// The key of a proposed edit and of the applied file that answers it: the Item identity, NUL, the proposed path.
std::string appliedFileKey(std::string_view itemID, std::string_view path);

// Every proposed edit of the group's Items accounted for exactly once, each consistent with its proposal and with
// the others, no two destinations one inside the other, and moves applied whole.
Status ValidateOutcomeAppliedFiles(const std::vector<OutcomeAppliedFile>& files, const OutcomeGroupDefinition& group);

QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeChat)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeChatSave)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeChatPlaybookRead)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeChatEntry)
QUILLOMAR_PORTABLE_RECORD_EXTERN(OutcomeAppliedFile)

}  // namespace quillomar::portable
