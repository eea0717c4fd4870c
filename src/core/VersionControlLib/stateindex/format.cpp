#include "core/VersionControlLib/stateindex/format.h"

#include <algorithm>
#include <optional>
#include <span>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace quillomar::stateindex {

namespace format_detail {

// The objects of the index are read as Decode would read them into records: member names match ignoring letter
// case, a name given twice is refused, and a value of the wrong kind is read to its end before it is refused.
json::RecordReaderOptions readerOptions(bool nestedDuplicates) {
  json::RecordReaderOptions options;
  options.tokens.rejectDuplicateKeys = nestedDuplicates;
  options.rejectRepeatedMembers = true;
  options.kindErrorAfterValue = true;
  return options;
}

// Reads a payload that holds one JSON object of declared members. `member` gets the index of the declared name and
// must consume the member's value. Top-level null reads as an empty object; anything after the value fails with
// ErrTrailingRecordObjectData. nestedDuplicates asks the tokenizer to refuse repeated keys at every level as well
// (for free-form content below the declared members).
template <class Member>
Status decodeIndexJSON(std::string_view payload, std::span<const std::string_view> names, bool nestedDuplicates,
                       Member&& member) {
  json::RecordReader in(payload, readerOptions(nestedDuplicates));
  auto first = in.Next();
  if (!first) return Fail(std::move(first).error());
  QUILLOMAR_TRY(in.DeclaredMembers(*first, names, [&](int index) { return member(index, in); }));
  auto end = in.Next();
  if (!end) return Fail(ErrTrailingRecordObjectData());
  return Ok();
}

// The readers below take the next value from the reader.

// A list: `element` is called for each element and reads it.
template <class Element>
Status readList(json::RecordReader& in, Element&& element) {
  auto t = in.Next();
  if (!t) return Fail(std::move(t).error());
  return in.Elements(*t, "array", [&](size_t i) -> Status {
    if (auto st = element(); !st) return Fail(json::AtIndex(st.error(), i));
    return Ok();
  });
}

// An object of declared members, read from the next value.
template <class Member>
Status readObject(json::RecordReader& in, std::span<const std::string_view> names, Member&& member) {
  auto t = in.Next();
  if (!t) return Fail(std::move(t).error());
  return in.DeclaredMembers(*t, names, member);
}

// The raw bytes of the member value at the reader, checked as JSON by reading it.
Result<std::string_view> readRawMember(json::RecordReader& in) {
  auto first = in.Next();
  if (!first) return Fail(std::move(first).error());
  return in.Raw(*first);
}

bool routeHasPrefix(std::string_view route, std::string_view prefix) {
  return route.size() >= prefix.size() && route.substr(0, prefix.size()) == prefix;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && jsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && jsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool validJSON(std::string_view text) {
  json::Tokenizer tok(text);
  for (;;) {
    auto t = tok.Next();
    if (!t) return false;
    if (t->kind == json::TokenKind::kEnd) return true;
  }
}

Status checkRecordRules(const IndexedRecord& r, bool dataIsJSON) {
  const std::string_view data = trimJSONSpace(r.Data);
  if (r.Version != 1 || !validIndexKey(r.Kind) || !validIndexKey(r.ID) || data.empty() || data == "null" ||
      (!dataIsJSON && !validJSON(r.Data)) || r.Objects.size() > maximumRecordObjects) {
    return Fail(Error("invalid committed record"));
  }
  for (size_t i = 0; i < r.Objects.size(); ++i) {
    if (!objects::ValidObjectID(r.Objects[i]) || (i > 0 && !(r.Objects[i - 1] < r.Objects[i]))) {
      return Fail(Error("invalid record object edge"));
    }
  }
  return Ok();
}

// Keeps the last value of every repeated member name, at every level.
void keepLastMembers(json::Value& v) {
  if (v.IsArray()) {
    for (json::Value& item : v.Items()) keepLastMembers(item);
    return;
  }
  if (!v.IsObject()) return;
  std::vector<json::Member>& members = v.Members();
  if (members.size() > 1) {
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].key < members[b].key; });
    bool repeated = false;
    for (size_t i = 1; i < order.size() && !repeated; ++i) {
      repeated = members[order[i - 1]].key == members[order[i]].key;
    }
    if (repeated) {
      std::vector<json::Member> kept;
      kept.reserve(members.size());
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && members[order[i]].key == members[order[i + 1]].key) continue;
        kept.push_back(std::move(members[order[i]]));
      }
      members = std::move(kept);
    }
  }
  for (json::Member& m : members) keepLastMembers(m.value);
}

