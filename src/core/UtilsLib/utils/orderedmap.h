// A map that keeps its keys in insertion order and writes and reads itself as a JSON object in that order (the
// properties of tool parameter schemas reach model providers in the order the tools declare them). It keeps no
// index: lookups scan the entries, which suits the few keys a schema object has.
#pragma once

#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace quillomar::utils {

template <class K, class V>
struct KeyValue {
  K Key;
  V Value;
};

namespace orderedmap_detail {

// Reads a JSON object member by member and hands each entry to `entry` in input order (repeated keys included).
// The text null (around white space) gives no entries.
using EntryFn = std::function<Status(std::string_view key, const json::Value& value)>;
Status ReadEntries(std::string_view text, const EntryFn& entry);

Error KeyConversionError(std::string_view text);

template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    return std::to_string(key);
  } else {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "OrderMaintainMap keys are text or integers");
  }
}

template <class K>
Status KeyFromText(std::string_view text, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out.assign(text);
    return Ok();
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Fail(KeyConversionError(text));
    return Ok();
  } else {
    static_assert(std::is_same_v<K, std::string>, "OrderMaintainMap keys are text or integers");
  }
}

}  // namespace orderedmap_detail

template <class K, class V>
class OrderMaintainMap {
 public:
  // The value of the first entry with the key, or nothing.
  std::optional<V> Get(const K& key) const {
    for (const auto& kv : pairs) {
      if (kv.Key == key) return kv.Value;
    }
    return std::nullopt;
  }

  // Replaces the value of the first entry with the key in place, or appends an entry.
  void Set(K key, V value) {
    for (auto& kv : pairs) {
      if (kv.Key == key) {
        kv.Value = std::move(value);
        return;
      }
    }
    pairs.push_back(KeyValue<K, V>{std::move(key), std::move(value)});
  }

  // The map's own entries, in order.
  std::vector<KeyValue<K, V>>& GetPairs() { return pairs; }
  const std::vector<KeyValue<K, V>>& GetPairs() const { return pairs; }

  // One compact JSON object, entries in order (a repeated key is written each time); an absent value is null.
  Result<std::string> MarshalJSON() const { return json::Marshal(*this, json::kCompact); }

  // Replaces the entries with those of a JSON object, keeping their order and any repeated key. Values are read
  // with the ordinary decoding (members a record does not declare are skipped). On failure the entries stay as
  // they were.
  Status UnmarshalJSON(std::string_view text) {
    json::DecodeOptions ordinary;
    ordinary.allowUnknownFields = true;
    ordinary.allowDuplicateKeys = true;
    std::vector<KeyValue<K, V>> decoded;
    QUILLOMAR_TRY(orderedmap_detail::ReadEntries(text, [&](std::string_view key, const json::Value& v) -> Status {
      KeyValue<K, V> kv{};
      QUILLOMAR_TRY(orderedmap_detail::KeyFromText(key, kv.Key));
      QUILLOMAR_TRY(json::Decode(v, kv.Value, ordinary));
      decoded.push_back(std::move(kv));
      return Ok();
    }));
    pairs = std::move(decoded);
    return Ok();
  }

 private:
  std::vector<KeyValue<K, V>> pairs;
};

template <class K, class V>
OrderMaintainMap<K, V> NewOrderMaintainMap() {
  return OrderMaintainMap<K, V>();
}

// As a field of a record: written in entry order in the writer's style, read from an already parsed object.
template <class K, class V>
void ToJSON(json::Writer& w, const OrderMaintainMap<K, V>& m) {
  w.BeginObject();
  for (const auto& kv : m.GetPairs()) {
    w.Key(orderedmap_detail::KeyText(kv.Key));
    w.Write(kv.Value);
  }
  w.EndObject();
}

template <class K, class V>
Status FromJSON(const json::Value& v, OrderMaintainMap<K, V>& m, const json::DecodeOptions& options) {
  if (v.IsNull()) {
    m.GetPairs().clear();
    return Ok();
  }
  if (!v.IsObject()) return Failf("OrderMaintainMap: expected JSON object");
  std::vector<KeyValue<K, V>> decoded;
  for (const json::Member& member : v.Members()) {
    KeyValue<K, V> kv{};
    QUILLOMAR_TRY(orderedmap_detail::KeyFromText(member.key, kv.Key));
    if (auto st = json::Decode(member.value, kv.Value, options); !st) {
      return Fail(json::AtKey(st.error(), member.key));
    }
    decoded.push_back(std::move(kv));
  }
  m.GetPairs() = std::move(decoded);
  return Ok();
}

}  // namespace quillomar::utils
