// Bundle trees from outside: validation must never crash, and what it accepts must be a tree that the system itself
// could have written: its canonical form reads back as the same tree and re-encodes to the same bytes, every path is
// its own normal form and the paths ascend without two equal in lower case. Bundle paths from outside are checked the
// same way: a normalised path normalises to itself and gets a storable derived media type.
//
// The first input byte picks the limits: the portable ones (even), or small ones with a required path (odd), so that
// the size, count and required-path rules get reached too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/base/utf8.h"

namespace bundle_fuzz {

using namespace quillomar;
using namespace quillomar::bundle;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bundle fuzz: %s\n", what);
    std::abort();
  }
}

void CheckAccepted(const BundleTree& tree, const BundleLimits& limits, const std::set<std::string>& required) {
  Check(tree.FormatVersion == 1 || tree.FormatVersion == 2, "accepted an unknown version");
  Check(!tree.Files.empty() && static_cast<int64_t>(tree.Files.size()) <= limits.MaxFiles, "accepted a bad count");
  std::unordered_set<std::string> lowered;
  int64_t total = 0;
  for (size_t i = 0; i < tree.Files.size(); ++i) {
    const BundleTreeEntry& e = tree.Files[i];
    auto normalized = normalizeBundlePath(e.Path, limits.MaxPathBytes);
    Check(normalized && *normalized == e.Path, "accepted a path that is not normalised");
    Check(i == 0 || tree.Files[i - 1].Path < e.Path, "accepted paths out of order");
    Check(lowered.insert(bundlePathLower(e.Path)).second, "accepted a path conflict");
    Check(e.SizeBytes >= 0 && e.SizeBytes <= limits.MaxFileBytes, "accepted a bad size");
    Check(validBundleMediaType(e.MediaType), "accepted a bad media type");
    Check(tree.FormatVersion == 2 || !e.Executable, "accepted an executable entry in version 1");
    total += e.SizeBytes;
  }
  Check(total <= limits.MaxTotalBytes, "accepted a bundle above the total");
  for (const std::string& p : required) {
    bool found = false;
    for (const BundleTreeEntry& e : tree.Files) found = found || e.Path == p;
    Check(found, "accepted a tree without a required path");
  }

  auto canonical = objects::canonicalJSON(tree);
  Check(canonical.has_value(), "accepted tree has no canonical form");
  auto again = validatePortableBundleTree(*canonical, limits, required);
  Check(again.has_value(), "canonical form of an accepted tree is refused");
  Check(*again == tree, "canonical form reads back differently");
  auto twice = objects::canonicalJSON(*again);
  Check(twice.has_value() && *twice == *canonical, "canonical form is not stable");
}

void CheckPath(std::string_view text) {
  auto path = NormalizeBundlePath(text);
  if (!path) return;
  Check(ValidUTF8(*path), "normalised path is not UTF-8");
  auto again = NormalizeBundlePath(*path);
  Check(again && *again == *path, "normalised path does not normalise to itself");
  Check(validBundleMediaType(derivedMediaType(*path)), "derived media type is not storable");
}

}  // namespace bundle_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar::bundle;
  if (size == 0) return 0;
  const bool small = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const BundleLimits limits = small ? BundleLimits{4, 64, 128, 16} : PortableBundleLimits;
  const std::set<std::string> required = small ? std::set<std::string>{"a"} : std::set<std::string>{};

  auto tree = validatePortableBundleTree(input, limits, required);
  if (tree) bundle_fuzz::CheckAccepted(*tree, limits, required);
  bundle_fuzz::CheckPath(input);
  return 0;
}