constexpr std::string_view nodeMembers[] = {"version", "prefix", "entries", "children"};
constexpr std::string_view entryMembers[] = {"key", "objectId"};
constexpr std::string_view childMembers[] = {"slot", "objectId"};
constexpr std::string_view recordMembers[] = {"version", "kind", "id", "data", "objects"};

}  // namespace format_detail

const Error& ErrTrailingRecordObjectData() {
  static const Error err = NewSentinel("unexpected trailing record object data");
  return err;
}

// ---- Nodes ----

Status checkIndexNode(const indexNode& n) {
  if (n.version != 1 || n.prefix.size() > indexRouteDigits || !lowerHex(n.prefix) ||
      n.entries.size() > maximumLeafEntries || n.children.size() > hexDigits.size() ||
      n.entries.empty() == n.children.empty()) {
    return Fail(Error("invalid index node"));
  }
  for (size_t i = 0; i < n.entries.size(); ++i) {
    const nodeEntry& e = n.entries[i];
    if (!validIndexKey(e.key) || !objects::ValidObjectID(e.objectID) ||
        !format_detail::routeHasPrefix(e.route, n.prefix) || (i > 0 && !entryLess(n.entries[i - 1], e))) {
      return Fail(Error("invalid index entry"));
    }
  }
  for (size_t i = 0; i < n.children.size(); ++i) {
    const indexChild& c = n.children[i];
    if (n.prefix.size() >= indexRouteDigits || c.slot < 0 || c.slot > 15 ||
        (i > 0 && c.slot <= n.children[i - 1].slot)) {
      return Fail(Error("invalid index child"));
    }
  }
  return Ok();
}

