// Leased temporary directories: work directories that outlive one call carry a lease file naming the owning process
// and its start identity, so that a later sweep can remove those of owners that are gone, even after a crash.
//
// Lease file ".quillomar-run-lease.json", 0600, one compact JSON object without a trailing newline:
//   {"pid":1234,"identity":5678,"createdAt":"2026-01-02T03:04:05.123Z"}
// `identity` is left out when zero; `createdAt` is RFC 3339 in UTC with up to nine fraction digits.
//
// The directories live in the per-user temporary root, not in the system's shared temporary directory: there another
// user could plant directories, FIFOs or links under our prefixes, hang a sweep on a FIFO lease or turn a removal
// onto another tree. Leases are opened without following links and without blocking, and only a regular file of at
// most 64 KiB is read; a sweep removes only real directories owned by this user, never following a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/timefmt.h"

namespace quillomar::tempdirlease {

inline constexpr std::string_view kLeaseFileName = ".quillomar-run-lease.json";

struct Lease {
  int64_t pid = 0;
  uint64_t identity = 0;
  Time createdAt;  // zero when unset
};

std::string EncodeLease(const Lease& lease);
// Reads a lease file's bytes; fails on anything that is not a JSON object of the lease's shape.
Result<Lease> DecodeLease(std::string_view text);

// Writes the lease of the current process into dir (created or replaced).
Status Write(std::string_view dir);
// Creates a new directory in the per-user temporary root named `pattern` followed by a random part, and leases it;
// a failed lease write removes the directory again.
Result<std::string> MkdirTemp(std::string_view pattern);
// Whether the directory may be removed. An age limit of zero or less means leases never expire by age.
Result<bool> Orphaned(std::string_view dir, std::chrono::nanoseconds ageLimit);
// Removes every orphaned leased directory of the per-user temporary root whose name begins with one of the
// prefixes; returns the joined failures.
Status Sweep(std::chrono::nanoseconds ageLimit, const std::vector<std::string>& prefixes);

// Test seams, off unless a test sets them.
struct Hooks {
  std::string root;     // instead of the per-user temporary root
  Time (*now)() = nullptr;
};
Hooks& TestHooks();

}  // namespace quillomar::tempdirlease
