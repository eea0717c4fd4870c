// Root hashes: one digest that summarises a whole list of files, so that two lists can be compared at a glance.
//
// The list is sorted by comparison key (plain bytes) and each file contributes one line:
//
//   key NUL ("directory" | "file") NUL digest NUL size LF
//
// with the size in decimal (a minus sign for a negative one). The result is the lower-case hex SHA-256 of the
// lines; an empty list gives the SHA-256 of empty input. A key that occurs several times gives as many lines, each
// describing the last file in the list with that key.
#pragma once

#include <map>
#include <span>
#include <string>

#include "core/VersionControlLib/chunking/file.h"

namespace quillomar::chunking {

// The content root of a commit: the digest of each line is the manifest id the map gives for the key (an empty
// field when the map has none, as for directories).
std::string contentRootHash(std::span<const File> files, const std::map<std::string, std::string>& manifests);

// The observed root of a working tree: the digest of each line is the file's content hash.
std::string observedRootHash(std::span<const File> files);

}  // namespace quillomar::chunking
