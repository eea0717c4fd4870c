#include "core/VersionControlLib/merge/savedfiles.h"

#include <algorithm>
#include <limits>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/objects/objectid.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/VersionControlLib/references/references.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "platform/fs.h"

namespace quillomar::merge {
namespace savedfiles {

Result<objects::ObjectContent> GetObject(const Context& ctx, const objects::ObjectStore& store, std::string_view id) {
  auto parsed = objects::ParseObjectIdToRead(id);
  if (!parsed) return Fail(parsed.error());
  return store.Get(ctx, *parsed);
}

bool Blank(std::string_view name) {
  for (unsigned char c : name) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The file name an export is written under: the saved path's last component, or "file" for a name that would not
// name a file inside the destination.
std::string ExportName(std::string_view savedPath) {
  const size_t slash = savedPath.find_last_of('/');
  std::string name(slash == std::string_view::npos ? savedPath : savedPath.substr(slash + 1));
  if (Blank(name) || name == "." || name == ".." || name == "\\") return "file";
  return name;
}

// The version a caller names by the commit's text. A repository of another mode is refused before the text is
// looked at: that is the order in which a lookup by the text itself fails.
Result<filetree::FileVersion> restorableVersion(const Context& ctx, const repository::Repository& repo,
                                                std::string_view commitID, std::string_view path) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  auto id = repository::namedCommitID(commitID);
  if (!id) return Fail(id.error());
  return repository::fileVersionForRestorableCommit(ctx, repo, *id, path);
}

}  // namespace savedfiles

Result<SavedFileContent> ReadFileAtCommit(const Context& ctx, const repository::Repository& repo,
                                          std::string_view commitID, std::string_view path, int64_t maxBytes) {
  if (maxBytes <= 0) return Fail(Error("maximum bytes must be positive"));
  auto version = savedfiles::restorableVersion(ctx, repo, commitID, path);
  if (!version) return Fail(version.error());
  auto chunks = repo.manifestChunks(ctx, version->ManifestHash);
  if (!chunks) return Fail(chunks.error());
  // One byte past the maximum tells a truncated file from one of exactly the maximum; at the largest maximum no
  // file can be longer, so the limit stays there instead of overflowing.
  const int64_t keepLimit = maxBytes < std::numeric_limits<int64_t>::max() ? maxBytes + 1 : maxBytes;
  SavedFileContent out;
  out.Content.reserve(static_cast<size_t>(std::max<int64_t>(0, std::min(keepLimit, version->SizeBytes))));
  int64_t total = 0;
  for (const auto& chunk : *chunks) {
    if (ctx.Err()) return Fail(*ctx.Err());
    auto object = savedfiles::GetObject(ctx, repo.objects, chunk.hash);
    if (!object) return Fail(object.error());
    if (object->type != "blob") return Failf("chunk %s is not a blob", chunk.hash);
    const auto size = static_cast<int64_t>(object->payload.size());
    if (size != chunk.sizeBytes || size > version->SizeBytes - total) {
      return Failf("chunk %s size does not match its manifest", chunk.hash);
    }
    total += size;
    const int64_t room = keepLimit - static_cast<int64_t>(out.Content.size());
    out.Content.append(object->payload, 0, static_cast<size_t>(std::min(room, size)));
    if (static_cast<int64_t>(out.Content.size()) > maxBytes) {
      out.Content.resize(static_cast<size_t>(maxBytes));
      out.Truncated = true;
      return out;
    }
  }
  if (total != version->SizeBytes) return Fail(Error("saved file size does not match its manifest"));
  return out;
}

Result<std::string> exportFileChunks(const Context& ctx, const repository::Repository& repo, std::string_view destDir,
                                     const std::vector<chunking::manifestChunk>& chunks,
                                     const filetree::FileVersion& version) {
  const std::string target = platform::JoinPath(destDir, savedfiles::ExportName(version.Path));
  QUILLOMAR_TRY(repository::writeFileChunksToPathIn(ctx, repo, target, chunks, nullptr, "", version));
  return target;
}

Result<std::string> ExportFileVersion(const Context& ctx, const repository::Repository& repo,
                                      std::string_view destDir, std::string_view commitID, std::string_view path) {
  auto version = savedfiles::restorableVersion(ctx, repo, commitID, path);
  if (!version) return Fail(version.error());
  auto chunks = repo.manifestChunks(ctx, version->ManifestHash);
  if (!chunks) return Fail(chunks.error());
  return exportFileChunks(ctx, repo, destDir, *chunks, *version);
}

Result<std::string> ExportCanonicalFile(const Context& ctx, const repository::Repository& repo,
                                        std::string_view destDir, const objects::ObjectId& commitID,
                                        std::string_view path) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  const references::SyncWorkspace ws = references::MutationWorkspace(repo);
  auto saved = SharedCommit(ctx, repo, commitID);
  if (!saved) return Fail(saved.error());
  if (saved->Mode != layout::ControlledMode || !saved->Restorable) {
    return Fail(Error("this saved file can't be restored"));
  }
  auto tree = ws.sharedFileTreeReadOnly(ctx, commitID);
  if (!tree) return Fail(tree.error());
  const auto it = (*tree)->find(pathrules::NormalizeRelativePath(path));
  if (it == (*tree)->end() || it->second.isDirectory()) return Fail(Error("file is not in this save"));
  const filetree::sharedFileVersion& entry = it->second;
  auto manifest = savedfiles::GetObject(ctx, repo.objects, entry.ManifestHash);
  if (!manifest) return Fail(manifest.error());
  if (manifest->type != "manifest") return Failf("captured manifest has type %s", manifest->type);
  if (auto refs = references::ObjectReferences(manifest->type, manifest->payload); !refs) return Fail(refs.error());
  auto payload = chunking::decodeManifestPayload(manifest->payload);
  if (!payload) return Fail(payload.error());
  if (payload->FileSize != entry.SizeBytes) return Fail(Error("captured manifest size does not match file"));
  filetree::FileVersion version;
  version.Path = entry.Path;
  version.NormalizedPath = entry.NormalizedPath;
  version.FileType = entry.FileType;
  version.SizeBytes = entry.SizeBytes;
  version.ContentHash = entry.ContentHash;
  version.ManifestHash = entry.ManifestHash;
  version.IsBinary = entry.IsBinary;
  return exportFileChunks(ctx, repo, destDir, payload->ChunkList, version);
}

