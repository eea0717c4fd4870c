#include "core/PortableContractLib/model/itemcontent.h"

#include <map>
#include <set>
#include <string_view>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::portable {
namespace itemcontent_impl {

Status Refuse(const char* message) { return Fail(Error(message)); }

bool OptionalIdentity(std::string_view s) { return s.empty() || ValidEntityID(s); }

json::Value AsObject(const ItemJSONObject& object) {
  json::Value v = json::Value::Object();
  for (const auto& member : object) v.Add(member.first, member.second);
  return v;
}

Status ValidateAppOrigin(const ItemContent& item) {
  const ItemOrigin& o = item.Origin;
  if (!o.ChatObjectID.empty() || !o.ExternalAssistant.empty()) {
    return Refuse("App output cannot claim Chat or external assistant provenance");
  }
  if (o.Standalone) {
    if (!ValidTime(o.Standalone->RanAt, true) || !o.AppInstance) {
      return Refuse("assigned standalone App output needs its run time and Delivery App");
    }
    if (!ValidTime(o.Standalone->AssignedAt, true)) {
      return Refuse("assigned standalone App output needs its assignment time");
    }
  }
  QUILLOMAR_TRY(ValidateItemAppInstance(o.AppInstance));
  if (o.AppInstance && item.DeliveryID.empty()) return Refuse("producing instance requires a Delivery");
  if (!OptionalIdentity(o.ActionID) || !ValidText(o.ActionName, 512, false) ||
      (!o.ActionName.empty() && o.ActionID.empty())) {
    return Refuse("invalid App Action provenance");
  }
  if (!ValidEntityID(o.AppID) || !ValidDigest(o.AppRevisionID) || !ValidEntityID(o.RunID)) {
    return Refuse("App Item requires App revision and run provenance");
  }
  return Ok();
}

Status ValidateFileOrigin(const ItemContent& item) {
  const ItemOrigin& o = item.Origin;
  if (o.AppInstance || o.Standalone || !o.AppID.empty() || !o.AppRevisionID.empty() || !o.RunID.empty() ||
      !o.ActionID.empty() || !o.ActionName.empty()) {
    return Refuse("manual Item cannot claim App provenance");
  }
  if (!o.ChatObjectID.empty() && (o.Kind != "files" || !ValidEntityID(o.ChatObjectID) || item.DeliveryID.empty())) {
    return Refuse("producing Chat requires a file in a Delivery");
  }
  if (!o.ExternalAssistant.empty() && (o.Kind != "files" || !o.ChatObjectID.empty() ||
                                       !ValidExternalAssistantName(o.ExternalAssistant) || item.DeliveryID.empty())) {
    return Refuse("an external assistant file requires a Delivery");
  }
  return Ok();
}

Status ValidateFolderSource(const ItemContent& item) {
  if (!item.FolderSource) return Ok();
  const ItemFolderSource& s = *item.FolderSource;
  const ItemOrigin& o = item.Origin;
  if (o.Kind != "files" || !o.ChatObjectID.empty() || !o.ExternalAssistant.empty() || item.Artifacts.size() != 1 ||
      item.Original) {
    return Refuse("a Doveza file source belongs to one added file");
  }
  bool from = true;
  if (!s.Path.empty() || !s.CommitID.empty()) {
    from = ValidDeliveryFilePath(s.Path) && ValidDigest(s.CommitID);
  } else {
    from = s.Delivery.has_value();
  }
  if (!from || !ValidDigest(s.ContentHash)) return Refuse("invalid Doveza file source");
  if (s.Delivery) {
    const ItemSourceDelivery& d = *s.Delivery;
    if (!ValidEntityID(d.OutcomeID) || !ValidDigest(d.RevisionID) || !ValidEntityID(d.ItemID) ||
        !ValidDeliveryFilePath(d.File) || !ValidText(d.Title, 4096, false) || d.Version <= 0) {
      return Refuse("invalid source Delivery of a Doveza file");
    }
  }
  return Ok();
}

Status ValidateItemRules(const std::vector<ItemRuleRef>& rules) {
  if (rules.size() > kMaxItemRules) return Refuse("Item rules exceed limit");
  for (const ItemRuleRef& r : rules) {
    if (!ValidEntityID(r.ObjectID) || !ValidText(r.Path, 1048576, true) || !ValidText(r.Section, 1048576, false) ||
        !ValidText(r.Rule, 1048576, true) || !ValidText(r.RuleID, 4096, true) || !ValidText(r.Version, 4096, true) ||
        !ValidText(r.Use, 400, false)) {
      return Refuse("invalid Item rule");
    }
  }
  return Ok();
}

bool ValidTouch(const std::optional<ItemTouch>& t) {
  return !t || (ValidText(t->By, 4096, true) && ValidText(t->Name, 4096, false) && ValidTime(t->At, true));
}

Status ValidateFiles(const ItemContent& item) {
  std::map<std::string_view, std::string_view> artifacts;
  for (const ItemArtifact& a : item.Artifacts) {
    if (!validRelativePath(a.Path) || !ValidDigest(a.ContentHash) || !artifacts.emplace(a.Path, a.ContentHash).second) {
      return Refuse("invalid or duplicate Item artifact");
    }
  }
  if (item.FileChanges.size() > kMaxItemFileChanges) return Refuse("Item file changes exceed limit");
  std::set<std::string_view> paths;
  for (const ItemFileChange& c : item.FileChanges) {
    bool ok = validRelativePath(c.Path) && paths.insert(c.Path).second &&
              (c.ArtifactPath.empty() || (validRelativePath(c.ArtifactPath) && !c.ContentHash.empty())) &&
              c.BeforeHash != c.ContentHash && (c.BeforeHash.empty() || ValidDigest(c.BeforeHash));
    if (ok && !c.ContentHash.empty()) {
      auto it = artifacts.find(c.AttachmentPath());
      ok = ValidDigest(c.ContentHash) && it != artifacts.end() && it->second == c.ContentHash;
    }
    if (!ok) return Refuse("invalid Item file change");
  }
  return Ok();
}

Status ValidateItemDocument(const ItemContent& item) {
  if (!ValidText(item.Title, 4096, true) || !ValidText(item.Body, 1048576, false) || !ValidEntityID(item.Type)) {
    return Refuse("invalid Item content");
  }
  const std::string& kind = item.Origin.Kind;
  if (kind == "app") {
    QUILLOMAR_TRY(ValidateAppOrigin(item));
  } else if (kind == "files" || kind == "manual") {
    QUILLOMAR_TRY(ValidateFileOrigin(item));
  } else {
    return Refuse("invalid Item source kind");
  }
  if (item.Inputs) QUILLOMAR_TRY(ValidateInputSnapshot(*item.Inputs, false));
  if (item.Original) {
    const ItemOriginalOutput& o = *item.Original;
    if (kind != "app" || item.Artifacts.size() != 1 || !ValidEntityID(o.ResultID) || !ValidDigest(o.DeliveryRef) ||
        !ValidDeliveryFilePath(o.File.Path) || !ValidDigest(o.File.ContentHash) ||
        !ValidDeliveryFilePath(item.Artifacts[0].Path)) {
      return Refuse("invalid original App file output");
    }
  }
  QUILLOMAR_TRY(ValidateFolderSource(item));
  if (item.RevisionSource) {
    const ItemRevisionSource& r = *item.RevisionSource;
    if (!ValidEntityID(r.OutcomeID) || !ValidDigest(r.RevisionID) || !ValidEntityID(r.ItemID)) {
      return Refuse("invalid Item revision source");
    }
  }
  if (!item.ScopeDigest.empty() && !ValidDigest(item.ScopeDigest)) return Refuse("invalid Item scope digest");
  QUILLOMAR_TRY(ValidateJSONValue(AsObject(item.Data), 0));
  QUILLOMAR_TRY(ValidateJSONValue(AsObject(item.Overview), 0));
  if (item.Artifacts.size() > kMaxItemArtifacts || item.Evidence.size() > kMaxAppSources || item.OmittedSources < 0) {
    return Refuse("Item references exceed limit");
  }
  QUILLOMAR_TRY(ValidateItemRules(item.Rules));
  QUILLOMAR_TRY(validateItemCitations(item.Citations, item.References));
  QUILLOMAR_TRY(ValidateQuerySummaries(item.Queries, item.OmittedQueries));
  if (!ValidateExternalCaptures(item.Captures) || item.OmittedCaptures < 0) return Refuse("invalid Item captures");
  if (!item.SavedByChat.empty() && (!ValidEntityID(item.SavedByChat) || item.DeliveryID.empty())) {
    return Refuse("invalid Item saving Chat");
  }
  if ((!item.Citations.empty() || !item.References.empty()) && item.SavedByChat.empty()) {
    return Refuse("only a file a Chat saved has citations");
  }
  if (!ValidTouch(item.Made) || !ValidTouch(item.Edited)) return Refuse("invalid Item maker or editor");
  QUILLOMAR_TRY(ValidateFiles(item));
  QUILLOMAR_TRY(validateItemMoves(item));
  QUILLOMAR_TRY(ValidateItemProvenance(item));
  auto encoded = EncodeCanonical(item);
  if (!encoded) return Fail(encoded.error());
  return validatePayloadLimits("Item", *encoded);
}

}  // namespace itemcontent_impl

