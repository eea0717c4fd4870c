// The Doveza state snapshot: the typed reader and change builder over exactly one state root.
//
// State root layout (kept by the record collections of the state index): the root index maps each collection name to
// a collection descriptor, whose own index maps record keys to record objects {version 1, kind, id = key, data in
// canonical JSON, sorted object references}. A record object's identity is its version: an edit names the identity
// it expects to replace, and an empty expected identity means that no record may exist yet.
//
// Collections and the record kind each must carry:
//   outcome_order        outcome_order        ordered keys      Outcome business collections, always walked in
//   outcome_groups       outcome_group                          the order of kOutcomeBusinessCollections
//   outcome_decisions    outcome_decision
//   outcome_revisions    outcome_revision
//   capture_order        capture_order        ordered keys
//   app_tags             app_tag_set                            Doveza configuration collections
//   app_data_locations   app_data_location
//   delivery_presets     delivery_preset
//   definitions/<domain>                      definition_revision
//   derived/definition_names/<domain>, derived/definition_referrers/<domain>    derived_index
//   rounds, reviews, outcomes, outcome_links, outcome_link_keys, review_rejections: retired, never written
//   confirmation_history (and any name below it): never written
//
// A snapshot never publishes a state: it reads, stores new record objects, and returns CollectionChange values for
// the caller to apply and commit. It is shared by pointer and never copied; any number of tasks may use one at once.
// Its own tables are concurrent: a miss is computed outside any lock and then stored, so two tasks may compute the
// same entry (and store equal values).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/outcomegroups.h"
#include "core/PortableContractLib/store/activity.h"
#include "core/PortableContractLib/store/captures.h"
#include "core/PortableContractLib/store/configuration.h"
#include "core/PortableContractLib/store/decisions.h"
#include "core/PortableContractLib/store/derived.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/outcomeorder.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/PortableContractLib/store/prepare.h"
#include "core/PortableContractLib/store/resolver.h"
#include "core/PortableContractLib/store/revisions.h"
#include "core/PortableContractLib/store/summaries.h"
#include "core/VersionControlLib/stateindex/collections.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::store {

inline constexpr std::string_view kOutcomeOrderCollection = "outcome_order";
inline constexpr std::string_view kOutcomeGroupsCollection = "outcome_groups";
inline constexpr std::string_view kOutcomeDecisionsCollection = "outcome_decisions";
inline constexpr std::string_view kOutcomeRevisionsCollection = "outcome_revisions";
inline constexpr std::string_view kCaptureOrderCollection = "capture_order";
inline constexpr std::string_view kAppTagsCollection = "app_tags";
inline constexpr std::string_view kAppDataLocationsCollection = "app_data_locations";
inline constexpr std::string_view kDeliveryPresetsCollection = "delivery_presets";
inline constexpr std::string_view kDefinitionsCollectionPrefix = "definitions/";
inline constexpr std::string_view kDefinitionNamesCollectionPrefix = "derived/definition_names/";
inline constexpr std::string_view kDefinitionReferrersCollectionPrefix = "derived/definition_referrers/";
inline constexpr std::string_view kConfirmationHistoryCollection = "confirmation_history";

inline constexpr std::string_view kOutcomeOrderKind = "outcome_order";
inline constexpr std::string_view kOutcomeGroupKind = "outcome_group";
inline constexpr std::string_view kOutcomeDecisionKind = "outcome_decision";
inline constexpr std::string_view kOutcomeRevisionKind = "outcome_revision";
inline constexpr std::string_view kCaptureOrderKind = "capture_order";
inline constexpr std::string_view kAppTagSetKind = "app_tag_set";
inline constexpr std::string_view kAppDataLocationKind = "app_data_location";
inline constexpr std::string_view kDeliveryPresetKind = "delivery_preset";
inline constexpr std::string_view kDefinitionRevisionKind = "definition_revision";
inline constexpr std::string_view kDerivedIndexKind = "derived_index";

// The five Outcome business collections, in the one order every walk over them uses.
inline constexpr std::string_view kOutcomeBusinessCollections[] = {
    kOutcomeOrderCollection, kOutcomeGroupsCollection, kOutcomeDecisionsCollection, kOutcomeRevisionsCollection,
    kCaptureOrderCollection};
// Collections an earlier format used; nothing may change them.
inline constexpr std::string_view kRetiredBusinessCollections[] = {"rounds",        "reviews",           "outcomes",
                                                                   "outcome_links", "outcome_link_keys",
                                                                   "review_rejections"};

bool IsOutcomeBusinessCollection(std::string_view collection);

// Summaries worked out from definition entry objects, remembered by the caller (the snapshot only consults it).
// The domain number is part of the key.
struct SummaryLookup {
  portable::Summary Value;
  bool Found = false;
};
class DefinitionSummaryCache {
 public:
  virtual ~DefinitionSummaryCache() = default;
  // Remembers the summary of one definition entry object with the identities of the objects read to work it out.
  virtual void Store(std::string_view domain, std::string_view id, std::string_view entryObjectID, int domainNumber,
                     const portable::Summary& summary, const std::vector<std::string>& objects) = 0;
  virtual Result<SummaryLookup> Summary(std::string_view domain, std::string_view id, std::string_view entryObjectID,
                                        int domainNumber) = 0;
};

// A summary read: the summary of a live definition, or Live false.
struct LiveSummary {
  portable::Summary Value;
  bool Live = false;
};

