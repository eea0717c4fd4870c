// The two object formats of the persistent state index, and their rules.
//
// An index node (object type "index") is a leaf of 1 to 32 entries (key -> record object id) or an inner node of 1 to
// 16 children (slot -> child node id); a record (object type "record") is one piece of versioned state. Both are
// compact JSON with their members in a fixed order (the order of the fields below, not sorted), so that equal content
// gives equal object ids on every device. A record's data is the caller's JSON in canonical form: members sorted by
// key bytes, the last of repeated keys kept, numbers exactly as written.
//
// Every payload is checked by the same rules when it is read from the store and before it is written; a decoder
// refuses members the format does not declare and anything after the one JSON value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/result.h"

namespace quillomar::stateindex {

inline constexpr size_t maximumIndexMetadataBytes = 16777216;
inline constexpr size_t maximumLeafEntries = 32;
inline constexpr size_t maximumRecordObjects = 100000;

// One key of an index and the id of its record object; also the item of a page.
struct IndexEntry {
  std::string Key;
  std::string ObjectID;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// A record object in memory. Data holds the raw JSON bytes of "data".
struct IndexedRecord {
  int64_t Version = 0;
  std::string Kind;
  std::string ID;
  std::string Data;
  std::vector<std::string> Objects;
  friend bool operator==(const IndexedRecord&, const IndexedRecord&) = default;
};

// A leaf entry with its route, which every ordering and placement uses.
struct nodeEntry {
  std::string key;
  std::string objectID;
  std::string route;
};

struct indexChild {
  int slot = 0;
  objects::ObjectId objectID;
};

struct indexNode {
  int64_t version = 0;
  std::string prefix;
  std::vector<nodeEntry> entries;
  std::vector<indexChild> children;
  bool inner() const { return !children.empty(); }
};

// Sort key order: route, then key.
inline bool entryLess(const nodeEntry& a, const nodeEntry& b) {
  if (int c = a.route.compare(b.route); c != 0) return c < 0;
  return a.key < b.key;
}

// Fixed failures (tests and callers match them with Is).
const Error& ErrTrailingRecordObjectData();  // "unexpected trailing record object data"

// ---- Nodes ----
// The node rules on a decoded node: "invalid index node", "invalid index entry", "invalid index child". Entry routes
// are taken as given.
Status checkIndexNode(const indexNode& node);
// The payload of a node (its version is written as 1).
std::string encodeIndexNode(const indexNode& node);
// Size limit, strict decoding, the node rules; routes are computed.
Result<indexNode> decodeIndexNode(std::string_view payload);
// The ids an index node payload refers to: entries' object ids, then children's, in stored order.
Result<std::vector<objects::ObjectId>> indexReferences(std::string_view payload);

// ---- Records ----
// The record rules on a decoded record: "invalid committed record", "invalid record object edge". dataIsJSON says
// that the data is known to be one JSON value (read or written by this module), which spares reading it again.
Status checkRecord(const IndexedRecord& record, bool dataIsJSON = false);
// The payload of a record with its data as given (callers canonicalize it first); the version is written as given.
std::string encodeRecord(const IndexedRecord& record);
// Size limit, strict decoding, the record rules.
Result<IndexedRecord> decodeRecord(std::string_view payload);
// The ids a record payload refers to: its objects.
Result<std::vector<objects::ObjectId>> recordReferences(std::string_view payload);

// A caller's JSON in canonical form: one value with exact numbers, members sorted, the last of repeated keys kept.
// Anything after the value fails with "unexpected trailing record data"; other reading errors are returned as they
// are (empty data included).
Result<std::string> canonicalRecordData(std::string_view data);

}  // namespace quillomar::stateindex
