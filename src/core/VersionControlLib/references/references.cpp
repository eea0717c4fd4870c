#include "core/VersionControlLib/references/references.h"

#include <optional>
#include <span>

#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/commit/definitionnames.h"
#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/stateindex/format.h"
#include "core/base/utf8.h"
#include "core/json/recordreader.h"

namespace quillomar::references {

namespace references_detail {

constexpr int64_t kCommitLimit = static_cast<int64_t>(commit::maximumCommitBytes);
constexpr int64_t kMetadataLimit = objects::MaximumPortableMetadataBytes;

Error invalidTree() { return Error("invalid tree object"); }

// Collects references by the one rule every field follows: an empty optional field is skipped, anything else must be
// an object id (either letter case).
class collector {
 public:
  Status add(std::string_view id, std::string_view kind, bool required) {
    if (id.empty() && !required) return Ok();
    std::optional<objects::ObjectId> parsed = objects::ParseObjectId(id);
    if (!parsed) return Fail(Errorf("invalid %s object reference", kind));
    out.push_back(*parsed);
    return Ok();
  }
  std::vector<objects::ObjectId> out;
};

// Member names match as the JSON record binding of the type's own reader matches them (ignoring letter case), so that
// a name every reader accepts is never skipped here.
constexpr std::string_view kTreeMembers[] = {"formatVersion", "files"};
constexpr std::string_view kBundleFileMembers[] = {"blobHash"};
constexpr int kFormatVersionMember = 0;
constexpr int kFilesMember = 1;

json::RecordReaderOptions lenientOptions() {
  json::RecordReaderOptions options;
  options.tokens.limits.maxBytes = static_cast<size_t>(kMetadataLimit);
  return options;
}

// An integer member; null reads as absent (0), so that a later null undoes an earlier number as it does in the tree's
// own reader.
Status readInt(json::RecordReader& in, int64_t& out) {
  auto v = in.Next();
  if (!v) return Fail(v.error());
  out = 0;
  return in.Int(*v, out);
}

// Reads the tree's top-level object member by member, handing the members that `names` lists to `member` and
// skipping the rest, and checks that nothing follows it. Only the shape is reported: every reading failure of a tree
// is "invalid tree object".
template <class Member>
Status readTree(std::string_view payload, std::span<const std::string_view> names, Member&& member) {
  json::RecordReader in(payload, lenientOptions());
  auto read = [&]() -> Status {
    auto first = in.Next();
    if (!first) return Fail(first.error());
    if (first->kind != json::TokenKind::kBeginObject) return Fail(invalidTree());
    QUILLOMAR_TRY(in.Members(*first, "object", [&](std::string_view key) -> Status {
      const int field = json::MatchField(key, names);
      if (field >= 0) return member(in, field);
      auto v = in.Next();
      if (!v) return Fail(v.error());
      return in.Skip(*v);
    }));
    auto end = in.Next();
    if (!end) return Fail(end.error());
    return Ok();
  };
  if (!read()) return Fail(invalidTree());
  return Ok();
}

// The format version of a tree payload, reading nothing else.
Result<int64_t> treeFormatVersion(std::string_view payload) {
  int64_t version = 0;
  QUILLOMAR_TRY(readTree(payload, std::span(kTreeMembers, 1),
                         [&](json::RecordReader& in, int) { return readInt(in, version); }));
  return version;
}

// A bundle tree read for its blobs: "formatVersion" and the "blobHash" of each entry of "files". The ids are checked
// as they are read so that only valid ids are kept; the first invalid one is reported after the tree-level checks.
struct bundleBlobs {
  int64_t version = 0;
  bool haveFiles = false;
  int64_t count = 0;
  bool badReference = false;
  std::vector<objects::ObjectId> ids;
};

Status readBundleFile(json::RecordReader& in, bundleBlobs& out) {
  auto first = in.Next();
  if (!first) return Fail(first.error());
  // A null entry counts as a file without a blob.
  std::string hash;
  QUILLOMAR_TRY(in.Members(*first, "object", [&](std::string_view key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    if (json::MatchField(key, kBundleFileMembers) < 0) return in.Skip(*v);
    if (v->kind == json::TokenKind::kNull) {
      hash.clear();
      return Ok();
    }
    return in.Text(*v, hash);
  }));
  ++out.count;
  if (out.count > objects::MaximumObjectReferences) return Ok();  // refused after reading; nothing more is kept
  if (!objects::ValidObjectID(hash)) {
    out.badReference = true;
    return Ok();
  }
  if (!out.badReference) out.ids.push_back(objects::ObjectIdOfCheckedText(hash));
  return Ok();
}

Result<std::vector<objects::ObjectId>> bundleTreeReferences(std::string_view payload) {
  bundleBlobs blobs;
  QUILLOMAR_TRY(readTree(payload, kTreeMembers, [&](json::RecordReader& in, int field) -> Status {
    if (field == kFormatVersionMember) return readInt(in, blobs.version);
    // A repeated "files" replaces the earlier list, as the last of repeated members wins in the tree's own reader.
    auto v = in.Next();
    if (!v) return Fail(v.error());
    blobs.haveFiles = v->kind == json::TokenKind::kBeginArray;
    blobs.count = 0;
    blobs.badReference = false;
    blobs.ids.clear();
    return in.Elements(*v, "array", [&](size_t) { return readBundleFile(in, blobs); });
  }));
  if (!blobs.haveFiles || (blobs.version != 1 && blobs.version != 2) ||
      blobs.count > objects::MaximumObjectReferences) {
    return Fail(invalidTree());
  }
  if (blobs.badReference) return Fail(Error("invalid blob object reference"));
  return std::move(blobs.ids);
}

Result<std::vector<objects::ObjectId>> treeReferences(std::string_view payload) {
  auto directory = isDirectoryTree(payload);
  if (!directory) return Fail(directory.error());
  if (!*directory) return bundleTreeReferences(payload);
  return filetree::directoryTreeReferences(payload);
}

Result<std::vector<objects::ObjectId>> commitReferences(std::string_view payload) {
  auto decoded = commit::DecodeSharedCommit(payload);
  if (!decoded || decoded->FormatVersion != commit::SharedCommitFormatVersion ||
      TrimSpace(decoded->Domain).empty() || TrimSpace(decoded->Operation).empty()) {
    return Fail(Error("invalid commit object"));
  }
  const commit::SharedCommit& c = *decoded;
  QUILLOMAR_TRY(commit::validateCommitMetadataRefs(c.MetadataRefs));
  QUILLOMAR_TRY(commit::validateObjectDependencies(c.ObjectDependencies));
  const bool files = c.Domain == commit::FilesDomain;
  collector refs;
  refs.out.reserve(c.ObjectDependencies.size() + c.Parents.size() + c.MetadataRefs.size() + 4);
  for (const std::string& id : c.ObjectDependencies) QUILLOMAR_TRY(refs.add(id, "dependency", true));
  for (const std::string& id : c.Parents) QUILLOMAR_TRY(refs.add(id, "parent", true));
  QUILLOMAR_TRY(refs.add(c.TargetHash, "target", c.Operation != "delete"));
  QUILLOMAR_TRY(refs.add(c.RestoreSource, "restore source", !files && c.Operation == "restore"));
  if (!c.StateRoot.empty() && !files) return Fail(Error("only Doveza commits can own a state root"));
  QUILLOMAR_TRY(refs.add(c.StateRoot, "state root", false));
  if (!c.Changes.empty() && !files) return Fail(Error("only Doveza commits can list file changes"));
  QUILLOMAR_TRY(refs.add(c.Changes, "changes", false));
  for (const commit::CommitMetadataRef& r : c.MetadataRefs) QUILLOMAR_TRY(refs.add(r.RevisionID, "metadata revision", true));
  return std::move(refs.out);
}

}  // namespace references_detail

Result<bool> isDirectoryTree(std::string_view payload) {
  auto version = references_detail::treeFormatVersion(payload);
  if (!version) return Fail(version.error());
  return *version == 3;
}

Status ValidatePortableTreeObject(std::string_view payload) {
  auto directory = isDirectoryTree(payload);
  if (!directory) return Fail(directory.error());
  if (*directory) {
    auto tree = filetree::decodeDirectoryTree(payload);
    if (!tree) return Fail(tree.error());
    return Ok();
  }
  auto tree = bundle::ValidatePortableBundleTree(payload);
  if (!tree) return Fail(tree.error());
  return Ok();
}

Result<std::vector<objects::ObjectId>> ObjectReferences(std::string_view type, std::string_view payload) {
  namespace d = references_detail;
  if (!objects::IsObjectType(type)) return Fail(Errorf("unsupported object type %q", type));
  if (type == objects::ObjectTypeBlob) return std::vector<objects::ObjectId>{};
  const int64_t limit = type == objects::ObjectTypeCommit ? d::kCommitLimit : d::kMetadataLimit;
  if (static_cast<int64_t>(payload.size()) > limit) return Fail(Errorf("%s object exceeds metadata limit", type));
  if (type == objects::ObjectTypeTree) return d::treeReferences(payload);
  // Index nodes, records and manifests check their own ids.
  if (type == objects::ObjectTypeIndex) return stateindex::indexReferences(payload);
  if (type == objects::ObjectTypeRecord) return stateindex::recordReferences(payload);
  if (type == objects::ObjectTypeChanges) {
    auto changes = filetree::decodeFileChanges(payload);
    if (!changes) return Fail(changes.error());
    return std::vector<objects::ObjectId>{};
  }
  if (type == objects::ObjectTypeManifest) return chunking::manifestReferences(payload);
  return d::commitReferences(payload);
}

Result<std::vector<NamedReference>> ObjectNamedReferences(std::string_view type, std::string_view payload) {
  if (type == objects::ObjectTypeTree &&
      static_cast<int64_t>(payload.size()) <= references_detail::kMetadataLimit) {
    auto directory = isDirectoryTree(payload);
    if (!directory) return Fail(directory.error());
    if (*directory) return filetree::directoryTreeNamedReferences(payload);
  }
  auto refs = ObjectReferences(type, payload);
  if (!refs) return Fail(refs.error());
  std::vector<NamedReference> out;
  out.reserve(refs->size());
  for (const objects::ObjectId& id : *refs) out.push_back(NamedReference{std::string(), id});
  return out;
}

}  // namespace quillomar::references
