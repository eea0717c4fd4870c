#include "core/PortableContractLib/store/entries.h"

#include <algorithm>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/store/approvals.h"
#include "core/PortableContractLib/store/capabilities.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/objects/envelope.h"

namespace quillomar::store {
namespace entries {

template <size_t N>
bool inTable(const std::string_view (&table)[N], std::string_view domain) {
  return std::find(std::begin(table), std::end(table), domain) != std::end(table);
}

Error invalidEntry() { return Error("invalid snapshot definition entry"); }

constexpr size_t kMaxEntryObjects = 4;

}  // namespace entries

int definitionDomainNumber(std::string_view domain) {
  return isDefinitionDomain(domain) ? kDefinitionDomainNumber : 0;
}

bool isDefinitionDomain(std::string_view domain) { return entries::inTable(kDefinitionDomains, domain); }

bool deletableDefinitionDomain(std::string_view domain) {
  return entries::inTable(kDeletableDefinitionDomains, domain);
}

Result<std::string> definitionCollection(std::string_view domain) {
  if (!isDefinitionDomain(domain)) return Failf("unsupported snapshot definition domain %q", domain);
  return std::string(kDefinitionsCollectionPrefix) + std::string(domain);
}

Result<portable::ParserExtractionVersion> parserExtraction(const ObjectResolver& resolver,
                                                           const CommittedDefinition& committed) {
  portable::DocumentParserResource parser;
  QUILLOMAR_TRY(portable::DecodeStrict(committed.Payload, parser));
  const std::vector<std::string>& dependencies = committed.Commit.ObjectDependencies;
  if (dependencies.size() != 1 || dependencies[0] != parser.CurrentExtractionVersion) {
    return Failf("document Parser %s does not list its extraction as its one dependency", parser.ID);
  }
  auto extraction = readImmutableObject(resolver, parser.CurrentExtractionVersion);
  if (!extraction) return Fail(extraction.error());
  if (extraction->ObjectType != objects::ObjectTypeBlob) {
    return Failf("document Parser %s extraction is not a blob", parser.ID);
  }
  return portable::DecodeParserExtraction(extraction->Payload, parser.ID);
}

Result<DefinitionRecordObjects> definitionRecordObjects(std::string_view domain, std::string_view revision,
                                                        const ObjectResolver& resolver,
                                                        const CommittedDefinition& committed) {
  DefinitionRecordObjects out;
  out.Objects.push_back(std::string(revision));
  out.Summary = committed.Summary;
  const commit::SharedCommit& c = committed.Commit;

  if (domain == "capability-approvals") {
    portable::CapabilityApproval approval;
    QUILLOMAR_TRY(portable::DecodeStrict(committed.Payload, approval));
    auto reviewed = ResolveCapabilityApprovalResource(resolver, committed);
    if (!reviewed) return Fail(reviewed.error());
    out.Objects.push_back(approval.ReviewedContentRef);
  } else if (domain == "capabilities") {
    auto item = portable::DecodeCapabilityDefinition(committed.Payload, c.EntityID);
    if (!item) return Fail(item.error());
    auto content = ResolveCapabilityContent(true, true, resolver, *item);
    if (!content) return Fail(content.error());
    auto dependencies = portable::CapabilityContentDependencies(*content, *item);
    if (!dependencies) return Fail(dependencies.error());
    // The commit's list is what keeps the content reachable in the history; an entry that keeps other objects alive
    // than its commit would let a later collection drop part of the item.
    if (*dependencies != c.ObjectDependencies) return Failf("Data & skills item %s lost its content dependencies", item->ID);
    out.Objects.insert(out.Objects.end(), dependencies->begin(), dependencies->end());
    // An archived item frees its namespace for another item.
    if (item->ArchivedAt.empty() && content->Database) out.Summary.SQLNamespace = content->Database->SQLNamespace;
  } else if (domain == "document-parsers") {
    auto extraction = parserExtraction(resolver, committed);
    if (!extraction) return Fail(extraction.error());
    out.Objects.insert(out.Objects.end(), c.ObjectDependencies.begin(), c.ObjectDependencies.end());
  } else if (domain == "semantic-models" || domain == "document-data-scopes") {
    if (!c.ObjectDependencies.empty()) {
      return Failf("%s definition %s lists dependencies it does not use", domain, c.EntityID);
    }
  } else if (domain == "apps") {
    // Only the source archive is read here; the App itself was validated when the revision resolved, and members a
    // newer device added must not stop this read.
    portable::AppDefinition app;
    json::DecodeOptions plain;
    plain.allowUnknownFields = true;
    plain.allowDuplicateKeys = true;
    QUILLOMAR_TRY(json::Unmarshal(committed.Payload, app, plain));
    if (!app.SourceBundleHash.empty()) {
      auto archive = readImmutableObject(resolver, app.SourceBundleHash);
      if (!archive) return Fail(archive.error());
      if (archive->ObjectType != objects::ObjectTypeBlob) return Fail(Error("App source archive is not a blob"));
      out.Objects.push_back(app.SourceBundleHash);
    }
  }
  std::sort(out.Objects.begin(), out.Objects.end());
  return out;
}

Result<DefinitionRevisionLookup> FolderStateSnapshot::DefinitionRevision(std::string_view domain,
                                                                         std::string_view id) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  if (!portable::ValidEntityID(id)) return Fail(Error("invalid definition identity"));
  auto entry = collections_.Get(*collection, id);
  if (!entry) return Fail(entry.error());
  DefinitionRevisionLookup out;
  if (!entry->Found) return out;

