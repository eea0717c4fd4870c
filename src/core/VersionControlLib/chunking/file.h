// A scanned working file or directory of a Doveza, as the code that stores file content needs it.
//
// The scanner of the working tree owns this record and will give it its optional file metadata as well; until it
// exists, this is the part that storing content and summarising file lists read.
#pragma once

#include <cstdint>
#include <string>

namespace quillomar::chunking {

struct File {
  std::string Path;            // Doveza-relative, "/" separators, spelled as on disk
  std::string NormalizedPath;  // its comparison key
  int64_t SizeBytes = 0;
  std::string ContentHash;     // lower-case hex SHA-256 of the bytes; empty for a directory
  bool IsDirectory = false;
};

}  // namespace quillomar::chunking
