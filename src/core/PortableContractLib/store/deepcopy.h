// Deep copies of record values: nothing reachable from the copy is shared with the source, so a value handed out of
// a cache can be changed by its receiver without touching the cached one. Lists, maps and optionals already copy
// their content; what needs care are shared references (std::shared_ptr), which get a fresh copy of what they point
// to, at any depth inside records, lists, maps and optionals. Absent stays absent and empty stays empty.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/PortableContractLib/model/record.h"

namespace quillomar::store {

template <class T>
T deepCopy(const T& value);

namespace deepcopy_detail {

template <class T>
struct Kind {
  static constexpr int value = 0;
};
template <class T>
struct Kind<std::shared_ptr<T>> {
  static constexpr int value = 1;
};
template <class T>
struct Kind<std::optional<T>> {
  static constexpr int value = 2;
};
template <class T, class A>
struct Kind<std::vector<T, A>> {
  static constexpr int value = 3;
};
template <class K, class V, class C, class A>
struct Kind<std::map<K, V, C, A>> {
  static constexpr int value = 4;
};
template <class K, class V, class H, class E, class A>
struct Kind<std::unordered_map<K, V, H, E, A>> {
  static constexpr int value = 4;
};
template <class T, size_t N>
struct Kind<std::array<T, N>> {
  static constexpr int value = 5;
};

// Whether a value of T reaches a shared reference that deepCopy would duplicate: through the members a record's field
// table lists, list and optional elements and map values. Decided from the types alone, so copying a value that holds
// none costs one copy construction instead of a copy function instantiated for every member type on the way down.
template <class T>
struct HoldsShared : std::false_type {};
template <class T>
struct HoldsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct HoldsShared<std::optional<T>> : HoldsShared<T> {};
template <class T, class A>
struct HoldsShared<std::vector<T, A>> : HoldsShared<T> {};
template <class K, class V, class C, class A>
struct HoldsShared<std::map<K, V, C, A>> : HoldsShared<V> {};
template <class K, class V, class H, class E, class A>
struct HoldsShared<std::unordered_map<K, V, H, E, A>> : HoldsShared<V> {};
template <class T, size_t N>
struct HoldsShared<std::array<T, N>> : HoldsShared<T> {};

template <class Fields>
struct AnyFieldHoldsShared;
template <template <class...> class Table, class... R, class... M>
struct AnyFieldHoldsShared<Table<portable::FieldSpec<R, M>...>>
    : std::bool_constant<(HoldsShared<M>::value || ...)> {};

template <class T>
  requires portable::PortableRecord<T>
struct HoldsShared<T> : AnyFieldHoldsShared<decltype(FieldsOf(portable::RecordTag<T>{}))> {};

}  // namespace deepcopy_detail

template <class T>
T deepCopy(const T& value) {
  using deepcopy_detail::Kind;
  constexpr int kind = Kind<T>::value;
  if constexpr (!deepcopy_detail::HoldsShared<T>::value) {
    return value;  // a plain copy already shares nothing
  } else if constexpr (kind == 1) {
    using Element = std::remove_const_t<typename T::element_type>;
    if (!value) return nullptr;
    return std::make_shared<Element>(deepCopy(static_cast<const Element&>(*value)));
  } else if constexpr (kind == 2) {
    if (!value) return std::nullopt;
    return T(deepCopy(*value));
  } else if constexpr (kind == 3 || kind == 5) {
    T out = value;  // same length (an empty list stays a list)
    for (size_t i = 0; i < out.size(); ++i) {
      const typename T::value_type element = value[i];
      out[i] = deepCopy(element);
    }
    return out;
  } else if constexpr (kind == 4) {
    T out;
    for (const auto& [key, element] : value) out.emplace(key, deepCopy(element));
    return out;
  } else if constexpr (portable::PortableRecord<T>) {
    T out = value;
    portable::ApplyFields([&](const auto&... field) { ((out.*field.member = deepCopy(value.*field.member)), ...); },
                          FieldsOf(portable::RecordTag<T>{}));
    return out;
  } else {
    return value;  // numbers, flags, text, JSON values, functions
  }
}

}  // namespace quillomar::store
