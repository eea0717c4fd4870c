// Counts of this process's own resources, for tests that check that an operation leaves no thread or descriptor
// behind it.
#pragma once

#include <cstddef>
#include <filesystem>

namespace quillomar::testing {

// The threads of this process, as listed in /proc/self/task.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The open descriptors of this process, as listed in /proc/self/fd (the listing's own descriptor not counted).
inline size_t DescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n > 0 ? n - 1 : 0;
}

}  // namespace quillomar::testing
