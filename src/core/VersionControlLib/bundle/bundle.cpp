#include "core/VersionControlLib/bundle/bundle.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/base/hex.h"
#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/base/utf8.h"

namespace quillomar::bundle {

namespace bundle_detail {

// The tree's canonical bytes and the id of a `tree` object holding them.
Result<std::pair<std::string, std::string>> CanonicalTree(const BundleTree& tree) {
  auto payload = objects::canonicalJSON(tree);
  if (!payload) return Fail(payload.error());
  std::string id = objects::objectDigest(objects::ObjectTypeTree, *payload);
  return std::make_pair(std::move(*payload), std::move(id));
}

}  // namespace bundle_detail

Result<builtBundleTree> buildBundleTree(std::span<const BundleFile> files, const BundleLimits& limits,
                                        const std::set<std::string>& requiredPaths) {
  if (files.empty() || static_cast<int64_t>(files.size()) > limits.MaxFiles) {
    return Failf("bundle file count exceeds the allowed limit");
  }
  builtBundleTree out;
  out.Files.reserve(files.size());
  std::unordered_map<std::string, size_t> lowered;  // lower-case form -> index in out.Files
  lowered.reserve(files.size());
  int64_t total = 0;
  for (const BundleFile& f : files) {
    auto path = normalizeBundlePath(f.Path, limits.MaxPathBytes);
    if (!path) return Fail(path.error());
    auto [it, fresh] = lowered.emplace(bundlePathLower(*path), out.Files.size());
    if (!fresh) return Failf("bundle path conflict: %s and %s", out.Files[it->second].Path, *path);
    const auto size = static_cast<int64_t>(f.Content.size());
    if (size > limits.MaxFileBytes) return Failf("bundle file %s exceeds the allowed size", *path);
    if (size > limits.MaxTotalBytes - total) return Failf("bundle exceeds the allowed size");
    total += size;
    std::string mediaType(TrimSpace(f.MediaType));
    if (mediaType.empty()) mediaType = derivedMediaType(*path);
    if (!validBundleMediaType(mediaType)) return Failf("bundle file media type is invalid");
    out.Files.push_back(BundleFile{std::move(*path), std::move(mediaType), f.Executable, f.Content});
  }
  std::sort(out.Files.begin(), out.Files.end(),
            [](const BundleFile& a, const BundleFile& b) { return a.Path < b.Path; });

  out.Tree.FormatVersion = bundleTreeFormatVersion;
  out.Tree.Files.reserve(out.Files.size());
  for (const BundleFile& f : out.Files) {
    out.Tree.Files.push_back(BundleTreeEntry{f.Path, objects::objectDigest(objects::ObjectTypeBlob, f.Content),
                                             static_cast<int64_t>(f.Content.size()), f.MediaType, f.Executable});
  }
  if (std::string missing = missingBundlePaths(requiredPaths, out.Tree.Files); !missing.empty()) {
    return Failf("bundle is missing required files: %s", missing);
  }
  return out;
}

Result<BundleContentStore> OpenBundleContentStore(const objects::ObjectStore* store, const BundleLimits& limits,
                                                  std::span<const std::string> requiredPaths) {
  if (store == nullptr) return Failf("bundle object store is unavailable");
  QUILLOMAR_TRY(validateBundleLimits(limits));
  BundleContentStore out;
  std::set<std::string> lowered;
  for (const std::string& p : requiredPaths) {
    auto normalized = normalizeBundlePath(p, limits.MaxPathBytes);
    if (!normalized || *normalized != p) return Failf("invalid required bundle path %q", p);
    if (!lowered.insert(bundlePathLower(p)).second) return Failf("duplicate required bundle path %q", p);
    out.required_.insert(p);
  }
  out.objects_ = *store;
  out.limits_ = limits;
  return out;
}

Result<BundleTreeResult> BundleContentStore::CandidateHash(std::span<const BundleFile> files) const {
  auto built = buildBundleTree(files, limits_, required_);
  if (!built) return Fail(built.error());
  auto canonical = bundle_detail::CanonicalTree(built->Tree);
  if (!canonical) return Fail(canonical.error());
  return BundleTreeResult{std::move(canonical->second), std::move(built->Tree)};
}

Result<BundleTreeResult> BundleContentStore::Prepare(const Context& ctx, std::span<const BundleFile> files) const {
  auto built = buildBundleTree(files, limits_, required_);
  if (!built) return Fail(built.error());
  // Blobs first, so that no stored tree ever names a missing blob.
  for (size_t i = 0; i < built->Files.size(); ++i) {
    auto id = objects_.Put(ctx, objects::ObjectTypeBlob, built->Files[i].Content);
    if (!id) return Fail(id.error());
    if (*id != built->Tree.Files[i].BlobId()) return Failf("bundle blob changed during preparation");
  }
  auto id = objects_.PutJSON(ctx, objects::ObjectTypeTree, built->Tree);
  if (!id) return Fail(id.error());
  return BundleTreeResult{id->Hex(), std::move(built->Tree)};
}

namespace bundle_detail {

// Ids from elsewhere (a stored tree, a commit's target) may be upper case: either spelling names the same object.
Result<objects::ObjectId> ParseBundleObjectId(std::string_view text) {
  std::optional<objects::ObjectId> id = objects::ParseObjectId(text);
  if (!id) return Failf("invalid object hash");
  return *id;
}

}  // namespace bundle_detail

Result<BundleTree> BundleContentStore::Get(const Context& ctx, std::string_view idText) const {
  auto id = bundle_detail::ParseBundleObjectId(idText);
  if (!id) return Fail(id.error());
  auto object = objects_.Get(ctx, *id);
  if (!object) return Fail(object.error());
  if (object->type != objects::ObjectTypeTree) return Failf("bundle content is not a tree");
  return validatePortableBundleTree(object->payload, limits_, required_);
}

Result<BundleFileContent> BundleContentStore::ReadFile(const Context& ctx, std::string_view id,
                                                      std::string_view path) const {
  auto tree = Get(ctx, id);
  if (!tree) return Fail(tree.error());
  auto want = normalizeBundlePath(path, limits_.MaxPathBytes);
  if (!want) return Fail(want.error());
  const auto& entries = tree->Files;
  auto it = std::lower_bound(entries.begin(), entries.end(), *want,
                             [](const BundleTreeEntry& e, const std::string& p) { return e.Path < p; });
  if (it == entries.end() || it->Path != *want) return Fail(ErrNotExist());
  // The tree is validated, so every entry names a blob.
  auto blob = objects_.Get(ctx, it->BlobId());
  if (!blob) return Fail(blob.error());
  if (blob->type != objects::ObjectTypeBlob || static_cast<int64_t>(blob->payload.size()) != it->SizeBytes) {
    return Failf("bundle file failed integrity validation");
  }
  return BundleFileContent{std::move(blob->payload), it->MediaType};
}

}  // namespace quillomar::bundle