Result<CommittedFile> FileContentAt(const Context& ctx, const references::SyncWorkspace& ws,
                                    const objects::ObjectId& commitID, std::string_view path, int64_t maxBytes) {
  auto tree = ws.sharedFileTreeReadOnly(ctx, commitID);
  if (!tree) return Fail(tree.error());
  const auto it = (*tree)->find(pathrules::NormalizeRelativePath(path));
  if (it == (*tree)->end() || it->second.isDirectory()) return CommittedFile{};
  return readSharedFileContent(ctx, ws, maxBytes, it->second);
}

Result<CommittedFile> readSharedFileContent(const Context& ctx, const references::SyncWorkspace& ws,
                                            int64_t maxBytes, const filetree::sharedFileVersion& entry) {
  CommittedFile out;
  out.Found = true;
  out.IsBinary = entry.IsBinary;
  out.SizeBytes = entry.SizeBytes;
  if (maxBytes <= 0 || entry.SizeBytes > maxBytes) {
    out.TooLarge = true;
    return out;
  }
  auto manifest = savedfiles::GetObject(ctx, ws.Store(), entry.ManifestHash);
  if (!manifest) return Fail(manifest.error());
  if (manifest->type != "manifest") return Failf("file manifest has type %s", manifest->type);
  auto payload = chunking::decodeManifestPayload(manifest->payload);
  if (!payload) return Fail(payload.error());
  if (payload->FileSize != entry.SizeBytes) return Fail(Error("file manifest size does not match file"));
  std::string content;
  content.reserve(static_cast<size_t>(std::max<int64_t>(0, entry.SizeBytes)));
  for (const auto& chunk : payload->ChunkList) {
    if (ctx.Err()) return Fail(*ctx.Err());
    auto object = savedfiles::GetObject(ctx, ws.Store(), chunk.hash);
    if (!object) return Fail(object.error());
    const auto size = static_cast<int64_t>(object->payload.size());
    if (object->type != "blob" || size != chunk.sizeBytes ||
        size > entry.SizeBytes - static_cast<int64_t>(content.size())) {
      return Failf("file chunk %s does not match its manifest", chunk.hash);
    }
    content.append(object->payload);
  }
  if (static_cast<int64_t>(content.size()) != entry.SizeBytes) {
    return Fail(Error("file size does not match its manifest"));
  }
  out.Content = std::move(content);
  return out;
}

Result<commit::SharedCommit> SharedCommit(const Context& ctx, const repository::Repository& repo,
                                          const objects::ObjectId& commitID) {
  commit::SharedCommit out;
  QUILLOMAR_TRY(commit::ReadCommit(ctx, repo.objects, commitID, out));
  return out;
}

}  // namespace quillomar::merge
