// Sets of file versions as working-folder operations plan them: maps from the comparison key of a Doveza-relative
// path to the version that path holds. Every operation that writes the working folder works from a before set (what
// each touched path held) and an after set (what it will hold).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/VersionControlLib/filetree/files.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::checkout {

// Ordered by key so that journals and scans visit paths in byte order.
using VersionSet = std::map<std::string, filetree::FileVersion>;

// The changed versions of two sets: a key of `right` is unchanged when `left` has it with the same Path byte for
// byte (a change of letter case is a change), the same kind and, for files, the same content hash. Changed right
// versions go to `right`, their left counterparts and left keys that `right` lacks go to `left`. Directories compare
// by path and kind only.
struct VersionDelta {
  VersionSet left;
  VersionSet right;
};
VersionDelta checkoutDelta(const VersionSet& left, const VersionSet& right);

// Whether some ancestor of the key (its parent, that parent's parent, up to the top-level component) is a file in
// the set: writing or removing that file takes the key with it.
bool ancestorIsTargetFile(std::string_view key, const VersionSet& set);

// Converts the version maps of other modules.
VersionSet toVersionSet(const filetree::FileVersionMap& m);

// The record form of a version inside the journals: every field under its record name, none left out, metadata as
// null when absent.
void writeJournalVersion(json::Writer& w, const filetree::FileVersion& v);
// Reads that form back; unknown keys are ignored. "invalid version record" for a value of the wrong kind.
Result<filetree::FileVersion> readJournalVersion(const json::Value& v);
// A map of such records; "invalid version record" when it is not an object.
Result<VersionSet> readJournalVersionSet(const json::Value& v);
void writeJournalVersionSet(json::Writer& w, const VersionSet& set);


}  // namespace quillomar::checkout
