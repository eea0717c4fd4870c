#include "core/VersionControlLib/filetree/files.h"

#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::filetree {

Result<directoryTreeEntry> directoryTreeEntryFor(const sharedFileVersion& v) {
  if (pathrules::NormalizeRelativePath(v.Path) != v.NormalizedPath) {
    return Failf("file %q has normalized path %q", v.Path, v.NormalizedPath);
  }
  directoryTreeEntry e;
  if (v.EntryType == sharedEntryTypeFile) {
    e.Type = std::string(directoryTreeEntryTypeFile);
    e.ContentHash = v.ContentHash;
    e.ManifestHash = v.ManifestHash;
    e.SizeBytes = v.SizeBytes;
    if (!emptyFileMetadata(v.Metadata)) e.Metadata = v.Metadata;
    return e;
  }
  if (v.EntryType == sharedEntryTypeDirectory) {
    if (!v.ContentHash.empty() || !v.ManifestHash.empty() || v.SizeBytes != 0 || !emptyFileMetadata(v.Metadata)) {
      return Failf("directory %q carries file content", v.Path);
    }
    e.Type = std::string(directoryTreeEntryTypeDir);
    return e;
  }
  return Failf("entry %q has unknown type %q", v.Path, v.EntryType);
}

}  // namespace quillomar::filetree
