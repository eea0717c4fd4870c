// Where an absolute path really leads, for callers that then check whether it stays inside a root they control.
//
// Components are split at "/" and compared with letter case. A component holding ":", ending with "." or a space
// (so "." and ".." too), or a Windows reserved device name is refused before any disk access: Dovezas travel to
// systems that cannot keep such names.
//
// Fast path: for a canonical root (an existing directory whose realpath is the root text itself, remembered by its
// device and inode) and a path below it whose existing components are all plain directories or regular files, the
// answer is the root joined with the relative path, without evaluating links. Otherwise the deepest existing
// ancestor's links are evaluated with realpath and the rest of the path is joined to it.
//
// Thread-safety: Resolve may run on any thread; the canonical-root cache is shared and guarded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "platform/file.h"

namespace quillomar::pathcontain {

// The real location of `path` (absolute): "unsupported path component %q", "inspect path: %w", "resolve path: %w",
// "resolve path: unsupported reparse point at %s", "cannot resolve path ancestor".
Result<std::string> Resolve(std::string_view root, std::string_view path);

// Test seams, off unless a test sets them.
struct Hooks {
  // Replaces every status lookup that does not follow links.
  std::function<Result<platform::FileInfo>(std::string_view path)> lstat;
  // Counts the realpath evaluations.
  std::function<void(std::string_view path)> onEvaluate;
};
Hooks& TestHooks();

}  // namespace quillomar::pathcontain