bool ItemContent::Referenced() const {
  return FolderSource && !FolderSource->Written && Artifacts.size() == 1 &&
         Artifacts[0].ContentHash == FolderSource->ContentHash;
}

bool ItemContent::Editable() const {
  if (Origin.Kind == "manual" || Origin.Kind == "files") return true;
  return Origin.Kind == "app" && Original.has_value();
}

std::string ItemContent::BaseCommitID() const { return Inputs ? Inputs->BaseCommitID : std::string(); }

Status ValidateItemContent(const ItemContent& item) {
  if (!ValidEntityID(item.ID) || !ValidEntityID(item.DeliveryID)) {
    return Fail(Error("Item requires valid Delivery ownership"));
  }
  return itemcontent_impl::ValidateItemDocument(item);
}

Status ValidateIsolatedAppContent(const ItemContent& item) {
  if (!ValidEntityID(item.ID) || item.Origin.Kind != "app" || item.RevisionSource) {
    return Fail(Error("invalid isolated App content"));
  }
  if (!item.DeliveryID.empty()) return Fail(Error("invalid isolated App context"));
  return itemcontent_impl::ValidateItemDocument(item);
}

Status ValidateItemAppInstance(const std::optional<ItemAppInstance>& instance) {
  if (!instance) return Ok();
  if (!ValidEntityID(instance->ObjectID) || instance->AttachedRevision <= 0 ||
      instance->ConfigurationRevision < instance->AttachedRevision) {
    return Fail(Error("invalid producing App instance"));
  }
  return Ok();
}

