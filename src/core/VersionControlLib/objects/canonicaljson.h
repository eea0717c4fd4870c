// The one JSON form in which commits, manifests, directory trees, change lists and bundle trees are stored and
// hashed: compact, the members of every object sorted by key bytes, numbers exactly as written (integers in decimal,
// doubles in their shortest round-trip form, plain for 1e-6 <= |x| < 1e21 and with an exponent otherwise), strings
// with <, > and & escaped as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, controls as \b \f \n \r \t or \u00xx,
// and every invalid UTF-8 byte as \ufffd.
//
// Object identities hash these exact bytes, so every device must produce them alike: the text is written by the JSON
// module's canonical writer, and a value that would need a key twice in one object has no canonical form and is
// refused (a reader on another device would refuse it too).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::objects {

namespace canonicaljson_detail {
// Fails when an object of the written text holds a key twice.
Status checkCanonical(std::string_view text);
}  // namespace canonicaljson_detail

// The canonical JSON bytes of any value the JSON writer takes (records through ToJSON, json::Value, maps, ...).
// Encoding failures (a non-finite number, a repeated key) are returned.
template <class T>
Result<std::string> canonicalJSON(const T& value) {
  auto text = json::Marshal(value, json::kCanonical);
  if (!text) return text;
  QUILLOMAR_TRY(canonicaljson_detail::checkCanonical(*text));
  return text;
}

}  // namespace quillomar::objects