// A keyed table that several tasks read and fill without further locking by their callers.
template <class V>
class ConcurrentTable {
 public:
  std::optional<V> Load(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Store(std::string key, V value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, V> entries_;
};

class FolderStateSnapshot {
 public:
  FolderStateSnapshot(stateindex::PersistentIndex tree, std::string root,
                      std::shared_ptr<DefinitionSummaryCache> summaries);
  FolderStateSnapshot(const FolderStateSnapshot&) = delete;
  FolderStateSnapshot& operator=(const FolderStateSnapshot&) = delete;

  const std::string& Root() const { return root_; }
  const stateindex::PersistentIndex& Tree() const { return tree_; }
  stateindex::RecordCollections& Collections() { return collections_; }
  DefinitionSummaryCache* Summaries() const { return summaries_.get(); }

  // ---- The state index under roots held as text (snapshot.cpp) ----
  // Snapshots name states by the text of their roots (a commit's field, a cursor); the index takes roots and records
  // as ids. A root text is read by the handle's rules (PersistentIndex::rootToRead, "" the empty state) where it is
  // handed over, and new roots come back as their hex.
  //
  // Visits the top-level keys whose entries differ between two roots; equal texts differ nowhere and are not read.
  Status VisitTopLevelChanges(const Context& ctx, std::string_view first, std::string_view second,
                              const stateindex::IndexChangeVisitor& visitor) const;
  // Applies top-level changes to `root`; without changes the root text comes back as it is, unread.
  Result<std::string> ApplyTopLevel(std::string_view root, const std::vector<stateindex::IndexChange>& changes) const;
  // Sets each change's key to its id ("" removes the key) without checking what the key held before: for changes
  // that Prepare computed over this state. Each id must be 64 hexadecimal digits ("invalid indexed state entry").
  Result<std::string> SetTopLevel(std::string_view root, const std::vector<stateindex::IndexChange>& changes) const;
  // The record of an entry's id as the node stores it.
  Result<stateindex::IndexedRecord> EntryRecord(std::string_view objectID) const;

  // The successor table, once some task has set it.
  std::shared_ptr<const SuccessorTable> RevisionChildren() const;
  // Sets the table unless one is set already (compare-and-swap from absent); returns the table in force.
  std::shared_ptr<const SuccessorTable> SetRevisionChildren(std::shared_ptr<const SuccessorTable> table);

  // Stores an Outcome business record and returns the change that puts it in place: "invalid business record
  // identity" for a collection outside the five or an identity that fails ValidEntityID. Nothing is applied.
  Result<stateindex::CollectionChange> recordChange(std::string_view collection, std::string_view kind,
                                                    std::string_view id, std::string_view expectedObjectID,
                                                    const json::Value& value, std::vector<std::string> objects);
  template <class T>
  Result<stateindex::CollectionChange> recordChange(std::string_view collection, std::string_view kind,
                                                    std::string_view id, std::string_view expectedObjectID,
                                                    const T& value, std::vector<std::string> objects) {
    auto text = portable::EncodeCanonical(value);
    if (!text) return Fail(text.error());
    return recordChangeData(collection, kind, id, expectedObjectID, *text, std::move(objects));
  }

  // ---- Ancestry (ancestry.cpp) ----
  // A new snapshot over the same index at the state root of the Doveza commit `commitID`, with fresh tables and no
  // summary cache: readImmutableObject's failure, or "history requires a Doveza snapshot" (not a commit, not
  // decodable, or a commit of another domain than "files").
  Result<std::shared_ptr<FolderStateSnapshot>> snapshotAtFolderCommit(std::string_view commitID,
                                                                      const ObjectResolver& resolver) const;
  // The snapshot at the one merge base of two Doveza commits: the merge-base search's failure (a commit met on the
  // way that is no Doveza commit: "merge ancestry requires a Doveza snapshot"), or "merge requires one proven common
  // ancestor" for none or several (criss-cross histories).
  Result<std::shared_ptr<FolderStateSnapshot>> folderMergeBase(const Context& ctx, std::string_view left,
                                                               std::string_view right,
                                                               const ObjectResolver& resolver) const;

  // ---- Definition entries (entries.cpp) ----
  // The entry of one definition: "unsupported snapshot definition domain %q", "invalid definition identity", the
  // record store's failure, "invalid snapshot definition entry" (another kind, data that does not decode strictly or
  // names another identity, a revision that is not 64 lower-case hexadecimal digits, or objects that are not 1 to 4
  // including the revision), "%s definitions cannot be deleted" (a deletion mark outside the deletable domains),
  // "deleted definition entry carries other objects". An absent entry is found false with no failure.
  Result<DefinitionRevisionLookup> DefinitionRevision(std::string_view domain, std::string_view id);
  // One page of entries in index walk order, each checked as DefinitionRevision does.
  Result<DefinitionRevisionPage> DefinitionRevisions(std::string_view domain, std::string_view cursor, size_t limit);
  // The same page without any check of the records.
  Result<stateindex::IndexPage> DefinitionEntries(std::string_view domain, std::string_view cursor, size_t limit);
  // The identities whose entries differ between `otherRoot` and this state, in visiting order.
  Result<std::vector<std::string>> ChangedDefinitions(const Context& ctx, std::string_view otherRoot,
                                                      std::string_view domain);
  // The same walk, telling the visitor each identity and whether its entry is absent in this state.
  using DefinitionChangeVisitor = std::function<Status(std::string_view id, bool removed)>;
  Status VisitDefinitionChanges(const Context& ctx, std::string_view otherRoot, std::string_view domain,
                                const DefinitionChangeVisitor& visitor);
  // The live definition behind an entry, proved against the entry's objects. A deletion mark that passes its check
  // is found false with no failure.
  Result<ResolvedDefinition> ResolveDefinition(std::string_view domain, std::string_view id,
                                               const ObjectResolver& resolver);
  // The delete commit of a deletion mark; found false (no failure) for an absent or live entry and outside the
  // deletable domains.
  Result<DeletedDefinitionLookup> DeletedDefinition(std::string_view domain, std::string_view id,
                                                    const ObjectResolver& resolver);
  // A deletion mark's entry record must list only its revision: "%s definitions cannot be deleted" outside the
  // deletable domains, "deleted definition entry carries other objects".
  Status checkDeletionEntry(std::string_view domain, std::string_view entryObjectID, std::string_view revision) const;

  // ---- Derived name and referrer indexes (derived.cpp) ----
  // What every derived entry touched between `base` (another snapshot over the same index) and this state must hold,
  // sorted by collection + NUL + key as bytes. Only definitions whose entries changed, and derived entries that
  // changed, are looked at. Fails with the clash message of a name two definitions claim (identities in ascending
  // order, or an unchanged holder first), or with a failure of the summary read, the record store or the ordered key.
  Result<std::vector<derivedState>> derivedIndexStates(const Context& ctx, FolderStateSnapshot& base,
                                                       const ObjectResolver& resolver);
  // The record changes that bring this state's derived entries to what derivedIndexStates wants, in its order; new
  // records are stored, nothing is applied.
  Result<std::vector<stateindex::CollectionChange>> derivedIndexChanges(const Context& ctx, FolderStateSnapshot& base,
                                                                        const ObjectResolver& resolver);
  // "Data & skills index differs from its entries" unless this state's derived entries are what the definitions
  // changed since `before` demand.
  Status validateDerivedIndexes(const Context& ctx, FolderStateSnapshot& before, const ObjectResolver& resolver);
  // This root with its derived entries brought up to date with the definitions changed since `earlierRoot`; the root
  // itself when nothing is to change.
  Result<std::string> ReindexDefinitions(const Context& ctx, std::string_view earlierRoot,
                                         const ObjectResolver& resolver);
  // Tells the visitor every definition of `domain` recorded as referring to `target`, 128 entries a page, checking
  // for cancellation before each page.
  Status referrers(const Context& ctx, std::string_view domain, std::string_view target,
                   const ReferrerVisitor& visitor);
  // A derived entry: "invalid Data & skills index entry" for another kind or identity, objects, data that does not
  // decode strictly, or an empty entity. An absent entry is found false.
  Result<derivedRecordLookup> derivedRecord(std::string_view collection, std::string_view key);

  // ---- Definition changes (prepare.cpp) ----
  // Checks the edits against this state, in order, and gives the entry changes followed by the derived index changes;
  // a failure gives nothing. "repeated definition change" for a second edit of one entry, "definition snapshot
  // changed since preparation" when an expected revision is not the entry's; edits to the revision already there are
  // dropped, and with nothing left no derived work is done. Entry records and the index nodes of the intermediate
  // state are stored; nothing is published.
  Result<std::vector<stateindex::CollectionChange>> PrepareDefinitions(const std::vector<DefinitionRevisionChange>& changes,
                                                                       const ObjectResolver& resolver);
  // Every entry of `domain` that differs from `baseRoot` must be an allowed move and resolve in this state.
  Status validateDefinitionCollection(const Context& ctx, std::string_view baseRoot, std::string_view domain,
                                      const ObjectResolver& resolver);
  // An empty revision passes; otherwise the definition must resolve live or as a deletion mark here, else
  // "definition is absent from the snapshot".
  Status validateDefinitionInSnapshot(const Context& ctx, std::string_view domain, std::string_view id,
                                      std::string_view revision, const ObjectResolver& resolver);

  // App revision identity, NUL, App identity -> resolved as a committed App.
  ConcurrentTable<bool> itemApps;

  // ---- Capture order (captures.cpp, captureorder.cpp) ----
  // Outcome identity -> the capture records its version must have.
  ConcurrentTable<expectedCaptureOrder> captureOrders;
  // The version's captures, in order, that none of its parents read: "Outcome parent %s is missing", or the parent
  // read's failure. A version without captures reads nothing.
  Result<std::vector<portable::ExternalCapture>> newCaptures(const portable::OutcomeGroupDefinition& version);
  // The source record and then the page record of every new capture, each stored and named by a change that expects
  // no record yet and refers to `groupObjectID`.
  Result<std::vector<stateindex::CollectionChange>> prepareCaptureOrder(std::string_view groupObjectID,
                                                                        const portable::OutcomeGroupDefinition& version);
  // The records the version `outcomeID` must have, memoised: "capture index names no version" when it is absent.
  Result<expectedCaptureOrder> expectedCaptureOrders(std::string_view outcomeID);
  // Every record the version must have exists and checks out with validateCaptureOrder.
  Status validateCaptureOrders(const portable::OutcomeGroupDefinition& version);
  // One capture record against its version: "missing capture index record", the record decoding's failure, "record
  // omits a required immutable object reference", "capture index names a capture its version did not newly read",
  // "capture index record differs from its version".
  Status validateCaptureOrder(std::string_view key);
  // The Outcome a capture record names ("missing capture index record" when absent).
  Result<std::string> captureOrderOutcome(std::string_view key);
  // One page of a pageable source's captures, newest first: "invalid capture page request" (limit outside 1 to 499,
  // or a source that is not pageable), "invalid or different capture cursor".
  Result<SourceCapturesPage> SourceCaptures(std::string_view sourceKind, std::string_view cursor, size_t limit);
  // The newest capture of (source kind, source) when it is another capture fetched strictly later: "invalid newer
  // capture request".
  Result<store::NewerCapture> NewerCapture(std::string_view sourceKind, std::string_view source,
                                           std::string_view captureID, std::string_view fetchedAt);

  // ---- Outcome references and lineage (references.cpp) ----
  // Every immutable object the group names, read back and compared with what the group says about it, in check
  // order: the group's definition, applied files and playbook saves (a group still under review may hold neither),
  // original deliveries, chat transcripts, pinned capture texts, then each Item's App revision, original file,
  // recorded and retained inputs and artifacts, and finally the tables that name objects outside the Items. The
  // identities sorted, each once; the first failure gives nothing.
  Result<std::vector<std::string>> groupReferences(const ObjectResolver& resolver, const OutcomeGroupSnapshot& group);
  // groupReferences, then every Item that revises an earlier version's Item must name a fixed, existing source Item
  // and keep what it may not change; the source Outcome revisions join the references.
  Result<std::vector<std::string>> groupReferencesWithLineage(const ObjectResolver& resolver,
                                                              const OutcomeGroupSnapshot& group);
  // The App revision must resolve as a live committed definition of that App in "apps"; remembered in itemApps.
  Status resolveItemApp(const ObjectResolver& resolver, std::string_view appRevision, std::string_view appID);

  // ---- Review decisions (decisions.cpp) ----
  // The change that makes `decision` the current decision of its Outcome: "Outcome changed; reload before deciding"
  // (no group, or another revision), "Outcome version has been updated; review the current version" (the version
  // has successors), ValidateOutcomeDecision, "review state changed; read the latest decision before deciding" (it
  // does not name the current decision), then the review rules. The record is stored; nothing is applied.
  Result<stateindex::CollectionChange> PrepareOutcomeGroupDecision(const portable::OutcomeDecision& decision);
  // The committed decision of an Outcome against its group and its history: "missing Outcome decision", "decision
  // has a different Outcome revision", ValidateOutcomeDecision, the resolution or review rules, and its references.
  Status validateOutcomeDecisionRecord(std::string_view id);
  // A decision record by object identity: "invalid decision identity", the index's failure, "invalid historical
  // decision record" (another kind or key), strict decoding, "decision history belongs to another Outcome".
  Result<historicalDecision> decisionRecord(std::string_view id, std::string_view decisionID);
  // A historical decision checked against the Outcome's current group.
  Result<OutcomeDecisionSnapshot> OutcomeDecisionAtObject(std::string_view id, std::string_view decisionID);
  // A historical decision checked against a group the caller holds (the Outcome identity is the definition's id).
  Result<OutcomeDecisionSnapshot> OutcomeDecisionOf(std::string_view revision, std::string_view decisionID,
                                                    const portable::OutcomeGroupDefinition& definition);
  // Whether `ancestorID` is `decisionID` or one of its predecessors (an empty ancestor always is). Walked with an
  // explicit stack, each decision read and checked once.
  Result<bool> OutcomeDecisionDescendsFrom(std::string_view id, std::string_view decisionID,
                                           std::string_view ancestorID);
  // A resolving decision: its shape, both resolved decisions readable as decisions of the current version, and the
  // chosen one kept unchanged but for expectedDecisionId ("review resolution rewrote the selected decision").
  Status validateReviewResolution(std::string_view id, const OutcomeDecisionSnapshot& decision);
  // This merged state with every pair of concurrent decisions of the two parent commits replaced by a resolving
  // decision over the side the merged state holds: "invalid review collection", "review conflict requires an
  // explicit parent choice". The root itself when nothing is to resolve.
  Result<std::string> ResolveMergedReviewDecisions(const Context& ctx, std::string_view first,
                                                   std::string_view second, const ObjectResolver& resolver);

  // ---- Data & skills summaries (summaries.cpp) ----
  // A definition is live when its entry exists, is no deletion mark and resolves with ResolveDefinition; its summary
  // is the one ResolveDefinition adjusts. Not being live is no failure.
  //
  // The summary of the entry stored as record object `entryObjectID`. With a summary cache, a cached summary is
  // returned as live without reading anything; otherwise the entry is read ("definition entry differs from its
  // snapshot" when the state holds another entry record for the identity) and resolved, and a live summary is stored
  // in the cache together with the objects it was worked out from: the entry record, then every object the
  // resolution asked the resolver for, in the order asked, repeats kept.
  Result<LiveSummary> entrySummary(std::string_view domain, std::string_view id, std::string_view entryObjectID,
                                   const ObjectResolver& resolver);
  // The summary read: the current entry of the identity, then entrySummary.
  Result<LiveSummary> definitionSummary(std::string_view domain, std::string_view id, const ObjectResolver& resolver);
  // The live-summary walk: the domain's entries in index walk order, 128 a page, the context checked before each
  // page; each live summary goes to the visitor, whose failure ends the walk.
  using SummaryVisitor = std::function<Status(const portable::Summary& summary)>;
  Status visitLiveSummaries(const Context& ctx, std::string_view domain, const ObjectResolver& resolver,
                            const SummaryVisitor& visitor);
  // The name keys of the identity's live definition; none when it is not live.
  Result<std::vector<uniqueName>> uniqueNames(std::string_view domain, std::string_view id,
                                              const ObjectResolver& resolver);
  // The live summaries of every Data & skills domain, domain by domain in their fixed order.
  Result<std::vector<portable::Summary>> DataAndSkillsSummaries(const Context& ctx, const ObjectResolver& resolver);

  // ---- Data & skills rules of a state (dsrules.cpp) ----
  // Whether this state keeps the Data & skills rules, given the state at `baseRoot` (read over the same index with
  // the same summary cache). The derived indexes are checked first; then only the definitions whose entries changed,
  // and the Views and Scopes the referrer index names for them, are read. In order of the domains: "Data & skills
  // item %s cannot be removed; archive it"; a live Scope must be pinned to a live document Parser ("document Scope %s
  // references unavailable Parser %s"); a Parser live before and now must evolve its Fact schema compatibly; Views
  // that look up a removed or moved View must be live ("Data & skills index differs from its entries"); every
  // changed or affected live View, in ascending identity order, must pass validateViewReferences and
  // validateViewAcyclic; no Scope may still refer to a removed Parser.
  Status validateDataAndSkillsSince(const Context& ctx, std::string_view baseRoot, const ObjectResolver& resolver);
  // The Fact schema of the Parser's committed extraction in `base` and then in this state must evolve compatibly:
  // "document Parser %s: %w" around the schema evolution failure; read failures pass through.
  Status validateParserEvolution(FolderStateSnapshot& base, std::string_view parserID, const ObjectResolver& resolver);
  // A live View's Datasources must be live database items ("View %q references unavailable Datasource %s"), and each
  // View it looks up must be another View ("View %q looks itself up; remove that lookup"), live ("View %q uses View
  // %s, which is deleted; ...") and on the Datasource the lookup names ("View %q uses View %q, which moved to another
  // Datasource; ...").
  Status validateViewReferences(const ObjectResolver& resolver, const portable::Summary& view);
  // No chain of lookups from the View comes back to a View on it: "Semantic Model dependency cycle at %s" (the View
  // met again). Walked with an explicit stack, so a long chain costs no call depth.
  Status validateViewAcyclic(std::string_view viewID, const ObjectResolver& resolver);

  // ---- Merge resolution of definitions (merge.cpp); this snapshot is the merged state ----
  // Callers that check one merge in several states pass one IndexObjectResolver over the shared index, so item
  // content and Skill bundle files are fetched and verified once for all of them.
  //
  // The merged definition as a rename of `side`'s version: "%s definitions are never renamed by a merge" outside the
  // resolvable domains; "renamed definition %s is missing" / "renamed definition %s has no source" (joined after a
  // resolution failure) when it is not live here / in `side`; the revision's commit must have `side`'s revision as
  // its one parent ("renamed definition %s must follow its own version"); both payloads must be JSON objects
  // ("renamed definition %s is not an object") equal in every member but the name member, bookkeeping members and a
  // View's "sourceContract" ("renamed definition %s changes its %s").
  Status validateRenamedEntry(std::string_view domain, std::string_view id, FolderStateSnapshot& side,
                              const ObjectResolver& resolver);
  // The merged definition where it differs from both sides, given the entry record objects of the identity in the
  // base, local and origin states ("" for none): a kept inactive copy when none of them has one (kept-copy domains
  // only), otherwise a definition both sides changed, whose revision follows the origin's ("combined definition %s
  // must follow the Team version") and whose members each come from one side (requireComposedParts). Any other
  // refusal: "merge definition must come from a parent snapshot".
  Status validateResolutionEntry(std::string_view domain, std::string_view id, std::string_view baseEntry,
                                 std::string_view localEntry, std::string_view originEntry, FolderStateSnapshot& local,
                                 FolderStateSnapshot& origin, const ObjectResolver& resolver);
  // ---- Doveza configuration records (configuration.cpp, tagsets.cpp, datalocations.cpp, presets.cpp) ----
  // Snapshots passed as "parents" are those of the first (local) and second (Team) parent commits, in that order.
  //
  // App tag sets. The reader runs ValidateAppTagSet on what it finds; a failed check counts as not found.
  Result<ConfigurationLookup<portable::AppTagSet>> AppTagSet(std::string_view appID);
  Result<AppTagSetsPage> AppTagSets(std::string_view after, size_t limit);
  // One change per edit in list order, or the first failure and none: "select edited App tags", "invalid or
  // duplicate App tags edit", "App tags changed; reopen them before editing", "App has no tags to remove".
  Result<std::vector<stateindex::CollectionChange>> PrepareAppTagRecords(const std::vector<AppTagSetChange>& edits);
  // Every tag set a commit added, changed or removed reads as valid ("missing changed App tags").
  Status validateAppTagChanges(const Context& ctx, std::string_view parentRoot);
  Status validateMergedAppTagSets(const Context& ctx, const std::vector<FolderStateSnapshot*>& parents,
                                  std::string_view firstParentCommit, const ObjectResolver& resolver,
                                  std::string_view secondParentCommit);
  Result<portable::AppTagsMerge> AppTagsMerge(std::string_view baseRoot, std::string_view localRoot,
                                              std::string_view originRoot, std::string_view appID,
                                              std::string_view choice);
  // This root with every changed tag set merged ("App tags merge choice is stale", "choose each conflicting App
  // tags value before previewing"); the root itself when nothing is to be written.
  Result<std::string> ResolveMergedAppTagSets(const Context& ctx, std::string_view baseRoot,
                                              std::string_view localRoot, std::string_view originRoot,
                                              const std::map<std::string, std::string>& choices);
  // The tag sets that differ from the earlier root, sorted by App identity.
  Result<std::vector<AppTagsChange>> AppTagChanges(const Context& ctx, std::string_view otherRoot);
  // Presets, then Apps (tag sets and App definitions) that differ from the earlier root; each list sorted, distinct.
  Result<ChangedTagSourcesResult> ChangedTagSources(const Context& ctx, std::string_view otherRoot);

  // App data locations. The reader runs ValidateAppDataLocation.
  Result<ConfigurationLookup<portable::AppDataLocation>> AppDataLocation(std::string_view appID);
  Result<AppDataLocationsPage> AppDataLocations(std::string_view after, size_t limit);
  // The whole location as one change: the validator's failure before any read, then "App data folder changed;
  // reopen the App before changing it".
  Result<stateindex::CollectionChange> PrepareAppDataLocation(const portable::AppDataLocation& value,
                                                              std::string_view expectedObjectID);
  Status validateAppDataLocationChanges(const Context& ctx, std::string_view parentRoot);
  // The App's location in each snapshot, in list order; nullopt where a snapshot has none.
  Result<std::vector<std::optional<portable::AppDataLocation>>> appDataLocationValues(
      std::string_view appID, const std::vector<FolderStateSnapshot*>& snapshots);
  Status validateMergedAppDataLocations(const Context& ctx, const std::vector<FolderStateSnapshot*>& parents,
                                        std::string_view firstParentCommit, const ObjectResolver& resolver,
                                        std::string_view secondParentCommit);
  // Merges without choices; a merge whose folders would not fit in one location is refused with a conflict naming
  // the Team folders left over ("App %s would have %d data folders after the merge, ...").
  Result<std::string> ResolveMergedAppDataLocations(const Context& ctx, std::string_view baseRoot,
                                                    std::string_view localRoot, std::string_view originRoot);

  // Delivery Presets. The reader runs ValidateDeliveryPreset.
  Result<ConfigurationLookup<portable::DeliveryPresetDefinition>> DeliveryPreset(std::string_view presetID);
  Result<DeliveryPresetsPage> DeliveryPresets(std::string_view after, size_t limit);
  // "select edited Presets", "invalid or duplicate Preset edit", "Preset changed; reopen it before editing",
  // "Preset identity differs from the edited record", the validator's failure, "Preset not found".
  Result<std::vector<stateindex::CollectionChange>> PrepareDeliveryPresetRecords(
      const std::vector<DeliveryPresetChange>& edits);
  Status validateDeliveryPresetChanges(const Context& ctx, std::string_view parentRoot);
  Status validateMergedDeliveryPresets(const Context& ctx, const std::vector<FolderStateSnapshot*>& parents,
                                       std::string_view firstParentCommit, const ObjectResolver& resolver,
                                       std::string_view secondParentCommit);
  Result<portable::DeliveryPresetMerge> DeliveryPresetMerge(std::string_view baseRoot, std::string_view localRoot,
                                                            std::string_view originRoot, std::string_view presetID,
                                                            const std::map<std::string, std::string>& choices);
  // Writes every merged Preset, even one equal to the current record ("Preset merge choice is stale", "choose each
  // conflicting Preset value before previewing").
  Result<std::string> ResolveMergedDeliveryPresets(
      const Context& ctx, std::string_view baseRoot, std::string_view localRoot, std::string_view originRoot,
      const std::map<std::string, std::map<std::string, std::string>>& choices);

  // Dispatch by collection name: "unknown Doveza configuration" for any name but the three.
  Status validateFolderConfigurationChanges(const Context& ctx, std::string_view parentRoot,
                                            std::string_view collection);
  // Presets, then App tags, then App data locations; the first failure.
  Status validateMergedFolderConfiguration(const Context& ctx, const std::vector<FolderStateSnapshot*>& parents,
                                           std::string_view firstParentCommit, const ObjectResolver& resolver,
                                           std::string_view secondParentCommit);
  // The record: "missing Preset", "missing App data folder", "missing App tags" when absent.
  Result<FolderConfigurationValue> folderConfigurationValue(std::string_view collection, std::string_view id);

  // ---- Workspace dependencies (dependencies.cpp) ----
  // Both refuse a null context ("snapshot dependency validation requires a context").
  //
  // The whole state: ValidateWorkspace over `further` (summaries the caller resolved, the Apps' among them) followed
  // by this state's Data & skills summaries, then the state checks with every configuration record counted as
  // changed and `baseRoot` as the Outcome base.
  Status ValidateWorkspaceDependencies(const Context* ctx, std::string_view baseRoot,
                                       const std::vector<portable::Summary>& further, const ObjectResolver& resolver);
  // Only what changed since `baseRoot`: Apps that changed, every live App once a Parser was lost, then the state
  // checks (with every configuration record counted as changed once an App was removed).
  Status ValidateWorkspaceDependencyChanges(const Context* ctx, std::string_view baseRoot,
                                            const ObjectResolver& resolver);
  // The state checks: configuration collections that differ from `configurationBase` ("" for all) pass their
  // commit check, and every Item of an App in an Outcome group new since `outcomeBase` names a resolvable App
  // revision ("resolve Item App revision: %w").
  Status validateWorkspaceDependencies(const Context& ctx, std::string_view configurationBase,
                                       std::string_view outcomeBase, const ObjectResolver& resolver);

  // ---- Change validation of commits (changevalidation.cpp) ----
  // Both refuse a null context ("snapshot validation requires a context").
  //
  // This state as the state of a commit with these parents: none is checked against the empty state, one against
  // its parent's state; more than two fail with "Doveza snapshot requires at most two parents" before any read. Two
  // parents (a merge) are checked with validateMergedChanges, the first parent being the local side.
  Status ValidateCommitTransition(const Context* ctx, const std::vector<std::string>& parents,
                                  const ObjectResolver& resolver);
  // Every collection that differs from `baseRoot` ("" for the empty state) may change and its changes pass the
  // collection's own checks: configuration records, Outcome records (once for all five), definitions, derived
  // indexes ("unknown derived collection"), never a retired collection ("retired business collection cannot be
  // changed: %s"); then the Data & skills rules when a Data & skills definition or a derived index changed.
  Status ValidateChanges(const Context* ctx, std::string_view baseRoot, const ObjectResolver& resolver);
  // The five Outcome business collections only grow: "validate %s snapshot: %w" around the first failure of a
  // collection ("cannot remove committed %s record %s", the "cannot be rewritten" refusals, the record checks).
  Status validateOutcomeChanges(const Context& ctx, std::string_view baseRoot, const ObjectResolver& resolver);
  // A new version has at most one parent, and that parent's only successor is the new version.
  Status validateOutcomeRevisesCurrent(std::string_view id);

  // ---- Outcome records (outcomes.cpp) ----
  // Outcome identity -> the group last read and validated through this snapshot (never trimmed).
  ConcurrentTable<outcomeGroupMemo> outcomeGroups;
  // One group by identity, without an identity check: absent is found false with an empty revision. The record must
  // decode strictly ("unexpected %s record kind", "record identity differs from index") and pass
  // ValidateOutcomeGroup, unless the validated group cache already holds its record object. Every group handed out
  // is a private deep copy.
  Result<OutcomeGroupLookup> OutcomeGroup(std::string_view id);
  // OutcomeGroup after ValidEntityID: "invalid Outcome identity".
  Result<OutcomeGroupLookup> FolderOutcomeGroup(std::string_view id);
  // The current review decision, decoded but not checked; absent is found false.
  Result<OutcomeDecisionLookup> OutcomeGroupDecision(std::string_view id);
  // The keys of outcome_groups, outcome_decisions and outcome_revisions that differ from `baseRoot`.
  Result<std::set<std::string>> ChangedOutcomeIDs(const Context& ctx, std::string_view baseRoot);
  // Tells the visitor the record object identity and the group of each group record added since `baseRoot`:
  // "submitted Outcome was modified" for a record that existed there and differs, "Outcome index is inconsistent"
  // for one that cannot be read back. Removed records are skipped; the visitor's failure ends the walk.
  using NewOutcomeGroupVisitor = std::function<Status(std::string_view revision, const OutcomeGroupSnapshot& group)>;
  Status VisitNewOutcomeGroups(const Context& ctx, std::string_view baseRoot, const NewOutcomeGroupVisitor& visit);
  // The record under `key` must exist ("required record is missing") and list every non-empty required identity
  // among its objects ("record omits a required immutable object reference").
  Status requireRecordReferences(std::string_view collection, std::string_view key,
                                 const std::vector<std::string>& required);

  // ---- Outcome order (outcomeorder.cpp) ----
  // The stored order entry of a new group (it must not exist yet).
  Result<stateindex::CollectionChange> prepareOutcomeOrder(std::string_view groupObjectID,
                                                           const portable::OutcomeGroupDefinition& definition);
  // The entry under the key must exist ("missing Outcome chronological index") and check out as outcomeAtOrder.
  Status validateOutcomeOrder(std::string_view key);
  // One entry against its group: "Outcome chronological index has no group", "Outcome chronological index has
  // incorrect time or identity", "record omits a required immutable object reference".
  Result<OutcomeAtOrder> outcomeAtOrder(std::string_view key, const stateindex::IndexedRecord& record);
  // One page of the Doveza's Outcomes, newest first, after the cursor's last key: "invalid Outcome page size" (limit
  // outside 1 to 500), "invalid or different Doveza Outcome cursor", "invalid Doveza Outcome continuation: %w".
  Result<OutcomeGroupsPage> FolderOutcomeGroups(std::string_view cursor, int64_t limit);
  // The groups of listed order entries, in order; Scanned counts the entries and Next is `next`.
  Result<OutcomeGroupsPage> outcomesFromOrderPage(const std::vector<stateindex::IndexEntry>& entries,
                                                  std::string_view next);

  // ---- Outcome revisions (revisions.cpp) ----
  // The sorted roots of a version's ancestry: "Outcome revision ancestry contains a cycle", "Outcome revision
  // ancestry exceeds limit" (past 10000 distinct Outcomes), "Outcome parent is missing", "Outcome parent record
  // differs". Walked with an explicit stack.
  Result<std::vector<std::string>> OutcomeRoots(std::string_view id);
  // The Outcome revisions of a new group's parents, in parentIds order: "Outcome parent must exist in the same
  // record", "Outcome has inconsistent revision ancestry", "merge parents must belong to the same Outcome history".
  Result<std::vector<std::string>> outcomeParentReferences(const OutcomeGroupSnapshot& group);
  // The parent index record of an Outcome against its group: "missing Outcome parent index", "Outcome parent index
  // differs from submitted content", then requireRecordReferences.
  Status validateOutcomeRevisionRecord(std::string_view id);
  // One parent index record, read and checked; absent is found false.
  Result<revisionParentsLookup> revisionParents(std::string_view id);
  // A sorted copy of the Outcomes that revise `id`.
  Result<std::vector<std::string>> OutcomeSuccessors(std::string_view id);
  // The successor index of this root, built from every parent index record: "Outcome parent index missing".
  Result<std::shared_ptr<const SuccessorTable>> scanOutcomeSuccessors();
  // Installs a successor index derived from `base` (an earlier root of the same index) and the Outcomes changed
  // since then. False, with nothing installed, when this snapshot already has one, the base has none to offer, or a
  // parent index record cannot be read.
  bool DeriveFolderOutcomeSuccessors(FolderStateSnapshot& base, const std::set<std::string>& changed);

  // ---- Outcome groups (groups.cpp) ----
  // The changes that add a new Outcome version to this state, in this order: the group record, its chronological
  // entry, its capture records, and for a revision its parent index record last. Every change expects no record yet.
  // "Outcome identity already exists in Doveza history" (also for another delivery's Outcome), the checks of the
  // group's references and parents, "a newer Outcome revision is available; compare before submitting" when a
  // parent already has a successor. Record objects are stored; nothing is applied.
  Result<std::vector<stateindex::CollectionChange>> PrepareOutcomeGroup(const ObjectResolver& resolver,
                                                                        const OutcomeGroupSnapshot& group);
  // The committed group of `id` against this state: "missing Outcome", the checks of preparation, its parent index
  // record, chronological entry and capture records, then requireRecordReferences with the group's references and
  // parent revisions.
  Status validateOutcomeGroupRecord(std::string_view id, const ObjectResolver& resolver);

  // ---- Merge validation of Outcomes (outcomemerge.cpp); this snapshot is the merged state ----
  // Relative to each parent (first, then second), the Outcome business records may only be added (decisions may be
  // replaced by descendants or by an explicit resolution of both sides), every added record checks out as in a
  // commit, and every Delivery history that gained versions has exactly one current version. "merge validation
  // requires a context and two parents"; failures inside a collection walk come as "validate merged %s: %w".
  Status ValidateMergedOutcomes(const Context* ctx, std::string_view first, std::string_view second,
                                const ObjectResolver& resolver);
  // A record neither parent holds must belong to a merged version: two parents, one from each side, no applied
  // files or playbooks, waiting on the open reviewers of both sides, and the only successor of both parents.
  Status validateMergedVersionRecord(std::string_view collection, std::string_view key, FolderStateSnapshot& first,
                                     FolderStateSnapshot& second);
  // The reviewers whose review of the version is still open: "Outcome %s not found".
  Result<std::vector<std::string>> PendingReviewers(std::string_view id);

  // ---- Merge validation of the whole state (mergevalidation.cpp); this snapshot is the merged state ----
  // The merged state of a commit whose first parent is the local commit and whose second is the Team's: equal
  // parents fail with "merge parents must be distinct" before any read; then the configuration records, every
  // collection either parent's root differs in ("invalid business collection %s", "invalid definition collection",
  // "unknown derived collection", "per-result confirmation history cannot be introduced by a merge"; retired
  // collections pass), the Outcome records once, the definitions of each changed domain against the merge base, and
  // the Data & skills rules since the first parent when a definition or derived index changed.
  Status validateMergedChanges(const Context& ctx, std::string_view first, std::string_view second,
                               const ObjectResolver& resolver);
  // Three-way check of every definition of `domain` that the base, local, origin or merged state differ in: a change
  // only one side made must be kept ("merge dropped the local change to definition %s", "merge dropped the origin
  // change to definition %s") unless the merged entry is an accepted rename of it; an entry equal to neither side
  // must be an accepted resolution; every entry the sides or the merge disagree on is checked in this state.
  Status validateMergedDefinitions(const Context& ctx, FolderStateSnapshot& base, FolderStateSnapshot& local,
                                   FolderStateSnapshot& origin, std::string_view domain,
                                   const ObjectResolver& resolver);
  // The merged approval of `item` against each side's: "merge cannot remove Data & skills approval", "merge cannot
  // roll back Data & skills approval" (a lower generation), and, unless the merged revision descends from the side's,
  // the merged permissions must lie within the side's ("concurrent Data & skills approvals require explicit
  // resolution: %w").
  Status validateMergedCapabilityApproval(const Context& ctx, FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                          std::string_view item, const ObjectResolver& resolver);

  // ---- Activity and change relations (activity.cpp); this snapshot is the later state ----
  // Every changed App tag set, App data location, Preset, App definition and Outcome group, decision and parent
  // index record since `earlierRoot`, in the order the comparison meets them.
  Status VisitFolderRecordChanges(const Context& ctx, std::string_view earlierRoot, const ObjectResolver& resolver,
                                  const RecordChangeVisitor& visit);
  // The changes of one configuration collection, each record read and checked on both sides.
  Status visitFolderConfigurationActivity(const Context& ctx, FolderStateSnapshot& earlier,
                                          std::string_view collection, const RecordChangeVisitor& visit);
  // The changes of outcome_groups, then outcome_decisions, then outcome_revisions, with the raw record data.
  Status VisitActivityChanges(const Context& ctx, std::string_view earlierRoot, const RecordChangeVisitor& visit);
  // The kinds of change since `earlierRoot`.
  Result<FolderChangeRelations> ReadFolderChangeRelations(const Context& ctx, std::string_view earlierRoot);

  // ---- Outcome histories (outcomehistory.cpp) ----
  // The first version reached by first parents: "Outcome %s is missing", "Outcome revision history is too deep"
  // (after 10001 reads).
  Result<std::string> HistoryRoot(std::string_view id);
  // The sorted current versions reachable through successors: "Outcome revision history is too large" past 10000.
  Result<std::vector<std::string>> HistoryLeaves(std::string_view id);
  // The sorted, distinct history roots of the versions new since `baseRoot`.
  Result<std::vector<std::string>> ChangedHistories(const Context& ctx, std::string_view baseRoot);

 private:
  Result<stateindex::CollectionChange> recordChangeData(std::string_view collection, std::string_view kind,
                                                        std::string_view id, std::string_view expectedObjectID,
                                                        std::string_view data, std::vector<std::string> objects);

  mutable std::mutex childrenMu_;
  std::shared_ptr<const SuccessorTable> revisionChildren_;
  const std::string root_;
  const stateindex::PersistentIndex tree_;
  stateindex::RecordCollections collections_;
  const std::shared_ptr<DefinitionSummaryCache> summaries_;
};

// Two definitions, one changed on each side of a merge, that now claim the same renameable name.
struct DefinitionNameClash {
  std::string Domain;
  std::string LocalID;
  std::string OriginID;
};

// The name clashes of `domain` between the definitions the local and origin sides changed since the base, by name in
// ascending byte order. Only names a rename settles are compared; a local definition the origin side also changed is
// never reported.
Result<std::vector<DefinitionNameClash>> DefinitionNameClashes(const Context& ctx, FolderStateSnapshot& base,
                                                               FolderStateSnapshot& local, FolderStateSnapshot& origin,
                                                               std::string_view domain, const ObjectResolver& resolver);

// A snapshot with fresh tables over the index and root, without / with a summary cache.
std::shared_ptr<FolderStateSnapshot> NewFolderStateSnapshot(const stateindex::PersistentIndex& tree,
                                                            std::string root);
std::shared_ptr<FolderStateSnapshot> NewFolderStateSnapshotWithSummaries(
    const stateindex::PersistentIndex& tree, std::string root, std::shared_ptr<DefinitionSummaryCache> summaries);

// ---- Reading one record ----

namespace snapshot_detail {
// The kind and lenient identity checks that come before strict decoding.
Status checkRecordEnvelope(std::string_view collection, std::string_view key, std::string_view kind,
                           const stateindex::IndexedRecord& record);
}  // namespace snapshot_detail

// Decodes a record read from `collection` under `key`: "unexpected %s record kind" (the collection), "record
// identity differs from index" (the data's "id", read leniently, missing or not the key), then strict decoding
// (members the type does not declare are refused).
template <class T>
Result<T> decodeFolderStateRecord(std::string_view collection, std::string_view key, std::string_view kind,
                                  const stateindex::IndexedRecord& record) {
  QUILLOMAR_TRY(snapshot_detail::checkRecordEnvelope(collection, key, kind, record));
  T value{};
  QUILLOMAR_TRY(portable::DecodeStrict(record.Data, value));
  return value;
}

template <class T>
struct LoadedRecord {
  T Value{};
  std::string ObjectID;
  bool Found = false;
};

// Reads and decodes the record under `key`; an absent record is found false with no failure.
template <class T>
Result<LoadedRecord<T>> loadFolderStateRecord(FolderStateSnapshot& snapshot, std::string_view collection,
                                              std::string_view key, std::string_view kind) {
  auto entry = snapshot.Collections().Get(collection, key);
  if (!entry) return Fail(entry.error());
  LoadedRecord<T> out;
  if (!entry->Found) return out;
  auto value = decodeFolderStateRecord<T>(collection, key, kind, entry->Record);
  if (!value) return Fail(value.error());
  out.Value = std::move(*value);
  out.ObjectID = entry->ObjectID;
  out.Found = true;
  return out;
}

}  // namespace quillomar::store
