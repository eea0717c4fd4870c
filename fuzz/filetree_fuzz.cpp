// libFuzzer target for the directory tree decoder, the file metadata reader and the changes-object decoder. The first
// byte picks the decoder, the rest is its input. Any input must be read or refused without a crash; an accepted tree must encode back to
// exactly its own bytes (the decoder accepts canonical bytes only) and give its references; accepted metadata must be
// valid and its written form must read back to the same metadata; an accepted change list must encode back to exactly
// its own bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/VersionControlLib/filetree/changes.h"
#include "core/VersionControlLib/filetree/metadata.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/json/json.h"

namespace filetree_fuzz {

using namespace quillomar;
using namespace quillomar::filetree;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Tree(std::string_view input) {
  auto tree = decodeDirectoryTree(input);
  if (!tree) return;
  Check(tree->FormatVersion == directoryTreeFormatVersion);
  auto again = encodeDirectoryTree(tree->Entries, false);
  Check(again.has_value() && *again == input);
  auto refs = directoryTreeNamedReferences(input);
  Check(refs.has_value());
  for (const NamedReference& r : *refs) Check(validTreeHash(r.Hash.Hex()));
  for (size_t i = 0; i < tree->Entries.size(); ++i) Check(tree->find(tree->Entries[i].normalized) == &tree->Entries[i]);
  // The subtree id a reader descends by is the id the stored text names.
  for (const directoryTreeEntry& e : tree->Entries) {
    if (e.isDirectory()) Check(e.subtreeID().Hex() == e.Tree);
  }
}

void Metadata(std::string_view input) {
  FileMetadata m;
  if (!m.UnmarshalJSON(input)) return;
  Check(ValidateFileMetadata(&m).has_value());
  auto text = json::Marshal(m);
  Check(text.has_value());
  FileMetadata back;
  Check(back.UnmarshalJSON(*text).has_value());
  Check(back.Schema == m.Schema && back.Objects == m.Objects && back.Empty() == m.Empty());
  // Payloads with a canonical form (no repeated keys) are the same metadata after the round trip.
  if (m.Data.empty() || canonicalFileMetadataPayload(m.Data)) Check(sameFileMetadata(&back, &m));
}

void Changes(std::string_view input) {
  auto changes = decodeFileChanges(input);
  if (!changes) return;
  auto again = encodeFileChanges(*changes);
  Check(again.has_value() && *again == input);
}

}  // namespace filetree_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      filetree_fuzz::Metadata(input);
      break;
    case 1:
      filetree_fuzz::Tree(input);
      break;
    default:
      filetree_fuzz::Changes(input);
      break;
  }
  return 0;
}
