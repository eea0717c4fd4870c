#include "core/UtilsLib/utils/derivedid.h"

#include "core/base/uuid.h"

namespace quillomar::utils {

namespace derivedid_detail {

template <class Range>
std::string Derive(const Range& parts) {
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) joined.push_back('\0');
    joined.append(part);
    first = false;
  }
  return NewV5(NamespaceOID(), joined).String();
}

}  // namespace derivedid_detail

std::string DerivedID(std::initializer_list<std::string_view> parts) { return derivedid_detail::Derive(parts); }
std::string DerivedID(const std::vector<std::string>& parts) { return derivedid_detail::Derive(parts); }

}  // namespace quillomar::utils
