// Definition entries: for each definition domain the state holds one collection ("definitions/<domain>") mapping a
// definition identity to the definition commit that is its current revision.
//
// Entry record: kind "definition_revision", id = the definition identity (the key), data = the compact JSON of a
// DefinitionRevisionRecord {"id", "revisionId", "deleted" (left out when false)}, objects = the entry objects, 1 to 4
// identities in ascending byte order that always include the revision:
//   deletion mark           only the revision (a delete commit; deletable domains only)
//   "apps"                  + the App's sourceBundleHash, when set
//   "capability-approvals"  + the approval's reviewedContentRef
//   "capabilities"          + the item's content dependencies (equal to the commit's objectDependencies)
//   "document-parsers"      + the one extraction object (the commit's single objectDependencies element)
//   the other domains       nothing more
//
// Everything here is a plain function of its arguments; the snapshot operations that read entries are declared in
// snapshot.h and live in entries.cpp.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/base/result.h"

namespace quillomar::store {

// The definition domains, in the one order every walk over the table uses.
inline constexpr std::string_view kDefinitionDomains[] = {
    "folder-settings",  "apps",           "capability-approvals", "capabilities", "semantic-models",
    "document-parsers", "document-data-scopes"};
// The domains whose rules the Data & skills checks hold, in their fixed order.
inline constexpr std::string_view kDataAndSkillsDomains[] = {"folder-settings", "capabilities", "semantic-models",
                                                             "document-parsers", "document-data-scopes"};
// Domains whose entries may be deletion marks.
inline constexpr std::string_view kDeletableDefinitionDomains[] = {"semantic-models", "document-parsers",
                                                                   "document-data-scopes"};

// The domain number every definition domain carries in the summary cache key; 0 outside the table.
inline constexpr int kDefinitionDomainNumber = 38;
int definitionDomainNumber(std::string_view domain);

bool isDefinitionDomain(std::string_view domain);
bool deletableDefinitionDomain(std::string_view domain);

// "definitions/" + domain, or "unsupported snapshot definition domain %q" for a domain outside the table.
Result<std::string> definitionCollection(std::string_view domain);

// The data of an entry record.
struct DefinitionRevisionRecord {
  std::string ID;
  std::string RevisionID;
  bool Deleted = false;
};
constexpr auto FieldsOf(portable::RecordTag<DefinitionRevisionRecord>) {
  return portable::FieldTable{portable::Field("id", &DefinitionRevisionRecord::ID),
                              portable::Field("revisionId", &DefinitionRevisionRecord::RevisionID),
                              portable::FieldOmitEmpty("deleted", &DefinitionRevisionRecord::Deleted)};
}

// An entry read by identity: the record, the object identity of the entry record, and whether the entry exists.
struct DefinitionRevisionLookup {
  DefinitionRevisionRecord Record;
  std::string ObjectID;
  bool Found = false;
};

// One page of checked entries.
struct DefinitionRevisionPage {
  std::vector<DefinitionRevisionRecord> Records;
  std::string NextCursor;  // "" at the end
};

// A live definition: its committed payload, its revision, and the summary adjusted for the state (an active database
// item's SQL namespace). Found is false for an absent entry and for a deletion mark.
struct ResolvedDefinition {
  std::string Payload;
  std::string RevisionID;
  portable::Summary Summary;
  bool Found = false;
};

// A deletion mark: the delete commit it names.
struct DeletedDefinitionLookup {
  std::string RevisionID;
  bool Found = false;
};

// The entry objects of a live revision, sorted, and the summary adjusted as above.
struct DefinitionRecordObjects {
  std::vector<std::string> Objects;
  portable::Summary Summary;
};
// Works out the entry objects of the live revision `revision` of `domain` from its resolved commit and payload,
// checking on the way what each domain's further objects must be (see entries.cpp).
Result<DefinitionRecordObjects> definitionRecordObjects(std::string_view domain, std::string_view revision,
                                                        const ObjectResolver& resolver,
                                                        const CommittedDefinition& committed);

// The Parser extraction check: a committed document Parser's extraction, which its commit must list as its one
// object dependency ("document Parser %s does not list its extraction as its one dependency"), read as a blob
// ("document Parser %s extraction is not a blob") and decoded for the Parser.
Result<portable::ParserExtractionVersion> parserExtraction(const ObjectResolver& resolver,
                                                           const CommittedDefinition& committed);

using portable::FromJSON;
using portable::ToJSON;
using portable::operator==;

}  // namespace quillomar::store
