// The short text of a duration: "0s", "100ns", "1.5µs", "850ms", "1m2.5s", "24h0m0s", "-3s". Under a second it
// takes the largest unit of ns, µs and ms below the value with the fraction's trailing zeros removed; from a second
// on it counts hours, minutes and seconds, leaving out the larger units that are zero.
#pragma once

#include <chrono>
#include <string>

namespace quillomar {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillomar
