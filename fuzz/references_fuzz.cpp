// Object references from outside payloads. Listing must never crash, every id it returns must be a lower-case object
// id, named references must give the same ids, and above all no reference may be missed: whatever the bundle tree
// reader or the directory tree decoder accepts, the listing must succeed and list exactly the ids those readers see
// (a missed id is an object collected while still in use).
//
// The first input byte picks the object type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/VersionControlLib/bundle/bundletree.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/references/references.h"

namespace references_fuzz {

using namespace quillomar;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "references fuzz: %s\n", what);
    std::abort();
  }
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

constexpr std::string_view kTypes[] = {"blob", "tree", "index", "commit", "record", "changes", "manifest", "tree"};

}  // namespace references_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace references_fuzz;
  if (size == 0) return 0;
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto refs = references::ObjectReferences(type, payload);
  if (refs) {
    for (const std::string& id : objects::ObjectIdsHex(*refs)) {
      Check(objects::ValidObjectID(id) && Lower(id) == id, "bad id listed");
    }
  }
  auto named = references::ObjectNamedReferences(type, payload);
  Check(named.has_value() == refs.has_value(), "named and plain listings disagree on failure");
  if (named) {
    Check(named->size() == refs->size(), "named listing has another length");
    for (size_t i = 0; i < named->size(); ++i) Check((*named)[i].Hash == (*refs)[i], "named listing has other ids");
  }

  if (type != objects::ObjectTypeTree) return 0;
  if (auto bundleTree = bundle::ValidatePortableBundleTree(payload)) {
    Check(refs.has_value(), "an accepted bundle tree has no references");
    Check(refs->size() == bundleTree->Files.size(), "bundle blobs missed");
    for (size_t i = 0; i < refs->size(); ++i) {
      Check((*refs)[i].Hex() == Lower(bundleTree->Files[i].BlobHash), "bundle blob listed wrongly");
    }
  }
  if (auto tree = filetree::decodeDirectoryTree(payload)) {
    Check(refs.has_value(), "an accepted directory tree has no references");
    std::vector<objects::ObjectId> expected;
    for (const filetree::directoryTreeEntry& e : tree->Entries) {
      for (const objects::ObjectId& id : filetree::directoryTreeEntryReferences(e)) expected.push_back(id);
    }
    Check(*refs == expected, "directory tree references missed");
  }
  return 0;
}
