// Stable identities derived from a list of texts: the same texts always name the same record.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::utils {

// The name-based version-5 UUID, in the ISO OID namespace 6ba7b812-9dad-11d1-80b4-00c04fd430c8, of the texts joined
// by single NUL bytes, as 36 lower-case characters. The joining is not escaped: {"a", "b"} and {"a\0b"} give the
// same identity, so callers pass texts that cannot contain NUL where that matters.
std::string DerivedID(std::initializer_list<std::string_view> parts);
std::string DerivedID(const std::vector<std::string>& parts);

}  // namespace quillomar::utils
