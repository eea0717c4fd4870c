// The bundle tree: the portable record that lists the files of a bundle (a small self-contained set of files such as
// a Skill or the sources of a local tool server) with their paths, blob ids, sizes, media types and executable flags.
// It is the payload of a `tree` object (format version 1 or 2; 3 is a directory tree), written in canonical JSON, and
// its id identifies the whole bundle, so equal files must give equal bytes on every device.
//
// This header holds what needs no object store: the limits, the records and their JSON forms, bundle path rules,
// media types derived from file names, and the validation of a stored tree. Everything here is a pure function,
// safe on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VersionControlLib/objects/objectid.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::bundle {

// ---- Limits ----

// The bounds of one bundle. Every field must be above 0.
struct BundleLimits {
  int64_t MaxFiles = 0;       // most files in one bundle
  int64_t MaxFileBytes = 0;   // largest size of one file
  int64_t MaxTotalBytes = 0;  // largest sum of all file sizes
  int64_t MaxPathBytes = 0;   // longest bundle path in bytes
};

// The limits every bundle tree in a Doveza's history is held to: 512 files, 16 MiB per file, 64 MiB in all, paths
// of at most 512 bytes.
inline constexpr BundleLimits PortableBundleLimits{512, 16777216, 67108864, 512};

// The largest stored bundle tree payload.
inline constexpr int64_t maxBundleTreeBytes = 16777216;
// The longest media type, in bytes.
inline constexpr size_t maxBundleMediaTypeBytes = 256;
// The format version written; 1 is still read.
inline constexpr int64_t bundleTreeFormatVersion = 2;
// The media type of a file whose name says nothing.
inline constexpr std::string_view defaultBundleMediaType = "application/octet-stream";

// "bundle limits must be positive" unless every field is above 0.
Status validateBundleLimits(const BundleLimits& limits);

// ---- Records ----

// One file handed in or read out. Content never appears in JSON.
struct BundleFile {
  std::string Path;
  std::string MediaType;  // may be empty on input: derived from the path then
  bool Executable = false;
  std::string Content;
};
// {"path", "mediaType" (left out when empty), "executable" (left out when false)}.
void ToJSON(json::Writer& w, const BundleFile& f);
Status FromJSON(const json::Value& v, BundleFile& f, const json::DecodeOptions& o);

struct BundleTreeEntry {
  std::string Path;
  std::string BlobHash;  // 64 hexadecimal digits; written in lower case, read in either
  int64_t SizeBytes = 0;
  std::string MediaType;
  bool Executable = false;  // never true in format version 1

  // The blob's id. The field keeps the stored text, so that a tree read and written again keeps its bytes; code
  // outside this module reads the file through this value. Every entry of a validated tree has one (either letter
  // case names the same blob); for an entry whose text is no id, the all-zero id, which names no stored object.
  objects::ObjectId BlobId() const;
};
// {"path", "blobHash", "sizeBytes" (always, 0 too), "mediaType" (always), "executable" (left out when false)}.
void ToJSON(json::Writer& w, const BundleTreeEntry& e);
Status FromJSON(const json::Value& v, BundleTreeEntry& e, const json::DecodeOptions& o);

struct BundleTree {
  int64_t FormatVersion = 0;
  std::vector<BundleTreeEntry> Files;  // strictly ascending by path bytes
};
// {"formatVersion", "files"}; stored through canonicalJSON, which sorts the keys.
void ToJSON(json::Writer& w, const BundleTree& t);
Status FromJSON(const json::Value& v, BundleTree& t, const json::DecodeOptions& o);

bool operator==(const BundleTreeEntry& a, const BundleTreeEntry& b);
bool operator==(const BundleTree& a, const BundleTree& b);

// ---- Paths ----

// "bundle path is invalid": a path that breaks the rules below.
const Error& ErrInvalidBundlePath();

// A bundle path: the text with surrounding white space removed, which must be 1 to maxBytes bytes of valid UTF-8,
// not rooted, without "\" and without control characters (U+0000-U+001F, U+007F-U+009F), and clean (not "." or
// "..", not below "..", no empty, "." or ".." component, so no "//", "./" or trailing "/"). Letter case is kept.
// Failure: ErrInvalidBundlePath.
Result<std::string> normalizeBundlePath(std::string_view path, int64_t maxBytes);
// normalizeBundlePath with the portable 512 bytes.
Result<std::string> NormalizeBundlePath(std::string_view path);

// The form in which two bundle paths are compared for a conflict: each character lower-cased on its own by the
// Unicode simple lower-case mapping (no context, no change of length in characters). Two paths conflict when their
// forms are equal, so paths differing only in letter case cannot share a bundle.
std::string bundlePathLower(std::string_view path);

// ---- Media types and flags ----

// The media type a file gets when none is handed in, from the extension of its last path component (from its last
// "." to the end), compared in lower case: ".js", ".cjs", ".mjs" -> "text/javascript", ".md" -> "text/markdown",
// ".py" -> "text/x-python", ".json", ".lock" -> "application/json"; other extensions through the program's own table
// of common types (never the system's registrations, so that a bundle gets the same id on every device); no
// extension or one the table lacks -> "application/octet-stream".
std::string derivedMediaType(std::string_view path);
// Whether a media type may be stored: non-empty, no surrounding white space, at most 256 bytes, no control
// character.
bool validBundleMediaType(std::string_view mediaType);
// The program's table beyond the fixed rows, as (extension, media type) pairs sorted by extension.
std::vector<std::pair<std::string_view, std::string_view>> bundleMediaTypeTable();
// A file read from disk is executable exactly when its bytes begin with "#!".
bool bundleFileExecutable(std::string_view content);

// ---- Stored trees ----

// Checks a stored bundle tree against limits and required paths (exact, case-sensitive). Decoding refuses undeclared
// keys; member names match in any letter case, the last of repeated members wins, null leaves a field empty, and the
// bytes need not be canonical. Reading stops after 64 JSON tokens per file the limits allow (a written entry takes
// 12), so a payload cannot grow into a value many times its size. Failures, in order of checking: "bundle tree exceeds metadata limit" (above 16 MiB),
// "bundle limits must be positive", "decode bundle tree: <cause>", "decode bundle tree: trailing JSON",
// "invalid bundle tree" (format version other than 1 or 2, no entry, more than MaxFiles), "invalid bundle tree entry"
// (path not normalised or not strictly after the previous one, blob id not 64 hexadecimal digits, size outside 0 to
// MaxFileBytes, media type not storable, executable in version 1), "bundle tree contains a path conflict",
// "bundle tree exceeds the allowed size", "bundle tree is missing required files: <paths sorted, joined by ", ">".
Result<BundleTree> validatePortableBundleTree(std::string_view payload, const BundleLimits& limits,
                                             const std::set<std::string>& requiredPaths);
// The same with the portable limits and no required paths.
Result<BundleTree> ValidatePortableBundleTree(std::string_view payload);

// The paths of `required` that no entry (sorted by path) has exactly, joined by ", " in ascending order; empty when
// none is missing.
std::string missingBundlePaths(const std::set<std::string>& required, const std::vector<BundleTreeEntry>& entries);

}  // namespace quillomar::bundle
