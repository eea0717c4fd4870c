// The system proxy source: for one request address, the ordered proxies the desktop settings prescribe (empty:
// direct) or an error. Two error kinds steer the resolver: an unavailable source (settings unreadable, broken
// script facility) silences the source for a while; a pending one (discovery still running) sends the request
// directly without caching or logging.
#pragma once

#include <functional>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "internal/netproxy/proxyurl.h"

namespace quillomar::netproxy {

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::vector<URL>> lookup(const Context& ctx, const URL& request) = 0;
  // Registers a callback run when the source's answers may have changed.
  virtual void onChange(std::function<void()> fn) { (void)fn; }
  // Starts slow discovery work early; true when the source has any.
  virtual bool offersWarm() const { return false; }
  virtual void warm() {}
};

struct UnavailableKind : ErrorDetail {};
struct PendingKind : ErrorDetail {};

// Errors of the two kinds; their text is the wrapped error's.
Error unavailableError(const Error& cause);
Error pendingError(const Error& cause);
bool IsUnavailable(const Error& err);
bool IsPending(const Error& err);

}  // namespace quillomar::netproxy
