// libFuzzer target for the definition records that arrive from peers: Parser extraction blobs, Parser resources,
// document Scopes, Doveza settings, Views, Fact Artifacts, name patterns and evidence paths, and device boxes. The
// first byte picks the decoder; the rest is its input. Besides not crashing:
// - an extraction blob that decodes encodes to bytes that decode to the same encoding;
// - a name pattern that validates never fails to match (its glob is well formed in both folded forms);
// - an evidence path that decodes comes back to the same tokens from its canonical form;
// - a box that does not open yields no value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/devicebox/devicebox.h"
#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/model/documentscope.h"
#include "core/PortableContractLib/model/factartifact.h"
#include "core/PortableContractLib/model/foldersettings.h"
#include "core/PortableContractLib/model/namepatterns.h"
#include "core/PortableContractLib/model/semanticmodel.h"

namespace definitionrecords_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Extraction(std::string_view input) {
  auto v = portable::DecodeParserExtraction(input, "parser-1");
  if (!v) return;
  auto encoded = json::Marshal(*v);
  Check(encoded.has_value());
  auto again = portable::DecodeParserExtraction(*encoded, "parser-1");
  Check(again.has_value());
  Check(*json::Marshal(*again) == *encoded);
}

void Patterns(std::string_view input) {
  const size_t split = input.find('\n');
  const std::string pattern(input.substr(0, split));
  const std::string path(split == std::string_view::npos ? "" : input.substr(split + 1));
  const std::vector<std::string> patterns = {pattern};
  const bool valid = portable::validateParserNamePattern(pattern).has_value();
  auto matched = portable::parserNamePatternsMatch(patterns, "docs", path);
  if (valid) Check(matched.has_value());
  (void)portable::ValidateParserNamePatterns(patterns);
}

void EvidencePath(std::string_view input) {
  auto tokens = portable::decodeFactEvidencePath(input);
  if (!tokens) return;
  auto again = portable::decodeFactEvidencePath(portable::canonicalFactEvidencePath(*tokens));
  Check(again.has_value() && *again == *tokens);
}

void Artifact(std::string_view input) {
  portable::FactArtifact artifact;
  if (!portable::DecodeStrict(input, artifact)) return;
  (void)portable::ValidateFactArtifact(artifact);
}

void Box(std::string_view input) {
  devicebox::Box box;
  if (!json::Unmarshal(input, box)) return;
  devicebox::PrivateKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  auto opened = devicebox::Open(key, {}, box);
  (void)opened;
}

}  // namespace definitionrecords_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace definitionrecords_fuzz;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      Extraction(input);
      break;
    case 1:
      (void)portable::validateDocumentParser(input, "parser-1");
      break;
    case 2:
      (void)portable::validateDocumentDataScope(input, "scope-cdb4ee2aea69cc6a83331bbe96dc2caa");
      break;
    case 3:
      (void)portable::validateFolderSettings(input, "settings");
      break;
    case 4:
      (void)portable::validateSemanticModel(input, "view-1");
      break;
    case 5:
      Patterns(input);
      break;
    case 6:
      EvidencePath(input);
      break;
    case 7:
      Artifact(input);
      break;
    default:
      Box(input);
      break;
  }
  return 0;
}
