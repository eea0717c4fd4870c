// The raw provider history: a conversation exactly as one provider needs it on the wire, in segments that context
// compactions open. Only the newest segment (the current one, the highest identity) is sent; older ones are kept.
//
// Document (version 4), as MarshalJSON writes it and UnmarshalJSON reads it:
//   {"version":4,"current_compact_id":<highest id>,"compacts":{"<id>":{
//       "items":[{"id":"<text>","item":<raw JSON or null>},…]?,
//       "completions":[{"request_id":"<text>","usage":<raw JSON>?,"start_sequence_number":n?,
//                       "end_sequence_number":n?},…]?},…}?}
// Raw values are embedded as JSON (compacted, otherwise byte for byte as stored). On reading, member names of
// "compacts" that are not decimal integers are skipped, "current_compact_id" is ignored, and a version other than 4
// is refused. The text null drops every segment.
//
// Items are normalised wherever they enter a manager (added, read, copied): the identity is trimmed and a blank one
// becomes a new random UUID; a raw text that is empty or, trimmed, exactly null becomes an empty value, which is
// still an item and is written as null.
//
// A manager has no lock: one task uses it at a time, and histories travel between tasks as deep copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::llmclient {

struct ProviderRawHistoryItem {
  std::string ID;
  std::string Item;  // raw JSON; empty when there is none
};

struct ProviderRawLLMCompletion {
  std::string RequestID;
  std::string Usage;  // raw JSON; empty when there is none
  std::optional<int64_t> StartSequenceNumber;
  std::optional<int64_t> EndSequenceNumber;
};

inline constexpr int kRawHistoryVersion = 4;

class ProviderRawHistoryManager {
 public:
  ProviderRawHistoryManager();

  int64_t CurrentCompactID() const;
  std::vector<int64_t> CompactIDs() const;
  // Opens segment current+1 holding the raw item (with a new identity) and copies of the completions.
  int64_t CompactWithRawItem(std::string_view rawItem, const std::vector<ProviderRawLLMCompletion>& completions);
  void Clear();
  size_t Len() const;
  std::vector<std::string> Items() const;
  // Copies with trimmed identities; a blank identity gets a new one in the copy only.
  std::vector<ProviderRawHistoryItem> ItemsWithID() const;
  std::vector<ProviderRawLLMCompletion> Completions() const;
  // Whether any segment, not only the current one, holds an item or a completion.
  bool HasAnyHistory() const;
  void AddCompletion(std::string_view requestID, std::string_view usage, std::optional<int64_t> start,
                     std::optional<int64_t> end);
  void AddRawWithID(std::string_view id, std::string_view raw);
  void AddRaw(std::string_view raw) { AddRawWithID({}, raw); }
  template <class T>
  Status Add(const T& value) {
    auto text = json::Marshal(value);
    if (!text) return Fail(text.error());
    AddRaw(*text);
    return Ok();
  }
  // Adds the other's current items (with their identities) and then its completions, numbers unchanged.
  void Append(const ProviderRawHistoryManager* other);
  std::shared_ptr<ProviderRawHistoryManager> DeepCopy() const;
  std::shared_ptr<ProviderRawHistoryManager> Clone() const { return DeepCopy(); }

  Result<std::string> MarshalJSON() const;
  // Replaces every segment from a document; on failure the manager stays as it was.
  Status UnmarshalJSON(std::string_view text);

  // The compaction's in-place replacement: the segments become those of a deep copy of source (nothing when source
  // is absent or this manager).
  void replaceWith(const ProviderRawHistoryManager* source);

 private:
  struct Segment {
    std::vector<ProviderRawHistoryItem> items;
    std::vector<ProviderRawLLMCompletion> completions;
  };
  using Table = std::map<int64_t, Segment>;

  Segment& Current();
  const Segment* CurrentOrNull() const;

  Table compacts_;
};

using RawHistoryRef = std::shared_ptr<ProviderRawHistoryManager>;

RawHistoryRef NewProviderRawHistoryManager();
// The document of a manager, or "null" for none.
Result<std::string> MarshalRawHistory(const ProviderRawHistoryManager* manager);

// An item as it enters a manager (see the header comment).
ProviderRawHistoryItem NormalizeRawHistoryItem(std::string_view id, std::string_view raw);
// A new random identity; empty only when the system has no random source.
std::string NewRawItemID();

}  // namespace quillomar::llmclient
