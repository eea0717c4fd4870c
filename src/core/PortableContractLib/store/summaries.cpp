#include "core/PortableContractLib/store/summaries.h"

#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/format.h"

namespace quillomar::store {
namespace summaries {

// A text shown literally inside a clash format.
std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(part);
  }
  return out;
}

}  // namespace summaries

Error uniqueName::Clash(std::string_view first, std::string_view second) const {
  return Errorf(clash, first, second);
}

std::vector<uniqueName> definitionNameKeys(const portable::Summary& summary) {
  std::vector<uniqueName> keys;
  const std::string_view domain = summary.Domain;
  if (domain == "capabilities") {
    keys.push_back({summaries::joined({"name", summary.CapabilityKind, portable::NormalizedName(summary.Name)}),
                    "Data & skills items %s and %s have the same name; rename one", true});
    if (!summary.SQLNamespace.empty()) {
      const std::string space = portable::NormalizedName(summary.SQLNamespace);
      keys.push_back({summaries::joined({"namespace", space}),
                      "Data & skills items %s and %s use SQL namespace " + summaries::literal(space) + "; change one",
                      false});
    }
  } else if (domain == "semantic-models") {
    keys.push_back({summaries::joined({summary.PrimaryCapabilityID, portable::NormalizedName(summary.Name)}),
                    "Views %s and %s have the same name on one Datasource; rename one", true});
  } else if (domain == "document-parsers") {
    keys.push_back({portable::NormalizedName(summary.Name), "document Parsers %s and %s have the same name; rename one",
                    true});
  } else if (domain == "document-data-scopes") {
    keys.push_back({summary.ScopeRootPath,
                    "document Scopes %s and %s own the same directory " + summaries::literal(summary.ScopeRootPath),
                    false});
  }
  return keys;
}

}  // namespace quillomar::store