std::string encodeIndexNode(const indexNode& n) {
  std::string out;
  size_t size = 32 + n.prefix.size();
  for (const nodeEntry& e : n.entries) size += e.key.size() + e.objectID.size() + 28;
  size += n.children.size() * 90;
  out.reserve(size);
  out.append("{\"version\":1,\"prefix\":");
  json::AppendQuoted(out, n.prefix);
  if (!n.entries.empty()) {
    out.append(",\"entries\":[");
    for (size_t i = 0; i < n.entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append("{\"key\":");
      json::AppendQuoted(out, n.entries[i].key);
      out.append(",\"objectId\":");
      json::AppendQuoted(out, n.entries[i].objectID);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!n.children.empty()) {
    out.append(",\"children\":[");
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append("{\"slot\":");
      json::AppendInt(out, n.children[i].slot);
      out.append(",\"objectId\":");
      json::AppendQuoted(out, n.children[i].objectID.Hex());
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

Result<indexNode> decodeIndexNode(std::string_view payload) {
  using namespace format_detail;
  if (payload.size() > maximumIndexMetadataBytes) return Fail(Error("index node exceeds metadata limit"));
  indexNode node;
  QUILLOMAR_TRY(decodeIndexJSON(payload, nodeMembers, false, [&](int member, json::RecordReader& in) -> Status {
    switch (member) {
      case 0: return in.NextInt(node.version);
      case 1: return in.NextText(node.prefix);
      case 2:
        node.entries.clear();
        node.entries.reserve(maximumLeafEntries);
        return readList(in, [&]() -> Status {
          nodeEntry& e = node.entries.emplace_back();
          return readObject(in, entryMembers, [&](int m) { return in.NextText(m == 0 ? e.key : e.objectID); });
        });
      default:
        node.children.clear();
        return readList(in, [&]() -> Status {
          indexChild& c = node.children.emplace_back();
          int64_t slot = 0;
          std::string id;
          QUILLOMAR_TRY(readObject(in, childMembers, [&](int m) {
            return m == 0 ? in.NextInt(slot) : in.NextText(id);
          }));
          // Out-of-range slots stay out of range so that the child rule refuses them; so does a child whose id is
          // not 64 hexadecimal digits, which has no value to keep.
          const std::optional<objects::ObjectId> parsed = objects::ParseObjectId(id);
          if (parsed) c.objectID = *parsed;
          c.slot = !parsed || slot < 0 || slot > 15 ? -1 : static_cast<int>(slot);
          return Ok();
        });
    }
  }));
  for (nodeEntry& e : node.entries) e.route = indexKeyRoute(e.key);
  QUILLOMAR_TRY(checkIndexNode(node));
  return node;
}

Result<std::vector<objects::ObjectId>> indexReferences(std::string_view payload) {
  auto node = decodeIndexNode(payload);
  if (!node) return Fail(std::move(node).error());
  std::vector<objects::ObjectId> refs;
  refs.reserve(node->entries.size() + node->children.size());
  // The node rules have checked every entry's id to be 64 hexadecimal digits.
  for (const nodeEntry& e : node->entries) refs.push_back(objects::ObjectIdOfCheckedText(e.objectID));
  for (const indexChild& c : node->children) refs.push_back(c.objectID);
  return refs;
}

// ---- Records ----

Status checkRecord(const IndexedRecord& record, bool dataIsJSON) {
  return format_detail::checkRecordRules(record, dataIsJSON);
}

std::string encodeRecord(const IndexedRecord& r) {
  std::string out;
  size_t size = 64 + r.Kind.size() + r.ID.size() + r.Data.size() + r.Objects.size() * 67;
  out.reserve(size);
  out.append("{\"version\":");
  json::AppendInt(out, r.Version);
  out.append(",\"kind\":");
  json::AppendQuoted(out, r.Kind);
  out.append(",\"id\":");
  json::AppendQuoted(out, r.ID);
  out.append(",\"data\":");
  out.append(r.Data);
  if (!r.Objects.empty()) {
    out.append(",\"objects\":[");
    for (size_t i = 0; i < r.Objects.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendQuoted(out, r.Objects[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

Result<IndexedRecord> decodeRecord(std::string_view payload) {
  using namespace format_detail;
  if (payload.size() > maximumIndexMetadataBytes) return Fail(Error("record exceeds metadata limit"));
  IndexedRecord r;
  QUILLOMAR_TRY(decodeIndexJSON(payload, recordMembers, true, [&](int member, json::RecordReader& in) -> Status {
    switch (member) {
      case 0: return in.NextInt(r.Version);
      case 1: return in.NextText(r.Kind);
      case 2: return in.NextText(r.ID);
      case 3: {
        auto raw = readRawMember(in);
        if (!raw) return Fail(std::move(raw).error());
        r.Data.assign(*raw);
        return Ok();
      }
      default:
        r.Objects.clear();
        return readList(in, [&]() { return in.NextText(r.Objects.emplace_back()); });
    }
  }));
  QUILLOMAR_TRY(checkRecordRules(r, true));
  return r;
}

Result<std::vector<objects::ObjectId>> recordReferences(std::string_view payload) {
  auto r = decodeRecord(payload);
  if (!r) return Fail(std::move(r).error());
  // The record rules have checked every object id to be 64 hexadecimal digits.
  std::vector<objects::ObjectId> refs;
  refs.reserve(r->Objects.size());
  for (const std::string& id : r->Objects) refs.push_back(objects::ObjectIdOfCheckedText(id));
  return refs;
}

Result<std::string> canonicalRecordData(std::string_view data) {
  json::ParseOptions options;
  options.allowDuplicateKeys = true;
  auto v = json::Parse(data, options);
  if (!v) {
    if (Is(v.error(), json::ErrTrailingData())) return Fail(Error("unexpected trailing record data"));
    return Fail(std::move(v).error());
  }
  format_detail::keepLastMembers(*v);
  std::string out;
  QUILLOMAR_TRY(json::AppendCanonical(out, *v));
  return out;
}

}  // namespace quillomar::stateindex
