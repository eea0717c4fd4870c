// Name keys of Data & skills definitions: the names a live definition claims within its domain, worked out from its
// contract summary. The derived name index keeps one holder per key value, and merges refuse two holders.
//
// Name keys by domain, in this order (NUL is the byte 0; "normalized" is NormalizedName's comparison form):
//   capabilities          "name" NUL kind NUL normalized name                 clash: same name; rename one     (rename)
//   capabilities          "namespace" NUL normalized SQL namespace, only when the summary carries one (an active item
//                         whose content has a database part)                  clash: same SQL namespace        (no rename)
//   semantic-models       primary Datasource NUL normalized name              clash: same name on one Datasource (rename)
//   document-parsers      normalized name                                     clash: same name                 (rename)
//   document-data-scopes  root path, unchanged                                clash: same directory            (no rename)
//   other domains         none
//
// The snapshot operations that read summaries (the summary read, the live-summary walk, the unique names of one
// definition and DataAndSkillsSummaries) are declared in snapshot.h and live in summaries.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/base/error.h"

namespace quillomar::store {

// One unique name a live definition claims.
struct uniqueName {
  std::string value;  // the text that must be unique within the domain
  // The message of a clash as a format for Errorf: the two "%s" are the identities of the two definitions, and a
  // percent sign of a namespace or root path shown in it is written "%%", so the text itself appears unchanged.
  std::string clash;
  bool rename = false;  // whether renaming one definition resolves the clash

  // The clash message for two definition identities.
  Error Clash(std::string_view first, std::string_view second) const;
};

// The name keys of a live summary, by its domain.
std::vector<uniqueName> definitionNameKeys(const portable::Summary& summary);

}  // namespace quillomar::store