  const stateindex::IndexedRecord& record = entry->Record;
  if (record.Kind != kDefinitionRevisionKind || record.ID != id) return Fail(entries::invalidEntry());
  if (!portable::DecodeStrict(record.Data, out.Record)) return Fail(entries::invalidEntry());
  const DefinitionRevisionRecord& r = out.Record;
  if (r.ID != id || !portable::ValidDigest(r.RevisionID) || record.Objects.empty() ||
      record.Objects.size() > entries::kMaxEntryObjects ||
      std::find(record.Objects.begin(), record.Objects.end(), r.RevisionID) == record.Objects.end()) {
    return Fail(entries::invalidEntry());
  }
  if (r.Deleted) {
    if (!deletableDefinitionDomain(domain)) return Failf("%s definitions cannot be deleted", domain);
    if (record.Objects.size() != 1) return Fail(Error("deleted definition entry carries other objects"));
  }
  out.ObjectID = entry->ObjectID;
  out.Found = true;
  return out;
}

Result<DefinitionRevisionPage> FolderStateSnapshot::DefinitionRevisions(std::string_view domain,
                                                                        std::string_view cursor, size_t limit) {
  auto page = DefinitionEntries(domain, cursor, limit);
  if (!page) return Fail(page.error());
  DefinitionRevisionPage out;
  out.Records.reserve(page->Entries.size());
  for (const stateindex::IndexEntry& e : page->Entries) {
    auto entry = DefinitionRevision(domain, e.Key);
    if (!entry) return Fail(entry.error());
    if (!entry->Found) return Fail(Error("definition entry missing from snapshot"));
    out.Records.push_back(std::move(entry->Record));
  }
  out.NextCursor = std::move(page->NextCursor);
  return out;
}

Result<stateindex::IndexPage> FolderStateSnapshot::DefinitionEntries(std::string_view domain, std::string_view cursor,
                                                                     size_t limit) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  return collections_.Page(*collection, cursor, limit);
}

Result<std::vector<std::string>> FolderStateSnapshot::ChangedDefinitions(const Context& ctx,
                                                                         std::string_view otherRoot,
                                                                         std::string_view domain) {
  std::vector<std::string> out;
  QUILLOMAR_TRY(VisitDefinitionChanges(ctx, otherRoot, domain, [&out](std::string_view id, bool) -> Status {
    out.emplace_back(id);
    return Ok();
  }));
  return out;
}

Status FolderStateSnapshot::VisitDefinitionChanges(const Context& ctx, std::string_view otherRoot,
                                                   std::string_view domain, const DefinitionChangeVisitor& visitor) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  return collections_.VisitChanges(ctx, otherRoot, *collection,
                                   [&visitor](std::string_view key, std::string_view, std::string_view thisID) {
                                     return visitor(key, thisID.empty());
                                   });
}

Status FolderStateSnapshot::checkDeletionEntry(std::string_view domain, std::string_view entryObjectID,
                                               std::string_view revision) const {
  if (!deletableDefinitionDomain(domain)) return Failf("%s definitions cannot be deleted", domain);
  auto record = EntryRecord(entryObjectID);
  if (!record) return Fail(record.error());
  if (record->Objects.size() != 1 || record->Objects[0] != revision) {
    return Fail(Error("deleted definition entry carries other objects"));
  }
  return Ok();
}

Result<ResolvedDefinition> FolderStateSnapshot::ResolveDefinition(std::string_view domain, std::string_view id,
                                                                  const ObjectResolver& resolver) {
  auto entry = DefinitionRevision(domain, id);
  if (!entry) return Fail(entry.error());
  ResolvedDefinition out;
  if (!entry->Found) return out;
  const DefinitionRevisionRecord& r = entry->Record;

  CommittedDefinition committed;
  if (auto st = ResolveCommittedDefinition(resolver, r.RevisionID, domain, id, committed); !st) {
    if (!Is(st.error(), ErrDefinitionDeleted())) return Fail(st.error());
    if (!r.Deleted) return Failf("definition entry %s selects a deletion it does not mark", id);
    QUILLOMAR_TRY(checkDeletionEntry(domain, entry->ObjectID, r.RevisionID));
    return out;
  }
  auto objects = definitionRecordObjects(domain, r.RevisionID, resolver, committed);
  if (!objects) return Fail(objects.error());
  auto record = EntryRecord(entry->ObjectID);
  if (!record) return Fail(record.error());
  if (record->Objects != objects->Objects) return Fail(Error("definition dependencies differ from snapshot references"));
  if (r.Deleted) return Failf("definition entry %s is marked deleted but selects a definition", id);

  out.Payload = std::move(committed.Payload);
  out.RevisionID = r.RevisionID;
  out.Summary = std::move(objects->Summary);
  out.Found = true;
  return out;
}

Result<DeletedDefinitionLookup> FolderStateSnapshot::DeletedDefinition(std::string_view domain, std::string_view id,
                                                                       const ObjectResolver& resolver) {
  auto entry = DefinitionRevision(domain, id);
  if (!entry) return Fail(entry.error());
  DeletedDefinitionLookup out;
  if (!entry->Found || !deletableDefinitionDomain(domain)) return out;
  CommittedDefinition committed;
  auto st = ResolveCommittedDefinition(resolver, entry->Record.RevisionID, domain, id, committed);
  if (st) return out;
  if (!Is(st.error(), ErrDefinitionDeleted())) return Fail(st.error());
  QUILLOMAR_TRY(checkDeletionEntry(domain, entry->ObjectID, entry->Record.RevisionID));
  out.RevisionID = entry->Record.RevisionID;
  out.Found = true;
  return out;
}

}  // namespace quillomar::store
