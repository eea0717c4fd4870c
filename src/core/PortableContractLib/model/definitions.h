// The single entry through which every versioned definition of a Doveza is read or written: the portable payload
// limits under the domain's name, then the validator of the domain, whose contract summary the callers index and
// compare. Pure, safe on any thread.
#pragma once

#include <string_view>

#include "core/PortableContractLib/model/contract.h"
#include "core/base/result.h"

namespace quillomar::portable {

// "unsupported portable definition domain %q" for a domain without a validator, looked at only after the payload
// passed its limits. On any failure no summary is returned.
Result<Summary> DecodeAndValidate(std::string_view domain, std::string_view payload, std::string_view identity);

}  // namespace quillomar::portable
