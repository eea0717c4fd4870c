// Working Item content: the portable record of one piece of work inside a Delivery (a file saved into it, a file an
// App run produced, or something the person made), with its origin, files, proposed Doveza file changes, sources,
// scope, inputs, rules, citations, query summaries and captures, and the one validation every Item passes before it
// is stored or submitted. Pure functions, safe on any thread.
//
// Validation runs its rules in a fixed order and returns the first failure; the order is part of the contract,
// because callers and peers show and compare the message. The last two rules re-encode the whole Item and hold the
// encoding to the portable payload limits under the name "Item".
//
// A file change whose `movePeer` is set is half of a move: its peer is the change whose comparison key
// (NormalizeRelativePath) equals that of `movePeer`. A move pairs the deletion of one path with the creation of the
// same content at another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appparams.h"
#include "core/PortableContractLib/model/appsources.h"
#include "core/PortableContractLib/model/externalcaptures.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/inputsnapshots.h"
#include "core/PortableContractLib/model/itemcitations.h"
#include "core/PortableContractLib/model/querysummaries.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

struct ItemAppInstance {
  std::string ObjectID;
  int64_t AttachedRevision = 0;
  int64_t ConfigurationRevision = 0;
};
constexpr auto FieldsOf(RecordTag<ItemAppInstance>) {
  return FieldTable{Field("objectId", &ItemAppInstance::ObjectID),
                    Field("attachedRevision", &ItemAppInstance::AttachedRevision),
                    Field("configurationRevision", &ItemAppInstance::ConfigurationRevision)};
}

struct ItemStandaloneRun {
  std::string RanAt;
  std::string AssignedAt;
  std::optional<AppParameterSnapshot> Parameters;
};
constexpr auto FieldsOf(RecordTag<ItemStandaloneRun>) {
  return FieldTable{Field("ranAt", &ItemStandaloneRun::RanAt), Field("assignedAt", &ItemStandaloneRun::AssignedAt),
                    FieldOmitEmpty("parameters", &ItemStandaloneRun::Parameters)};
}

struct ItemOrigin {
  std::optional<ItemAppInstance> AppInstance;
  std::string ActionID;
  std::string ActionName;
  std::string Kind;  // "app", "files" or "manual"
  std::string AppID;
  std::string AppRevisionID;
  std::string RunID;
  std::string ChatObjectID;
  std::string ExternalAssistant;
  std::optional<ItemStandaloneRun> Standalone;
};
constexpr auto FieldsOf(RecordTag<ItemOrigin>) {
  return FieldTable{FieldOmitEmpty("appInstance", &ItemOrigin::AppInstance),
                    FieldOmitEmpty("actionId", &ItemOrigin::ActionID),
                    FieldOmitEmpty("actionName", &ItemOrigin::ActionName),
                    Field("kind", &ItemOrigin::Kind),
                    FieldOmitEmpty("appId", &ItemOrigin::AppID),
                    FieldOmitEmpty("appRevisionId", &ItemOrigin::AppRevisionID),
                    FieldOmitEmpty("runId", &ItemOrigin::RunID),
                    FieldOmitEmpty("chatObjectId", &ItemOrigin::ChatObjectID),
                    FieldOmitEmpty("externalAssistant", &ItemOrigin::ExternalAssistant),
                    FieldOmitEmpty("standalone", &ItemOrigin::Standalone)};
}

struct ItemArtifact {
  std::string Path;
  std::string ContentHash;
};
constexpr auto FieldsOf(RecordTag<ItemArtifact>) {
  return FieldTable{Field("path", &ItemArtifact::Path), Field("contentHash", &ItemArtifact::ContentHash)};
}

struct ItemOriginalOutput {
  std::string ResultID;
  std::string DeliveryRef;
  ItemArtifact File;
};
constexpr auto FieldsOf(RecordTag<ItemOriginalOutput>) {
  return FieldTable{Field("resultId", &ItemOriginalOutput::ResultID),
                    Field("deliveryRef", &ItemOriginalOutput::DeliveryRef), Field("file", &ItemOriginalOutput::File)};
}

struct ItemFileChange {
  std::string ArtifactPath;
  std::string MovePeer;
  std::string Path;
  std::string BeforeHash;   // empty for a new file
  std::string ContentHash;  // empty for a deletion

