#include "core/VersionControlLib/stateindex/format.h"

#include <algorithm>
#include <span>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/keys.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/json/json.h"

namespace quillomar::stateindex {

namespace format_detail {

bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The declared member a key names: the exact name first, then one that equals it ignoring letter case, as the JSON
// module's record binding matches fields. -1 when none does.
int matchMember(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldASCII(names[i], key)) return static_cast<int>(i);
  }
  if (asciiOnly(key)) return -1;  // every declared name is ASCII
  for (size_t i = 0; i < names.size(); ++i) {
    if (unicode::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// The member names one object has shown so far: a name given twice (byte for byte) is refused, as the tokenizer's
// duplicate check would, without a key set per object.
class memberNames {
 public:
  Status Add(std::string_view key) {
    for (const std::string& seen : seen_) {
      if (seen == key) {
        return Fail(Error::Wrap(Format("JSON object key %q is duplicated", key), {json::ErrDuplicateKey()}));
      }
    }
    seen_.emplace_back(key);
    return Ok();
  }

 private:
  std::vector<std::string> seen_;
};

json::Value placeholderOf(json::TokenKind kind) {
  switch (kind) {
    case json::TokenKind::kBeginArray: return json::Value::Array();
    case json::TokenKind::kString: return json::Value::String("");
    case json::TokenKind::kNumber: return json::Value::Int(0);
    case json::TokenKind::kTrue:
    case json::TokenKind::kFalse: return json::Value::Bool(false);
    default: return json::Value::Object();
  }
}

// Consumes the rest of a value whose first token has been read; returns the offset just past its last token.
Result<size_t> skipRest(json::Tokenizer& tok, size_t depthBefore) {
  while (tok.Depth() > depthBefore) {
    auto t = tok.Next();
    if (!t) return Fail(std::move(t).error());
  }
  return tok.Offset();
}

// Reads a payload that holds one JSON object of declared members. `member` gets the index of the declared name and
// must consume the member's value. Top-level null reads as an empty object; anything after the value fails with
// ErrTrailingRecordObjectData; a repeated member name is refused. nestedDuplicates asks the tokenizer to refuse
// repeated keys at every level as well (for free-form content below the declared members).
template <class Member>
Status decodeIndexJSON(std::string_view payload, std::span<const std::string_view> names, bool nestedDuplicates,
                       Member&& member) {
  json::TokenizerOptions options;
  options.rejectDuplicateKeys = nestedDuplicates;
  json::Tokenizer tok(payload, options);
  auto first = tok.Next();
  if (!first) return Fail(std::move(first).error());
  if (first->kind == json::TokenKind::kBeginObject) {
    memberNames seen;
    for (;;) {
      auto t = tok.Next();
      if (!t) return Fail(std::move(t).error());
      if (t->kind == json::TokenKind::kEndObject) break;
      std::string key(t->text);
      QUILLOMAR_TRY(seen.Add(key));
      const int index = matchMember(key, names);
      if (index < 0) return Fail(Error::Wrap(Format("unknown field %q", key), {json::ErrUnknownField()}));
      if (auto st = member(index, tok); !st) return Fail(json::decode_detail::AtKey(st.error(), key));
    }
  } else if (first->kind != json::TokenKind::kNull) {
    const json::TokenKind kind = first->kind;
    auto skipped = skipRest(tok, 0);
    if (!skipped) return Fail(std::move(skipped).error());
    return Fail(json::decode_detail::KindError(placeholderOf(kind), "object"));
  }
  auto end = tok.Next();
  if (!end) return Fail(ErrTrailingRecordObjectData());
  return Ok();
}

// The readers below take one value from the tokenizer with the JSON module's decoding rules: null leaves the target
// as it is (an empty list for lists), a value of another kind fails with ErrType after the value has been read.
Status wrongKind(json::Tokenizer& tok, json::TokenKind kind, size_t depth, std::string_view target) {
  auto skipped = skipRest(tok, depth);
  if (!skipped) return Fail(std::move(skipped).error());
  return Fail(json::decode_detail::KindError(placeholderOf(kind), target));
}

Status readString(json::Tokenizer& tok, std::string& out) {
  const size_t depth = tok.Depth();
  auto t = tok.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kString) {
    out.assign(t->text);
    return Ok();
  }
  if (t->kind == json::TokenKind::kNull) return Ok();
  return wrongKind(tok, t->kind, depth, "string");
}

Status readInt(json::Tokenizer& tok, int64_t& out) {
  const size_t depth = tok.Depth();
  auto t = tok.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kNumber) {
    auto n = json::ParseInt64(t->text);
    if (!n) return Fail(std::move(n).error());
    out = *n;
    return Ok();
  }
  if (t->kind == json::TokenKind::kNull) return Ok();
  return wrongKind(tok, t->kind, depth, "int64");
}

// A list: `element` is called with the element's index and reads one element.
template <class Element>
Status readList(json::Tokenizer& tok, Element&& element) {
  const size_t depth = tok.Depth();
  auto t = tok.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kBeginArray) return wrongKind(tok, t->kind, depth, "array");
  for (size_t i = 0;; ++i) {
    if (tok.PeekByte() == ']') {
      auto end = tok.Next();
      if (!end) return Fail(std::move(end).error());
      return Ok();
    }
    if (auto st = element(i); !st) return Fail(json::decode_detail::AtIndex(st.error(), i));
  }
}

