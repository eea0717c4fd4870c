// Helpers shared by the tests of the portable model.
#pragma once

#include <string>

#include "core/base/result.h"

namespace quillomar::portable::testing {

// "ok" or the failure's message, for tables of expected messages.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace quillomar::portable::testing
