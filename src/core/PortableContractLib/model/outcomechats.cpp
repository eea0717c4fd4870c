#include "core/PortableContractLib/model/outcomechats.h"

#include <map>
#include <set>
#include <string_view>

#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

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

namespace outcomechats_impl {

bool OptionalDigest(std::string_view s) { return s.empty() || ValidDigest(s); }

// The text before the last "/", or "." when there is none.
std::string_view ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

}  // namespace outcomechats_impl

std::string appliedFileKey(std::string_view itemID, std::string_view path) {
  std::string key(itemID);
  key += '\0';
  key += path;
  return key;
}

Status ValidateOutcomeAppliedFiles(const std::vector<OutcomeAppliedFile>& files, const OutcomeGroupDefinition& group) {
  using namespace outcomechats_impl;
  std::map<std::string, const ItemFileChange*> proposals;
  for (const ItemContent& item : group.Items) {
    for (const ItemFileChange& c : item.FileChanges) proposals[appliedFileKey(item.ID, c.Path)] = &c;
  }
  if (files.size() != proposals.size()) return Fail(Error("application must account for every proposed file edit"));
  std::set<std::string> used;
  std::map<std::string, std::string> observations;
  std::map<std::string, const OutcomeAppliedFile*> destinations;
  for (const OutcomeAppliedFile& f : files) {
    std::string key = appliedFileKey(f.ItemID, f.SourcePath);
    auto proposal = proposals.find(key);
    if (proposal == proposals.end() || !used.insert(key).second) {
      return Fail(Error("application has an unknown or duplicate Item file"));
    }
    if (!OptionalDigest(f.SourceBeforeHash) || !validRelativePath(f.DestinationPath) || !OptionalDigest(f.BeforeHash) ||
        !OptionalDigest(f.ContentHash)) {
      return Fail(Error("invalid applied file path or digest"));
    }
    if (f.DestinationPath == f.SourcePath && f.BeforeHash != f.SourceBeforeHash) {
      return Fail(Error("source and destination baseline disagree"));
    }
    if (f.LocalBeforeHash && !f.LocalBeforeHash->empty() && !ValidDigest(*f.LocalBeforeHash)) {
      return Fail(Error("invalid live source digest"));
    }
    std::string observation = f.SourceBeforeHash + ":" + f.LiveDigest();
    auto seen = observations.try_emplace(pathrules::NormalizeRelativePath(f.SourcePath), observation).first;
    if (seen->second != observation) return Fail(Error("source observations disagree"));
    if (f.Choice == "apply") {
      if (f.ContentHash != proposal->second->ContentHash) {
        return Fail(Error("applied content differs from its source Item"));
      }
      if (f.DestinationPath != f.SourcePath &&
          (ParentDir(f.DestinationPath) != ParentDir(f.SourcePath) || !f.BeforeHash.empty() || f.ContentHash.empty())) {
        return Fail(Error("a retained copy must create a sibling file"));
      }
    } else if (f.Choice == "keep_current" || f.Choice == "omit") {
      if (f.DestinationPath != f.SourcePath || f.ContentHash != f.LiveDigest()) {
        return Fail(Error("keeping current content cannot change a file"));
      }
    } else {
      return Fail(Error("invalid file application choice"));
    }
    if (f.Choice == "omit") continue;
    const OutcomeAppliedFile*& entry = destinations[pathrules::NormalizeRelativePath(f.DestinationPath)];
    if (entry != nullptr && (entry->DestinationPath != f.DestinationPath || entry->BeforeHash != f.BeforeHash ||
                             entry->ContentHash != f.ContentHash)) {
      return Fail(Error("application contains incompatible destination files"));
    }
    entry = &f;
  }
  for (const auto& destination : destinations) {
    std::string_view dir = destination.first;
    while (true) {
      dir = ParentDir(dir);
      if (dir == "." || dir == "/" || dir.empty()) break;
      if (destinations.contains(std::string(dir))) {
        return Fail(Error("application contains overlapping destination paths"));
      }
    }
  }
  return validateAppliedMoves(files, group);
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeChat)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeChatSave)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeChatPlaybookRead)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeChatEntry)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(OutcomeAppliedFile)

}  // namespace quillomar::portable
