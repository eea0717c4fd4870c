// Result<T>: a value or the Error that prevented it. Status is the result of an operation that returns nothing.
#pragma once

#include <tl/expected.hpp>

#include "core/base/error.h"

namespace quillomar {

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
template <class... Args>
tl::unexpected<Error> Failf(std::string_view fmt, const Args&... args) {
  return tl::unexpected<Error>(Errorf(fmt, args...));
}
inline Status Ok() { return {}; }

}  // namespace quillomar

// Propagates a failed Status/Result from the current function: QUILLOMAR_TRY(DoThing());
#define QUILLOMAR_TRY(expr)                                                       \
  do {                                                                            \
    auto quillomar_try_result_ = (expr);                                          \
    if (!quillomar_try_result_) return ::quillomar::Fail(std::move(quillomar_try_result_).error()); \
  } while (0)
