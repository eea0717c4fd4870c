#include "core/RIREde/llm-client/common/rawhistory.h"

#include <charconv>

#include "core/base/utf8.h"
#include "core/base/uuid.h"

namespace quillomar::llmclient {

std::string NewRawItemID() {
  auto id = NewV4();
  return id ? id->String() : std::string();
}

ProviderRawHistoryItem NormalizeRawHistoryItem(std::string_view id, std::string_view raw) {
  ProviderRawHistoryItem item;
  id = TrimSpace(id);
  item.ID = id.empty() ? NewRawItemID() : std::string(id);
  if (!raw.empty() && TrimSpace(raw) != "null") item.Item.assign(raw);
  return item;
}

RawHistoryRef NewProviderRawHistoryManager() { return std::make_shared<ProviderRawHistoryManager>(); }

ProviderRawHistoryManager::ProviderRawHistoryManager() { compacts_.emplace(0, Segment{}); }

ProviderRawHistoryManager::Segment& ProviderRawHistoryManager::Current() {
  if (compacts_.empty()) compacts_.emplace(0, Segment{});
  auto it = std::prev(compacts_.end());
  // Negative identities read from a document never outrank segment 0.
  if (it->first < 0) return compacts_[0];
  return it->second;
}

const ProviderRawHistoryManager::Segment* ProviderRawHistoryManager::CurrentOrNull() const {
  if (compacts_.empty()) return nullptr;
  auto it = std::prev(compacts_.end());
  if (it->first < 0) {
    auto zero = compacts_.find(0);
    return zero == compacts_.end() ? nullptr : &zero->second;
  }
  return &it->second;
}

int64_t ProviderRawHistoryManager::CurrentCompactID() const {
  if (compacts_.empty()) return 0;
  return std::max<int64_t>(0, std::prev(compacts_.end())->first);
}

std::vector<int64_t> ProviderRawHistoryManager::CompactIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(compacts_.size());
  for (const auto& [id, seg] : compacts_) ids.push_back(id);
  return ids;
}

int64_t ProviderRawHistoryManager::CompactWithRawItem(std::string_view rawItem,
                                                      const std::vector<ProviderRawLLMCompletion>& completions) {
  Current();
  const int64_t next = CurrentCompactID() + 1;
  Segment seg;
  seg.items.push_back(NormalizeRawHistoryItem({}, rawItem));
  seg.completions = completions;
  compacts_[next] = std::move(seg);
  return next;
}

void ProviderRawHistoryManager::Clear() {
  compacts_.clear();
  compacts_.emplace(0, Segment{});
}

size_t ProviderRawHistoryManager::Len() const {
  const Segment* s = CurrentOrNull();
  return s ? s->items.size() : 0;
}

std::vector<std::string> ProviderRawHistoryManager::Items() const {
  std::vector<std::string> out;
  if (const Segment* s = CurrentOrNull()) {
    out.reserve(s->items.size());
    for (const auto& item : s->items) out.push_back(item.Item);
  }
  return out;
}

