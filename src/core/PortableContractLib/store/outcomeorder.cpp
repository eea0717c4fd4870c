#include "core/PortableContractLib/store/outcomeorder.h"

#include <algorithm>
#include <cctype>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/base64.h"
#include "core/base/timefmt.h"

namespace quillomar::store {
namespace outcomeorder {

constexpr Base64Options kCursorEncoding{Base64Alphabet::kURL, false};

Error invalidCursor() { return Error("invalid or different Doveza Outcome cursor"); }

}  // namespace outcomeorder

Result<std::string> outcomeOrderKey(const portable::OutcomeGroupDefinition& definition) {
  auto submitted = ParseRFC3339(definition.SubmittedAt);
  if (!submitted) return Fail(submitted.error());
  // Complemented digits make later instants sort first.
  std::string group = InvertedUTCDigits(*submitted);
  group.resize(stateindex::orderedGroupDigits, '0');
  return stateindex::OrderedIndexKey(group, definition.ID);
}

Result<std::string> OutcomeFolderOrder(const portable::OutcomeGroupDefinition& definition) {
  return outcomeOrderKey(definition);
}

Result<std::string> FolderOutcomeCursor(std::string_view root, std::string_view after) {
  if (after.empty()) return Fail(Error("invalid Doveza Outcome order"));
  auto text = portable::EncodeCanonical(folderOutcomeCursor{std::string(root), std::string(after)});
  if (!text) return Fail(text.error());
  return Base64Encode(*text, outcomeorder::kCursorEncoding);
}

Result<folderOutcomeCursor> ParseFolderOutcomeCursor(std::string_view cursor) {
  auto text = Base64Decode(cursor, outcomeorder::kCursorEncoding);
  if (!text) return Fail(outcomeorder::invalidCursor());
  folderOutcomeCursor out;
  if (!portable::DecodeStrict(*text, out) || out.After.empty()) return Fail(outcomeorder::invalidCursor());
  return out;
}

Result<stateindex::CollectionChange> FolderStateSnapshot::prepareOutcomeOrder(
    std::string_view groupObjectID, const portable::OutcomeGroupDefinition& definition) {
  auto key = outcomeOrderKey(definition);
  if (!key) return Fail(key.error());
  return recordChange(kOutcomeOrderCollection, kOutcomeOrderKind, *key, "", OutcomeOrderRecord{*key, definition.ID},
                      {std::string(groupObjectID)});
}

Result<OutcomeAtOrder> FolderStateSnapshot::outcomeAtOrder(std::string_view key,
                                                           const stateindex::IndexedRecord& record) {
  auto entry = decodeFolderStateRecord<OutcomeOrderRecord>(kOutcomeOrderCollection, key, kOutcomeOrderKind, record);
  if (!entry) return Fail(entry.error());
  auto group = OutcomeGroup(entry->OutcomeID);
  if (!group) return Fail(group.error());
  if (!group->Found) return Fail(Error("Outcome chronological index has no group"));
  auto expected = outcomeOrderKey(group->Group.Definition());
  if (!expected) return Fail(expected.error());
  if (*expected != key) return Fail(Error("Outcome chronological index has incorrect time or identity"));
  if (std::find(record.Objects.begin(), record.Objects.end(), group->Revision) == record.Objects.end()) {
    return Fail(Error("record omits a required immutable object reference"));
  }
  return OutcomeAtOrder{std::move(group->Revision), std::move(group->Group)};
}

Status FolderStateSnapshot::validateOutcomeOrder(std::string_view key) {
  auto entry = collections_.Get(kOutcomeOrderCollection, key);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return Fail(Error("missing Outcome chronological index"));
  auto checked = outcomeAtOrder(key, entry->Record);
  if (!checked) return Fail(checked.error());
  return Ok();
}

Result<OutcomeGroupsPage> FolderStateSnapshot::outcomesFromOrderPage(
    const std::vector<stateindex::IndexEntry>& entries, std::string_view next) {
  OutcomeGroupsPage page;
  page.Values.reserve(entries.size());
  for (const stateindex::IndexEntry& e : entries) {
    auto record = collections_.GetEntry(kOutcomeOrderCollection, e.Key, e.ObjectID);
    if (!record) return Fail(record.error());
    auto checked = outcomeAtOrder(e.Key, *record);
    if (!checked) return Fail(checked.error());
    page.Values.push_back(std::move(checked->Group));
  }
  page.Scanned = entries.size();
  page.Next = std::string(next);
  return page;
}

Result<OutcomeGroupsPage> FolderStateSnapshot::FolderOutcomeGroups(std::string_view cursor, int64_t limit) {
  if (limit < 1 || limit > static_cast<int64_t>(kMaxOutcomePageSize)) return Fail(Error("invalid Outcome page size"));
  std::string after;
  if (!cursor.empty()) {
    auto parsed = ParseFolderOutcomeCursor(cursor);
    if (!parsed || parsed->Root != root_) return Fail(outcomeorder::invalidCursor());
    after = std::move(parsed->After);
    if (auto st = validateOutcomeOrder(after); !st) {
      return Fail(Errorf("invalid Doveza Outcome continuation: %w", st.error()));
    }
  }
  auto listed = collections_.PageAfterKey(kOutcomeOrderCollection, after, static_cast<size_t>(limit));
  if (!listed) return Fail(listed.error());
  auto page = outcomesFromOrderPage(listed->Entries, "");
  if (!page) return Fail(page.error());
  if (!listed->Entries.empty()) {
    const std::string& last = listed->Entries.back().Key;
    auto more = collections_.PageAfterKey(kOutcomeOrderCollection, last, 1);
    if (!more) return Fail(more.error());
    if (!more->Entries.empty()) {
      auto next = FolderOutcomeCursor(root_, last);
      if (!next) return Fail(next.error());
      page->Next = std::move(*next);
    }
  }
  return page;
}

}  // namespace quillomar::store
