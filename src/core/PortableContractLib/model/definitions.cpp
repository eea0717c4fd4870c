#include "core/PortableContractLib/model/definitions.h"

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/model/documentscope.h"
#include "core/PortableContractLib/model/foldersettings.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/semanticmodel.h"

namespace quillomar::portable {
namespace definitions_impl {

using Validator = Result<Summary> (*)(std::string_view payload, std::string_view identity);

struct Domain {
  std::string_view name;
  Validator validate;
};

constexpr Domain kDomains[] = {
    {"apps", &validateApp},
    {"capabilities", &validateCapability},
    {"capability-approvals", &validateCapabilityApproval},
    {"folder-settings", &validateFolderSettings},
    {"semantic-models", &validateSemanticModel},
    {"document-parsers", &validateDocumentParser},
    {"document-data-scopes", &validateDocumentDataScope},
};

}  // namespace definitions_impl

Result<Summary> DecodeAndValidate(std::string_view domain, std::string_view payload, std::string_view identity) {
  QUILLOMAR_TRY(validatePayloadLimits(domain, payload));
  for (const auto& d : definitions_impl::kDomains) {
    if (d.name == domain) return d.validate(payload, identity);
  }
  return Failf("unsupported portable definition domain %q", domain);
}

}  // namespace quillomar::portable