// An object of declared members: `member` is called with the index of the declared name and reads its value.
template <class Member>
Status readObject(json::Tokenizer& tok, std::span<const std::string_view> names, Member&& member) {
  const size_t depth = tok.Depth();
  auto t = tok.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kBeginObject) return wrongKind(tok, t->kind, depth, "object");
  memberNames seen;
  for (;;) {
    auto k = tok.Next();
    if (!k) return Fail(std::move(k).error());
    if (k->kind == json::TokenKind::kEndObject) return Ok();
    std::string key(k->text);
    QUILLOMAR_TRY(seen.Add(key));
    const int index = matchMember(key, names);
    if (index < 0) return Fail(Error::Wrap(Format("unknown field %q", key), {json::ErrUnknownField()}));
    if (auto st = member(index); !st) return Fail(json::decode_detail::AtKey(st.error(), key));
  }
}

// The raw bytes of the member value at the tokenizer, checked as JSON by reading it.
Result<std::string_view> readRawMember(json::Tokenizer& tok) {
  const size_t depth = tok.Depth();
  auto first = tok.Next();
  if (!first) return Fail(std::move(first).error());
  const size_t start = first->offset;
  auto end = skipRest(tok, depth);
  if (!end) return Fail(std::move(end).error());
  return tok.Input().substr(start, *end - start);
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
        (i > 0 && c.slot <= n.children[i - 1].slot) || !objects::ValidObjectID(c.objectID)) {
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
      json::AppendQuoted(out, n.children[i].objectID);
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
  QUILLOMAR_TRY(decodeIndexJSON(payload, nodeMembers, false, [&](int member, json::Tokenizer& tok) -> Status {
    switch (member) {
      case 0: return readInt(tok, node.version);
      case 1: return readString(tok, node.prefix);
      case 2:
        node.entries.clear();
        node.entries.reserve(maximumLeafEntries);
        return readList(tok, [&](size_t) -> Status {
          nodeEntry& e = node.entries.emplace_back();
          return readObject(tok, entryMembers, [&](int m) { return readString(tok, m == 0 ? e.key : e.objectID); });
        });
      default:
        node.children.clear();
        return readList(tok, [&](size_t) -> Status {
          indexChild& c = node.children.emplace_back();
          int64_t slot = 0;
          QUILLOMAR_TRY(readObject(tok, childMembers, [&](int m) {
            return m == 0 ? readInt(tok, slot) : readString(tok, c.objectID);
          }));
          // Out-of-range slots stay out of range so that the child rule refuses them.
          c.slot = slot < 0 || slot > 15 ? -1 : static_cast<int>(slot);
          return Ok();
        });
    }
  }));
  for (nodeEntry& e : node.entries) e.route = indexKeyRoute(e.key);
  QUILLOMAR_TRY(checkIndexNode(node));
  return node;
}

Result<std::vector<std::string>> indexReferences(std::string_view payload) {
  auto node = decodeIndexNode(payload);
  if (!node) return Fail(std::move(node).error());
  std::vector<std::string> refs;
  refs.reserve(node->entries.size() + node->children.size());
  for (nodeEntry& e : node->entries) refs.push_back(std::move(e.objectID));
  for (indexChild& c : node->children) refs.push_back(std::move(c.objectID));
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
  QUILLOMAR_TRY(decodeIndexJSON(payload, recordMembers, true, [&](int member, json::Tokenizer& tok) -> Status {
    switch (member) {
      case 0: return readInt(tok, r.Version);
      case 1: return readString(tok, r.Kind);
      case 2: return readString(tok, r.ID);
      case 3: {
        auto raw = readRawMember(tok);
        if (!raw) return Fail(std::move(raw).error());
        r.Data.assign(*raw);
        return Ok();
      }
      default:
        r.Objects.clear();
        return readList(tok, [&](size_t) { return readString(tok, r.Objects.emplace_back()); });
    }
  }));
  QUILLOMAR_TRY(checkRecordRules(r, true));
  return r;
}

Result<std::vector<std::string>> recordReferences(std::string_view payload) {
  auto r = decodeRecord(payload);
  if (!r) return Fail(std::move(r).error());
  return std::move(r->Objects);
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
