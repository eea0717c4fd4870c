// Walking an error's causes for the retry rules, the process log and the debug log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillomar::llmclient {

// Visits err and every cause (joined ones included), depth first, until visit returns true.
void WalkErrorTree(const Error& err, const std::function<bool(const Error&)>& visit);

// The cause reached by single-cause unwrapping (the first wrapped error), or nullptr for an error without one or one
// that joins several.
const Error* UnwrapOne(const Error& err);

// A short name of an error's type for logs (the "%T" of the client's lines): the type of its detail record when it
// has one, else one of "ContextError", "JoinError", "WrapError" and "Error".
std::string ErrorTypeName(const Error& err);

// "type: message" for err and then each cause reached by single-cause unwrapping, at most 1 + maxCauses entries.
std::vector<std::string> ErrorChain(const Error& err, size_t maxCauses = 10);

// Writes "%s: %T: %v" and then "%s (unwrap %d): %T: %v" per cause (at most 10) to the process log; "%s: <nil>"
// for no error.
void logErrorChain(std::string_view prefix, const Error* err);

}  // namespace quillomar::llmclient
