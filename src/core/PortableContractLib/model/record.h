// Portable records described by one field table each. The table of a record lists its JSON keys in their encoding
// order with the member each key binds to, and whether the member is left out when empty; the same table drives
// strict decoding, the canonical encoding (whose bytes digests hash) and equality, so the three can never drift apart.
//
// A record declares its table beside its definition, found by argument-dependent lookup:
//   constexpr auto FieldsOf(RecordTag<RuntimeSetting>) {
//     return FieldTable{Field("value", &RuntimeSetting::Value), Field("overridable", &RuntimeSetting::Overridable)};
//   }
//
// The JSON writer and reader find ToJSON and FromJSON by argument-dependent lookup, which looks only in the record's own
// namespace: a record declared in a namespace nested inside this one brings them in with using-declarations
// (`using portable::ToJSON; using portable::FromJSON; using portable::operator==;`).
//
// Member types and their JSON forms:
// - text, booleans, integers (decoded exactly: "4.0" does not fit an integer), doubles;
// - std::optional<T>: absent is null (or left out when the field omits empty values);
// - std::vector<T>: always a list; a list whose absence must survive a round trip is std::optional<std::vector<T>>
//   (absent -> null, present but empty -> []);
// - std::map<std::string, T>: an object with keys in byte order;
// - json::Value: free-form JSON, numbers kept as their exact text, every object written with sorted keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

template <class R>
struct RecordTag {};

template <class R, class T>
struct FieldSpec {
  std::string_view key;
  T R::*member;
  bool omitEmpty;
};

// A field always written.
template <class R, class T>
constexpr FieldSpec<R, T> Field(std::string_view key, T R::*member) {
  return {key, member, false};
}
// A field left out when it is false, zero, empty text, an empty list or map, absent or JSON null. A record held by
// value is never empty.
template <class R, class T>
constexpr FieldSpec<R, T> FieldOmitEmpty(std::string_view key, T R::*member) {
  return {key, member, true};
}

namespace record_detail {
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Indexes, class... F>
struct FieldSlots;
template <size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldSlots(const F&... f) : FieldSlot<I, F>{f}... {}
};
}  // namespace record_detail

// The field table of a record. Every file that includes a record's header compiles the record's table, whether it
// encodes the record or not; a std::tuple would cost a chain of constrained constructors per table there, this holds
// the fields as plain members.
template <class... F>
struct FieldTable : record_detail::FieldSlots<std::index_sequence_for<F...>, F...> {
  constexpr FieldTable(const F&... f) : record_detail::FieldSlots<std::index_sequence_for<F...>, F...>(f...) {}
};
template <class... F>
FieldTable(F...) -> FieldTable<F...>;

// Calls fn with every field of a table, in table order. A table may also be a std::tuple of fields.
template <class Fn, size_t... I, class... F>
constexpr decltype(auto) ApplyFields(Fn&& fn, const record_detail::FieldSlots<std::index_sequence<I...>, F...>& table) {
  return fn(static_cast<const record_detail::FieldSlot<I, F>&>(table).field...);
}
template <class Fn, class... F>
constexpr decltype(auto) ApplyFields(Fn&& fn, const std::tuple<F...>& table) {
  return std::apply(fn, table);
}

// The fields of the first table followed by those of the second (a record that extends another).
template <class A, class B>
constexpr auto JoinFields(const A& first, const B& second) {
  return ApplyFields(
      [&](const auto&... a) { return ApplyFields([&](const auto&... b) { return FieldTable{a..., b...}; }, second); },
      first);
}

template <class R>
concept PortableRecord = requires { FieldsOf(RecordTag<R>{}); };

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsValueMap : std::false_type {};
template <class C, class A>
struct IsValueMap<std::map<std::string, json::Value, C, A>> : std::true_type {};

// Writes a member, with free-form JSON objects sorted by key at every depth (records keep their field order).
template <class T>
void WriteMember(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, json::Value>) {
    w.Write(json::SortedMembers{v});
  } else if constexpr (IsValueMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      w.Write(json::SortedMembers{value});
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteMember(w, *v);
    } else {
      w.Null();
    }
  } else {
    w.Write(v);
  }
}

template <class R, class T>
void WriteField(json::Writer& w, const R& record, const FieldSpec<R, T>& field) {
  const T& v = record.*field.member;
  if (field.omitEmpty && json::Writer::IsEmpty(v)) return;
  w.Key(field.key);
  WriteMember(w, v);
}

// Fails when the text repeats a key in one object: such a value has no canonical form.
Status checkCanonicalKeys(std::string_view text);

// Free-form values are equal when their canonical forms would be: objects compare regardless of member order,
// numbers by their kept text.
bool sameFreeValue(const json::Value& a, const json::Value& b);

template <class T>
bool EqualMember(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return sameFreeValue(a, b);
  } else if constexpr (IsValueMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !sameFreeValue(i->second, j->second)) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || EqualMember(*a, *b);
  } else {
    return a == b;
  }
}

}  // namespace record_detail

template <PortableRecord R>
void ToJSON(json::Writer& w, const R& record) {
  w.BeginObject();
  ApplyFields([&](const auto&... field) { (record_detail::WriteField(w, record, field), ...); },
              FieldsOf(RecordTag<R>{}));
  w.EndObject();
}

// Binds members to fields: a key goes to the field with exactly that key, failing that to one that equals it ignoring
// letter case; a member no field takes is refused.
template <PortableRecord R>
Status FromJSON(const json::Value& v, R& record, const json::DecodeOptions& options) {
  json::ObjectReader reader(v, options);
  ApplyFields([&](const auto&... field) { (reader.Field(field.key, &(record.*field.member)), ...); },
              FieldsOf(RecordTag<R>{}));
  return reader.Finish();
}

template <PortableRecord R>
bool operator==(const R& a, const R& b) {
  return ApplyFields(
      [&](const auto&... field) { return (record_detail::EqualMember(a.*field.member, b.*field.member) && ...); },
      FieldsOf(RecordTag<R>{}));
}

// A record's encoder, decoder and comparison are compiled once, in the record's own source file, instead of again in
// every file that encodes, decodes or compares it: the record's header declares them with
// QUILLOMAR_PORTABLE_RECORD_EXTERN after its field table, and its source file instantiates them with
// QUILLOMAR_PORTABLE_RECORD_INSTANTIATE (both inside namespace quillomar::portable).
#define QUILLOMAR_PORTABLE_RECORD_EXTERN(R)                                                 \
  extern template void ToJSON<R>(json::Writer&, const R&);                                 \
  extern template Status FromJSON<R>(const json::Value&, R&, const json::DecodeOptions&); \
  extern template bool operator==<R>(const R&, const R&);
#define QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(R)                                     \
  template void ToJSON<R>(json::Writer&, const R&);                                 \
  template Status FromJSON<R>(const json::Value&, R&, const json::DecodeOptions&); \
  template bool operator==<R>(const R&, const R&);

// The canonical JSON encoding of a record, a free-form value or any value the JSON writer takes: no white space,
// records in field order with empty omissible fields left out, maps and free-form objects sorted by key bytes, "<",
// ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, kept numbers exactly as kept, doubles in their
// shortest form. A value JSON cannot express (a non-finite number, a key twice in one object) fails.
template <class T>
Result<std::string> EncodeCanonical(const T& value) {
  std::string out;
  json::Writer w(out, json::kCompact);
  record_detail::WriteMember(w, value);
  QUILLOMAR_TRY(w.Finish());
  QUILLOMAR_TRY(record_detail::checkCanonicalKeys(out));
  return out;
}

}  // namespace quillomar::portable
