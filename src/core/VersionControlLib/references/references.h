// The edges of a Doveza's object graph: which payload fields of each object type name other objects.
//
// Garbage collection, traversal journals and the sync walks follow these edges, so a reference missed here is an
// object collected while still in use. Each type is read only as far as its references need, within the same size
// limits as the type's own reader, and never more leniently than that reader where it would hide a reference.
//
// Ids come back parsed: an id written in upper case in a stored commit or tree names the same object as its
// lower-case spelling, under which every object is stored.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/objects/namedreference.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/result.h"

namespace quillomar::references {

using objects::NamedReference;

// The ids an object of `type` references, in field order with duplicates kept. A blob references nothing whatever
// its size. Failures: "unsupported object type %q", "%s object exceeds metadata limit" (a commit above 1 MiB,
// anything else above 16 MiB), "invalid %s object reference", "invalid tree object", the manifest's range errors,
// "invalid commit object", "only Doveza commits can own a state root", "only Doveza commits can list file changes",
// and the decoding failures of directory trees, index nodes, records and changes objects.
Result<std::vector<objects::ObjectId>> ObjectReferences(std::string_view type, std::string_view payload);

// The references with their names: a directory tree names each by its entry (a directory with "/" appended); every
// other object gives the ids of ObjectReferences with empty names, in the same order.
Result<std::vector<NamedReference>> ObjectNamedReferences(std::string_view type, std::string_view payload);

// Whether a tree payload is a directory tree (format version 3) rather than a bundle tree. Only "formatVersion" is
// read; an absent one counts as 0. "invalid tree object" when the payload is not one JSON value.
Result<bool> isDirectoryTree(std::string_view payload);

// Whether the payload of a "tree" object is a valid portable tree: only "formatVersion" is read here (see
// isDirectoryTree), then the payload goes whole to the directory tree decoder (format version 3) or to the bundle
// tree validator (anything else, an absent version included); their failures are returned unchanged.
Status ValidatePortableTreeObject(std::string_view payload);

}  // namespace quillomar::references