std::vector<ProviderRawHistoryItem> ProviderRawHistoryManager::ItemsWithID() const {
  std::vector<ProviderRawHistoryItem> out;
  if (const Segment* s = CurrentOrNull()) {
    out.reserve(s->items.size());
    for (const auto& item : s->items) {
      ProviderRawHistoryItem copy = item;
      const std::string_view id = TrimSpace(item.ID);
      copy.ID = id.empty() ? NewRawItemID() : std::string(id);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::vector<ProviderRawLLMCompletion> ProviderRawHistoryManager::Completions() const {
  const Segment* s = CurrentOrNull();
  return s ? s->completions : std::vector<ProviderRawLLMCompletion>{};
}

bool ProviderRawHistoryManager::HasAnyHistory() const {
  for (const auto& [id, seg] : compacts_) {
    if (!seg.items.empty() || !seg.completions.empty()) return true;
  }
  return false;
}

void ProviderRawHistoryManager::AddCompletion(std::string_view requestID, std::string_view usage,
                                              std::optional<int64_t> start, std::optional<int64_t> end) {
  Current().completions.push_back(ProviderRawLLMCompletion{std::string(requestID), std::string(usage), start, end});
}

void ProviderRawHistoryManager::AddRawWithID(std::string_view id, std::string_view raw) {
  Current().items.push_back(NormalizeRawHistoryItem(id, raw));
}

void ProviderRawHistoryManager::Append(const ProviderRawHistoryManager* other) {
  if (other == nullptr) return;
  const Segment* theirs = other->CurrentOrNull();
  if (theirs == nullptr || (theirs->items.empty() && theirs->completions.empty())) return;
  // Copied first, so appending a manager to itself adds its items once.
  const auto items = other->ItemsWithID();
  const auto completions = other->Completions();
  for (const auto& item : items) AddRawWithID(item.ID, item.Item);
  for (const auto& c : completions) AddCompletion(c.RequestID, c.Usage, c.StartSequenceNumber, c.EndSequenceNumber);
}

std::shared_ptr<ProviderRawHistoryManager> ProviderRawHistoryManager::DeepCopy() const {
  auto out = std::make_shared<ProviderRawHistoryManager>();
  out->compacts_.clear();
  for (const auto& [id, seg] : compacts_) {
    Segment copy;
    copy.items.reserve(seg.items.size());
    for (const auto& item : seg.items) copy.items.push_back(NormalizeRawHistoryItem(item.ID, item.Item));
    copy.completions = seg.completions;
    out->compacts_.emplace(id, std::move(copy));
  }
  if (out->compacts_.empty()) out->compacts_.emplace(0, Segment{});
  return out;
}

void ProviderRawHistoryManager::replaceWith(const ProviderRawHistoryManager* source) {
  if (source == nullptr || source == this) return;
  compacts_ = std::move(source->DeepCopy()->compacts_);
}

// ---- the document ----

namespace rawhistory_json {

bool IsContainerStart(json::TokenKind k) { return k == json::TokenKind::kBeginObject || k == json::TokenKind::kBeginArray; }
bool IsContainerEnd(json::TokenKind k) { return k == json::TokenKind::kEndObject || k == json::TokenKind::kEndArray; }

// Appends raw JSON without the white space between tokens, checking it is exactly one JSON value. Token bytes are
// copied as they stand, so strings keep their escapes.
Status AppendCompact(std::string& out, std::string_view raw) {
  json::Tokenizer tok(raw);
  const size_t mark = out.size();
  json::TokenKind prev = json::TokenKind::kEnd;
  bool first = true;
  for (;;) {
    auto t = tok.Next();
    if (!t) {
      out.resize(mark);
      return Fail(t.error());
    }
    if (t->kind == json::TokenKind::kEnd) break;
    if (!first) {
      if (prev == json::TokenKind::kKey) {
        out.push_back(':');
      } else if (!IsContainerStart(prev) && !IsContainerEnd(t->kind)) {
        out.push_back(',');
      }
    }
    out.append(raw.substr(t->offset, tok.Offset() - t->offset));
    prev = t->kind;
    first = false;
  }
  return Ok();
}

// Reads one value at the tokenizer's position and gives its raw bytes.
Result<std::string_view> ReadRaw(json::Tokenizer& tok) {
  auto t = tok.Next();
  if (!t) return Fail(t.error());
  const size_t start = t->offset;
  if (IsContainerStart(t->kind)) {
    const size_t depth = tok.Depth() - 1;
    while (tok.Depth() > depth) {
      auto n = tok.Next();
      if (!n) return Fail(n.error());
    }
  } else if (t->kind == json::TokenKind::kKey || IsContainerEnd(t->kind) || t->kind == json::TokenKind::kEnd) {
    return Fail(Errorf("%w: unexpected %s", json::ErrSyntax(), json::TokenKindName(t->kind)));
  }
  return tok.Input().substr(start, tok.Offset() - start);
}

Status Skip(json::Tokenizer& tok) { return ReadRaw(tok).map([](std::string_view) {}); }

bool IsNullText(std::string_view raw) { return raw == "null"; }

Result<std::string> ReadString(json::Tokenizer& tok, std::string_view what) {
  auto t = tok.Next();
  if (!t) return Fail(t.error());
  if (t->kind == json::TokenKind::kNull) return std::string();
  if (t->kind != json::TokenKind::kString) {
    return Fail(Errorf("%w: %s: cannot decode %s into string", json::ErrType(), what, json::TokenKindName(t->kind)));
  }
  return std::string(t->text);
}

Result<std::optional<int64_t>> ReadInt(json::Tokenizer& tok, std::string_view what) {
  auto t = tok.Next();
  if (!t) return Fail(t.error());
  if (t->kind == json::TokenKind::kNull) return std::optional<int64_t>();
  if (t->kind != json::TokenKind::kNumber) {
    return Fail(Errorf("%w: %s: cannot decode %s into int64", json::ErrType(), what, json::TokenKindName(t->kind)));
  }
  auto n = json::ParseInt64(t->text);
  if (!n) return Fail(Errorf("%s: %w", what, n.error()));
  return std::optional<int64_t>(*n);
}

// Walks the members of an object (or accepts null) and calls member(key) with the tokenizer at the member's value.
template <class F>
Status ReadObject(json::Tokenizer& tok, std::string_view what, F&& member) {
  auto t = tok.Next();
  if (!t) return Fail(t.error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kBeginObject) {
    return Fail(Errorf("%w: %s: cannot decode %s into object", json::ErrType(), what, json::TokenKindName(t->kind)));
  }
  for (;;) {
    auto k = tok.Next();
    if (!k) return Fail(k.error());
    if (k->kind == json::TokenKind::kEndObject) return Ok();
    std::string key(k->text);
    QUILLOMAR_TRY(member(key));
  }
}

template <class F>
Status ReadArray(json::Tokenizer& tok, std::string_view what, F&& element) {
  auto t = tok.Next();
  if (!t) return Fail(t.error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kBeginArray) {
    return Fail(Errorf("%w: %s: cannot decode %s into array", json::ErrType(), what, json::TokenKindName(t->kind)));
  }
  for (;;) {
    if (tok.PeekByte() == ']') {
      auto end = tok.Next();
      if (!end) return Fail(end.error());
      return Ok();
    }
    QUILLOMAR_TRY(element());
  }
}

bool ParseSegmentID(std::string_view name, int64_t& out) {
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

}  // namespace rawhistory_json

Result<std::string> ProviderRawHistoryManager::MarshalJSON() const {
  using rawhistory_json::AppendCompact;
  std::string out;
  out.reserve(256);
  out += "{\"version\":4,\"current_compact_id\":";
  out += std::to_string(CurrentCompactID());
  const Table* table = &compacts_;
  Table zeroOnly;
  if (compacts_.empty()) {
    zeroOnly.emplace(0, Segment{});
    table = &zeroOnly;
  }
  out += ",\"compacts\":{";
  bool firstSeg = true;
  for (const auto& [id, seg] : *table) {
    if (!firstSeg) out += ',';
    firstSeg = false;
    out += '"';
    out += std::to_string(id);
    out += "\":{";
    if (!seg.items.empty()) {
      out += "\"items\":[";
      for (size_t i = 0; i < seg.items.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"id\":";
        json::AppendQuoted(out, seg.items[i].ID);
        out += ",\"item\":";
        if (seg.items[i].Item.empty()) {
          out += "null";
        } else {
          QUILLOMAR_TRY(AppendCompact(out, seg.items[i].Item));
        }
        out += '}';
      }
      out += ']';
    }
    if (!seg.completions.empty()) {
      if (!seg.items.empty()) out += ',';
      out += "\"completions\":[";
      for (size_t i = 0; i < seg.completions.size(); ++i) {
        const auto& c = seg.completions[i];
        if (i > 0) out += ',';
        out += "{\"request_id\":";
        json::AppendQuoted(out, c.RequestID);
        if (!c.Usage.empty()) {
          out += ",\"usage\":";
          QUILLOMAR_TRY(AppendCompact(out, c.Usage));
        }
        if (c.StartSequenceNumber) {
          out += ",\"start_sequence_number\":";
          json::AppendInt(out, *c.StartSequenceNumber);
        }
        if (c.EndSequenceNumber) {
          out += ",\"end_sequence_number\":";
          json::AppendInt(out, *c.EndSequenceNumber);
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += "}}";
  return out;
}

Status ProviderRawHistoryManager::UnmarshalJSON(std::string_view text) {
  using namespace rawhistory_json;
  if (text == "null") {
    compacts_.clear();
    return Ok();
  }
  json::Tokenizer tok(text);
  std::optional<int64_t> version;
  Table table;
  QUILLOMAR_TRY(ReadObject(tok, "document", [&](const std::string& key) -> Status {
    if (key == "version") {
      auto v = ReadInt(tok, "version");
      if (!v) return Fail(v.error());
      if (*v) version = *v;
      return Ok();
    }
    if (key != "compacts") return Skip(tok);
    // A repeated "compacts" member replaces the earlier one.
    table.clear();
    return ReadObject(tok, "compacts", [&](const std::string& name) -> Status {
      int64_t id = 0;
      if (!ParseSegmentID(name, id)) return Skip(tok);
      Segment seg;
      QUILLOMAR_TRY(ReadObject(tok, "compacts." + name, [&](const std::string& field) -> Status {
        if (field == "items") {
          seg.items.clear();
          return ReadArray(tok, "items", [&]() -> Status {
            std::string itemID;
            std::string_view raw;
            QUILLOMAR_TRY(ReadObject(tok, "item", [&](const std::string& f) -> Status {
              if (f == "id") {
                auto s = ReadString(tok, "id");
                if (!s) return Fail(s.error());
                itemID = std::move(*s);
                return Ok();
              }
              if (f == "item") {
                auto r = ReadRaw(tok);
                if (!r) return Fail(r.error());
                raw = *r;
                return Ok();
              }
              return Skip(tok);
            }));
            seg.items.push_back(NormalizeRawHistoryItem(itemID, raw));
            return Ok();
          });
        }
        if (field == "completions") {
          seg.completions.clear();
          return ReadArray(tok, "completions", [&]() -> Status {
            ProviderRawLLMCompletion c;
            QUILLOMAR_TRY(ReadObject(tok, "completion", [&](const std::string& f) -> Status {
              if (f == "request_id") {
                auto s = ReadString(tok, "request_id");
                if (!s) return Fail(s.error());
                c.RequestID = std::move(*s);
                return Ok();
              }
              if (f == "usage") {
                auto r = ReadRaw(tok);
                if (!r) return Fail(r.error());
                c.Usage.assign(*r);
                return Ok();
              }
              if (f == "start_sequence_number" || f == "end_sequence_number") {
                auto n = ReadInt(tok, f);
                if (!n) return Fail(n.error());
                (f == "start_sequence_number" ? c.StartSequenceNumber : c.EndSequenceNumber) = *n;
                return Ok();
              }
              return Skip(tok);
            }));
            seg.completions.push_back(std::move(c));
            return Ok();
          });
        }
        return Skip(tok);
      }));
      table[id] = std::move(seg);
      return Ok();
    });
  }));
  auto end = tok.Next();
  if (!end) return Fail(end.error());
  const int64_t v = version.value_or(0);
  if (v != kRawHistoryVersion) return Fail(Errorf("provider raw history: unsupported format version=%d", v));
  if (table.empty()) table.emplace(0, Segment{});
  compacts_ = std::move(table);
  return Ok();
}

Result<std::string> MarshalRawHistory(const ProviderRawHistoryManager* manager) {
  if (manager == nullptr) return std::string("null");
  return manager->MarshalJSON();
}

}  // namespace quillomar::llmclient