bool SameItemOrigin(const ItemOrigin& a, const ItemOrigin& b) {
  if (a.ActionID != b.ActionID || a.ActionName != b.ActionName || a.Kind != b.Kind || a.AppID != b.AppID ||
      a.AppRevisionID != b.AppRevisionID || a.RunID != b.RunID || a.ChatObjectID != b.ChatObjectID ||
      a.ExternalAssistant != b.ExternalAssistant) {
    return false;
  }
  if (a.AppInstance.has_value() != b.AppInstance.has_value()) return false;
  if (a.AppInstance && !(*a.AppInstance == *b.AppInstance)) return false;
  if (a.Standalone.has_value() != b.Standalone.has_value()) return false;
  return !a.Standalone || *a.Standalone == *b.Standalone;
}

Status validateItemMoves(const ItemContent& item) {
  std::map<std::string, const ItemFileChange*> byKey;
  for (const ItemFileChange& c : item.FileChanges) {
    if (!byKey.emplace(pathrules::NormalizeRelativePath(c.Path), &c).second) {
      return Fail(Error("duplicate normalized file change"));
    }
  }
  for (const ItemFileChange& c : item.FileChanges) {
    if (c.MovePeer.empty()) continue;
    const ItemFileChange* peer = nullptr;
    if (validRelativePath(c.MovePeer)) {
      auto it = byKey.find(pathrules::NormalizeRelativePath(c.MovePeer));
      if (it != byKey.end()) peer = it->second;
    }
    if (peer == nullptr || peer->Path != c.MovePeer || peer->MovePeer != c.Path ||
        pathrules::NormalizeRelativePath(c.Path) == pathrules::NormalizeRelativePath(peer->Path)) {
      return Fail(Error("move requires two distinct reciprocal paths"));
    }
    const ItemFileChange* deletion = &c;
    const ItemFileChange* creation = peer;
    if (!c.ContentHash.empty()) std::swap(deletion, creation);
    if (!deletion->ContentHash.empty() || deletion->BeforeHash.empty() || !creation->BeforeHash.empty() ||
        creation->ContentHash != deletion->BeforeHash) {
      return Fail(Error("move must pair deletion with creation of identical content"));
    }
  }
  return Ok();
}

Status ValidateItemProvenance(const ItemContent& item) {
  const std::vector<ScopeRef> none;
  const std::vector<ScopeRef>& scope = item.EffectiveScope ? *item.EffectiveScope : none;
  if (scope.size() > kMaxItemEffectiveScope) return Fail(Error("Item scope exceeds limit"));
  for (const AppSourceRef& ref : item.Evidence) {
    if (!ValidAppSourceRef(ref)) return Fail(Error("Item evidence is invalid"));
  }
  for (const ScopeRef& s : scope) {
    if (!ValidEntityID(s.ID) || !ValidText(s.Label, 4096, true) || !ValidText(s.Reason, 1048576, false) ||
        !ValidContextRef(s.ID, s.Kind, s.Ref, s.Label, s.Reason)) {
      return Fail(Error("Item effective scope is invalid"));
    }
  }
  if (!scope.empty() || !item.ScopeDigest.empty()) {
    auto digest = DigestJSONValue(item.EffectiveScope);
    if (!digest || *digest != item.ScopeDigest) return Fail(Error("Item scope digest does not match"));
  }
  if (item.Parameters) {
    if (item.Origin.Kind != "app") return Fail(Error("only App Items have runtime parameters"));
    QUILLOMAR_TRY(ValidateAppParameterSnapshot(item.Parameters->ContractVersion, item.Parameters->Values));
  }
  if (!item.Overview.empty()) {
    if (item.Origin.Kind != "app") return Fail(Error("only App Items have template overviews"));
    std::string kind;
    if (auto it = item.Overview.find("kind"); it != item.Overview.end() && it->second.IsString()) {
      kind = it->second.Text();
    }
    QUILLOMAR_TRY(ValidateAppOverview(kind, item.Overview));
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemAppInstance)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemStandaloneRun)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemOrigin)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemArtifact)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemOriginalOutput)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemFileChange)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemSourceDelivery)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemFolderSource)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemRevisionSource)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemRuleRef)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ItemContent)

}  // namespace quillomar::portable