  // The artifact that holds the new content: ArtifactPath when set, else Path.
  const std::string& AttachmentPath() const { return ArtifactPath.empty() ? Path : ArtifactPath; }
};
constexpr auto FieldsOf(RecordTag<ItemFileChange>) {
  return FieldTable{FieldOmitEmpty("artifactPath", &ItemFileChange::ArtifactPath),
                    FieldOmitEmpty("movePeer", &ItemFileChange::MovePeer), Field("path", &ItemFileChange::Path),
                    Field("beforeHash", &ItemFileChange::BeforeHash),
                    Field("contentHash", &ItemFileChange::ContentHash)};
}

struct ItemSourceDelivery {
  std::string OutcomeID;
  std::string RevisionID;
  std::string ItemID;
  std::string File;
  std::string Title;
  int64_t Version = 0;
};
constexpr auto FieldsOf(RecordTag<ItemSourceDelivery>) {
  return FieldTable{Field("outcomeId", &ItemSourceDelivery::OutcomeID),
                    Field("revisionId", &ItemSourceDelivery::RevisionID), Field("itemId", &ItemSourceDelivery::ItemID),
                    Field("file", &ItemSourceDelivery::File), Field("title", &ItemSourceDelivery::Title),
                    Field("version", &ItemSourceDelivery::Version)};
}

struct ItemFolderSource {
  std::string Path;
  std::string CommitID;
  std::string ContentHash;
  std::optional<ItemSourceDelivery> Delivery;
  bool Written = false;
};
constexpr auto FieldsOf(RecordTag<ItemFolderSource>) {
  return FieldTable{Field("path", &ItemFolderSource::Path), Field("commitId", &ItemFolderSource::CommitID),
                    Field("contentHash", &ItemFolderSource::ContentHash),
                    FieldOmitEmpty("delivery", &ItemFolderSource::Delivery),
                    FieldOmitEmpty("written", &ItemFolderSource::Written)};
}

struct ItemRevisionSource {
  std::string OutcomeID;
  std::string RevisionID;
  std::string ItemID;
};
constexpr auto FieldsOf(RecordTag<ItemRevisionSource>) {
  return FieldTable{Field("outcomeId", &ItemRevisionSource::OutcomeID),
                    Field("revisionId", &ItemRevisionSource::RevisionID), Field("itemId", &ItemRevisionSource::ItemID)};
}

struct ItemRuleRef {
  std::string ObjectID;
  std::string Path;
  std::string Section;
  std::string Rule;
  std::string RuleID;
  std::string Version;
  std::string Use;
};
constexpr auto FieldsOf(RecordTag<ItemRuleRef>) {
  return FieldTable{Field("objectId", &ItemRuleRef::ObjectID), Field("path", &ItemRuleRef::Path),
                    Field("section", &ItemRuleRef::Section),   Field("rule", &ItemRuleRef::Rule),
                    Field("ruleId", &ItemRuleRef::RuleID),     Field("version", &ItemRuleRef::Version),
                    FieldOmitEmpty("use", &ItemRuleRef::Use)};
}

using ItemJSONObject = std::map<std::string, json::Value>;

struct ItemContent {
  std::string ID;
  std::string DeliveryID;
  std::string Title;
  std::string Type;
  std::string Body;
  ItemJSONObject Data;
  ItemOrigin Origin;
  std::optional<ItemOriginalOutput> Original;
  std::vector<ItemArtifact> Artifacts;
  std::vector<ItemFileChange> FileChanges;
  std::vector<AppSourceRef> Evidence;
  int64_t OmittedSources = 0;
  std::optional<AppParameterSnapshot> Parameters;
  ItemJSONObject Overview;  // an empty overview is no overview
  // Absent and empty digest differently (null against []), so the list keeps which one it was.
  std::optional<std::vector<ScopeRef>> EffectiveScope;
  std::string ScopeDigest;
  std::optional<InputSnapshot> Inputs;
  std::optional<ItemRevisionSource> RevisionSource;
  std::optional<ItemFolderSource> FolderSource;
  std::vector<ItemRuleRef> Rules;
  std::vector<ItemCitation> Citations;
  std::vector<ItemReference> References;
  std::vector<QuerySummary> Queries;
  int64_t OmittedQueries = 0;
  std::vector<ExternalCapture> Captures;
  int64_t OmittedCaptures = 0;
  std::string SavedByChat;
  std::optional<ItemTouch> Made;
  std::optional<ItemTouch> Edited;

