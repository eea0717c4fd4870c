#include "core/VersionControlLib/merge/combine.h"

#include "core/VersionControlLib/chunking/chunker.h"
#include "core/VersionControlLib/chunking/manifest.h"
#include "core/VersionControlLib/merge/linemerge.h"
#include "core/VersionControlLib/merge/savedfiles.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"

namespace quillomar::merge {
namespace combine {

// The identity of an object of this content, stored or only computed.
Result<objects::ObjectId> ObjectIdentity(const Context& ctx, const references::SyncWorkspace& ws, bool store,
                                         std::string_view type, std::string_view payload) {
  if (!store) return objects::objectIdOf(type, payload);
  return ws.Store().Put(ctx, type, payload);
}

}  // namespace combine

Result<std::string> readCombinableText(const Context& ctx, const references::SyncWorkspace& ws,
                                       const filetree::sharedFileVersion& entry) {
  if (entry.isDirectory() || entry.IsBinary || entry.SizeBytes > kMaxCombinableBytes) {
    return Fail(ErrFileCannotBeCombined());
  }
  auto read = readSharedFileContent(ctx, ws, kMaxCombinableBytes, entry);
  if (!read) return Fail(read.error());
  if (read->TooLarge || !read->Content) return Fail(ErrFileCannotBeCombined());
  const std::string& content = *read->Content;
  if (content.find('\0') != std::string::npos || !ValidUTF8(content)) return Fail(ErrFileCannotBeCombined());
  return std::move(*read->Content);
}

Result<std::string> combineSharedFiles(const Context& ctx, const references::SyncWorkspace& ws,
                                       std::string_view displayPath, bool hasBase, bool hasLocal, bool hasOrigin,
                                       const filetree::sharedFileVersion& base,
                                       const filetree::sharedFileVersion& local,
                                       const filetree::sharedFileVersion& origin) {
  if (!hasLocal || !hasOrigin) {
    return Failf("%s: %w because one side deleted it", displayPath, ErrFileCannotBeCombined());
  }
  auto localText = readCombinableText(ctx, ws, local);
  if (!localText) return Failf("%s: %w", displayPath, localText.error());
  auto originText = readCombinableText(ctx, ws, origin);
  if (!originText) return Failf("%s: %w", displayPath, originText.error());
  std::string baseText;
  const bool useBase = hasBase && !base.isDirectory();
  if (useBase) {
    auto read = readCombinableText(ctx, ws, base);
    if (!read) return Failf("%s: %w", displayPath, read.error());
    baseText = std::move(*read);
  }
  std::string combined = CombineTextLines(baseText, *localText, *originText, useBase);
  if (static_cast<int64_t>(combined.size()) > kMaxCombinableBytes) {
    return Failf("%s: %w because the combined text is larger than %d bytes", displayPath, ErrFileCannotBeCombined(),
                 kMaxCombinableBytes);
  }
  return combined;
}

Result<filetree::sharedFileVersion> combinedFileVersion(const Context& ctx, const references::SyncWorkspace& ws,
                                                        std::string_view text, bool store,
                                                        const filetree::sharedFileVersion& origin) {
  objects::MemoryReader reader(text);
  chunking::Chunker chunker;
  chunker.Reset(&reader);
  std::vector<chunking::manifestChunk> chunks;
  int64_t offset = 0;
  for (;;) {
    if (ctx.Err()) return Fail(*ctx.Err());
    auto chunk = chunker.Next();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    auto id = combine::ObjectIdentity(ctx, ws, store, "blob", *chunk);
    if (!id) return Fail(id.error());
    const auto size = static_cast<int64_t>(chunk->size());
    chunks.push_back(chunking::manifestChunk{id->Hex(), size, offset, offset + size});
    offset += size;
  }
  auto payload = chunking::encodeManifestPayload(static_cast<int64_t>(text.size()), chunks);
  if (!payload) return Fail(payload.error());
  auto manifest = combine::ObjectIdentity(ctx, ws, store, "manifest", *payload);
  if (!manifest) return Fail(manifest.error());
  filetree::sharedFileVersion out = origin;
  out.ContentHash = Sha256Hex(text);
  out.ManifestHash = manifest->Hex();
  out.SizeBytes = static_cast<int64_t>(text.size());
  out.IsBinary = false;
  out.EntryType = std::string(filetree::sharedEntryTypeFile);
  out.Metadata.reset();
  return out;
}

Result<std::string> CombinedFileContent(const Context& ctx, const references::SyncWorkspace& ws,
                                        const std::optional<objects::ObjectId>& baseCommitID,
                                        const std::optional<objects::ObjectId>& localCommitID,
                                        const std::optional<objects::ObjectId>& originCommitID,
                                        std::string_view path) {
  const std::string key = pathrules::NormalizeRelativePath(path);
  filetree::sharedFileVersion entries[3];
  bool present[3] = {false, false, false};
  const std::optional<objects::ObjectId>* ids[3] = {&baseCommitID, &localCommitID, &originCommitID};
  for (int i = 0; i < 3; i++) {
    if (!*ids[i]) continue;
    auto tree = ws.sharedFileTreeReadOnly(ctx, **ids[i]);
    if (!tree) return Fail(tree.error());
    const auto it = (*tree)->find(key);
    if (it == (*tree)->end()) continue;
    entries[i] = it->second;
    present[i] = true;
  }
  return combineSharedFiles(ctx, ws, path, present[0], present[1], present[2], entries[0], entries[1], entries[2]);
}

}  // namespace quillomar::merge