  // An unchanged copy of a Doveza file: a Doveza source not yet written over, one artifact, the same content.
  bool Referenced() const;
  // "manual" and "files" Items, and "app" Items once they carry their original output.
  bool Editable() const;
  // The commit the inputs were read at, or empty.
  std::string BaseCommitID() const;
};
constexpr auto FieldsOf(RecordTag<ItemContent>) {
  return FieldTable{Field("id", &ItemContent::ID),
                    Field("deliveryId", &ItemContent::DeliveryID),
                    Field("title", &ItemContent::Title),
                    Field("type", &ItemContent::Type),
                    FieldOmitEmpty("body", &ItemContent::Body),
                    FieldOmitEmpty("data", &ItemContent::Data),
                    Field("origin", &ItemContent::Origin),
                    FieldOmitEmpty("original", &ItemContent::Original),
                    Field("artifacts", &ItemContent::Artifacts),
                    FieldOmitEmpty("fileChanges", &ItemContent::FileChanges),
                    FieldOmitEmpty("evidence", &ItemContent::Evidence),
                    FieldOmitEmpty("omittedSources", &ItemContent::OmittedSources),
                    FieldOmitEmpty("parameters", &ItemContent::Parameters),
                    FieldOmitEmpty("overview", &ItemContent::Overview),
                    Field("effectiveScope", &ItemContent::EffectiveScope),
                    FieldOmitEmpty("scopeDigest", &ItemContent::ScopeDigest),
                    FieldOmitEmpty("inputs", &ItemContent::Inputs),
                    FieldOmitEmpty("revisionSource", &ItemContent::RevisionSource),
                    FieldOmitEmpty("folderSource", &ItemContent::FolderSource),
                    FieldOmitEmpty("rules", &ItemContent::Rules),
                    FieldOmitEmpty("citations", &ItemContent::Citations),
                    FieldOmitEmpty("references", &ItemContent::References),
                    FieldOmitEmpty("queries", &ItemContent::Queries),
                    FieldOmitEmpty("omittedQueries", &ItemContent::OmittedQueries),
                    FieldOmitEmpty("captures", &ItemContent::Captures),
                    FieldOmitEmpty("omittedCaptures", &ItemContent::OmittedCaptures),
                    FieldOmitEmpty("savedByChat", &ItemContent::SavedByChat),
                    FieldOmitEmpty("made", &ItemContent::Made),
                    FieldOmitEmpty("edited", &ItemContent::Edited)};
}

inline constexpr size_t kMaxItemArtifacts = 500;
inline constexpr size_t kMaxItemFileChanges = 500;
inline constexpr size_t kMaxItemEffectiveScope = 500;
inline constexpr size_t kMaxItemRules = 64;

// An Item of a Delivery: "Item requires valid Delivery ownership", then the document rules.
Status ValidateItemContent(const ItemContent& item);
// Content of an App run outside any Delivery: "invalid isolated App content", "invalid isolated App context", then
// the document rules.
Status ValidateIsolatedAppContent(const ItemContent& item);
// Absent, or an identity object with 0 < attachedRevision <= configurationRevision: "invalid producing App instance".
Status ValidateItemAppInstance(const std::optional<ItemAppInstance>& instance);
bool SameItemOrigin(const ItemOrigin& a, const ItemOrigin& b);
// "duplicate normalized file change", "move requires two distinct reciprocal paths", "move must pair deletion with
// creation of identical content".
Status validateItemMoves(const ItemContent& item);
// Scope, evidence, scope digest, runtime parameters and template overview.
Status ValidateItemProvenance(const ItemContent& item);

QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemAppInstance)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemStandaloneRun)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemOrigin)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemArtifact)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemOriginalOutput)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemFileChange)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemSourceDelivery)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemFolderSource)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemRevisionSource)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemRuleRef)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ItemContent)

}  // namespace quillomar::portable
