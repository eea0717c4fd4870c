// The immutable objects an Outcome group names, each read back and compared with what the group says about it, and
// the lineage of Items that revise an Item of an earlier version.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/store/captures.h"
#include "core/PortableContractLib/store/committed.h"
#include "core/PortableContractLib/store/deliveries.h"
#include "core/PortableContractLib/store/outcomes.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/stream.h"

namespace quillomar::store {

namespace references_cpp {

const std::string& entryOr(const std::map<std::string, std::string>& table, const std::string& key) {
  static const std::string none;
  auto it = table.find(key);
  return it == table.end() ? none : it->second;
}

// The content hash of a file object read through the plain reader (CopyFileObject proves every object itself).
Result<std::string> fileContentHash(const ObjectResolver& resolver, std::string_view objectID) {
  objects::DiscardWriter discard;
  return chunking::CopyFileObject(objectID, fileObjectResolver(resolver, false), &discard);
}

// A retained source snapshot against the Item's recorded inputs, then its base commit and stored files; every object
// it proves goes to `refs`.
Status checkRetainedSources(const ObjectResolver& resolver, const portable::ItemContent& item,
                            const portable::InputSnapshot& retained, std::set<std::string>& refs) {
  if (item.Inputs) {
    const portable::InputSnapshot& inputs = *item.Inputs;
    if (retained.BaseCommitID != inputs.BaseCommitID || retained.Files.size() != inputs.Files.size()) {
      return Fail(Error("Item retained sources differ from its recorded inputs"));
    }
    for (const portable::InputFile& file : retained.Files) {
      auto input = std::find_if(inputs.Files.begin(), inputs.Files.end(),
                                [&](const portable::InputFile& f) { return f.Path == file.Path; });
      if (input == inputs.Files.end() || input->ContentHash != file.ContentHash ||
          input->SizeBytes != file.SizeBytes) {
        return Fail(Error("Item retained source differs from its recorded input"));
      }
    }
  }
  QUILLOMAR_TRY(portable::ValidateInputSnapshot(retained, true));
  const std::string recordedBase = item.Inputs ? item.Inputs->BaseCommitID : std::string();
  if (retained.BaseCommitID != recordedBase) return Fail(Error("Item input ancestry differs from its source"));

  auto object = readImmutableObject(resolver, retained.BaseCommitID);
  if (!object) return Fail(object.error());
  if (object->ObjectType != objects::ObjectTypeCommit) return Fail(Error("Item source is not a Doveza commit"));
  auto commit = commit::DecodeSharedCommit(object->Payload);
  if (!commit || commit->Domain != "files") return Fail(Error("Item source is not a Doveza commit"));
  if (auto st = commit::ValidatePortableRefCommit("files", "HEAD", *commit); !st) {
    return Failf("invalid Item source Doveza commit: %w", st.error());
  }
  refs.insert(retained.BaseCommitID);

  for (const portable::InputFile& file : retained.Files) {
    if (file.Storage != "object") continue;
    QUILLOMAR_TRY(ValidateInputFileObject(file.Path, file.ContentHash, file.SizeBytes, file.Storage, file.ObjectID,
                                          [&resolver](std::string_view id) { return readImmutableObject(resolver, id); }));
    refs.insert(file.ObjectID);
  }
  return Ok();
}

// The JSON of a value as the record encoding writes it (null for an absent optional).
template <class T>
std::string encoded(const T& value) {
  auto text = portable::EncodeCanonical(value);
  return text ? *text : std::string();
}

}  // namespace references_cpp

Status FolderStateSnapshot::resolveItemApp(const ObjectResolver& resolver, std::string_view appRevision,
                                           std::string_view appID) {
  std::string key(appRevision);
  key += '\0';
  key += appID;
  if (itemApps.Load(key)) return Ok();
  CommittedDefinition app;
  QUILLOMAR_TRY(ResolveCommittedDefinition(resolver, appRevision, "apps", appID, app));
  itemApps.Store(std::move(key), true);
  return Ok();
}

Result<std::vector<std::string>> FolderStateSnapshot::groupReferences(const ObjectResolver& resolver,
                                                                      const OutcomeGroupSnapshot& group) {
  QUILLOMAR_TRY(portable::ValidateOutcomeGroup(group.Definition()));
  if (!group.AppliedFiles.empty()) {
    if (!group.ReviewerID.empty()) return Fail(Error("pending review cannot apply proposal files"));
    QUILLOMAR_TRY(portable::ValidateOutcomeAppliedFiles(group.AppliedFiles, group.Definition()));
  }
  if (!group.Playbooks.empty()) {
    if (!group.ReviewerID.empty()) return Fail(Error("pending review cannot save playbooks"));
    QUILLOMAR_TRY(portable::ValidateOutcomePlaybookSaves(group.Playbooks, group.Definition()));
  }
  auto deliveries = OriginalDeliverySources(resolver, group.Definition());
  if (!deliveries) return Fail(deliveries.error());

  const ObjectResolver verified = [&resolver](std::string_view id) { return readImmutableObject(resolver, id); };
  std::set<std::string> refs;

  if (group.ChatFileObjects.size() != group.Chats.size()) {
    return Fail(Error("associated chat objects differ from snapshots"));
  }
  for (const portable::OutcomeChat& chat : group.Chats) {
    const std::string& object = references_cpp::entryOr(group.ChatFileObjects, chat.ID);
    if (auto st = ValidateInputFileObject(chat.Title, chat.ContentHash, chat.SizeBytes, "", object, verified); !st) {
      return Failf("invalid associated chat: %w", st.error());
    }
    refs.insert(object);
  }

  std::set<std::string> provedTexts;
  QUILLOMAR_TRY(captureReferences(resolver, provedTexts, group));
  refs.insert(provedTexts.begin(), provedTexts.end());

  std::set<std::string> itemIDs;
  size_t itemsWithArtifactObjects = 0;
  size_t matchedOriginals = 0;
  for (const portable::ItemContent& item : group.Items) {
    itemIDs.insert(item.ID);
    if (item.Origin.Kind == "app") {
      if (auto st = resolveItemApp(resolver, item.Origin.AppRevisionID, item.Origin.AppID); !st) {
        return Failf("resolve Outcome App revision: %w", st.error());
      }
      refs.insert(item.Origin.AppRevisionID);
    }
    if (item.Original) {
      refs.insert(item.Original->DeliveryRef);
      if (!resolver) return Fail(Error("original App files require an object resolver"));
      const std::string& object = references_cpp::entryOr(group.OriginalFileObjects, item.ID);
      auto hash = references_cpp::fileContentHash(resolver, object);
      if (!hash) return Fail(hash.error());
      if (*hash != item.Original->File.ContentHash) return Failf("original App file differs for %s", item.ID);
      refs.insert(object);
      ++matchedOriginals;
    }
    if (item.Inputs && !item.Inputs->BaseCommitID.empty()) refs.insert(item.Inputs->BaseCommitID);
    if (auto retained = group.ItemSources.find(item.ID); retained != group.ItemSources.end()) {
      QUILLOMAR_TRY(references_cpp::checkRetainedSources(resolver, item, retained->second, refs));
    }

    static const std::map<std::string, std::string> noArtifacts;
    auto entry = group.ItemFileObjects.find(item.ID);
    const std::map<std::string, std::string>& artifacts =
        entry == group.ItemFileObjects.end() ? noArtifacts : entry->second;
    if (!artifacts.empty()) ++itemsWithArtifactObjects;
    if (artifacts.size() != item.Artifacts.size()) {
      return Fail(Error("Outcome Item artifact objects do not match selected content"));
    }
    for (const portable::ItemArtifact& artifact : item.Artifacts) {
      if (!resolver) return Fail(Error("Outcome artifacts require an object resolver"));
      const std::string& object = references_cpp::entryOr(artifacts, artifact.Path);
      auto hash = references_cpp::fileContentHash(resolver, object);
      if (!hash) return Fail(hash.error());
      if (*hash != artifact.ContentHash) {
        return Failf("Outcome Item artifact content differs at %s/%s", item.ID, artifact.Path);
      }
      refs.insert(object);
    }
  }

  for (const auto& source : group.ItemSources) {
    if (!itemIDs.contains(source.first)) return Fail(Error("Outcome contains source snapshots outside selected Items"));
  }
  if (group.ItemFileObjects.size() != itemsWithArtifactObjects) {
    return Fail(Error("Outcome contains artifact objects outside selected Items"));
  }
  if (group.OriginalFileObjects.size() != matchedOriginals) {
    return Fail(Error("Outcome contains original files outside delivered content"));
  }
  return std::vector<std::string>(refs.begin(), refs.end());
}

Result<std::vector<std::string>> FolderStateSnapshot::groupReferencesWithLineage(const ObjectResolver& resolver,
                                                                                 const OutcomeGroupSnapshot& group) {
  auto base = groupReferences(resolver, group);
  if (!base) return Fail(base.error());
  std::set<std::string> refs(base->begin(), base->end());
  std::map<std::string, OutcomeGroupLookup> sources;

  for (const portable::ItemContent& item : group.Items) {
    if (!item.RevisionSource) continue;
    const portable::ItemRevisionSource& rs = *item.RevisionSource;
    if (rs.OutcomeID == group.ID) return Fail(Error("Item revision cannot reference its containing Outcome"));
    auto known = sources.find(rs.OutcomeID);
    if (known == sources.end()) {
      auto read = FolderOutcomeGroup(rs.OutcomeID);
      if (!read) return Fail(read.error());
      known = sources.emplace(rs.OutcomeID, std::move(*read)).first;
    }
    const OutcomeGroupLookup& source = known->second;
    if (!source.Found) return Fail(Error("Item revision source Outcome is missing"));
    if (rs.RevisionID != source.Revision) {
      return Fail(Error("Item revision source must match a fixed Outcome in the same record"));
    }
    auto sourceItem = std::find_if(source.Group.Items.begin(), source.Group.Items.end(),
                                   [&](const portable::ItemContent& i) { return i.ID == rs.ItemID; });
    if (sourceItem == source.Group.Items.end()) {
      return Fail(Error("Item revision source does not contain the referenced Item"));
    }
    if (!portable::SameItemOrigin(sourceItem->Origin, item.Origin)) {
      return Fail(Error("Item revision must preserve its source provenance"));
    }
    if (references_cpp::encoded(sourceItem->Original) != references_cpp::encoded(item.Original)) {
      return Fail(Error("revision must preserve original App output"));
    }
    const std::string& kind = sourceItem->Origin.Kind;
    const bool editable = kind == "manual" || kind == "files" || (kind == "app" && sourceItem->Original);
    if (!editable) {
      auto sourceRetained = source.Group.ItemSources.find(sourceItem->ID);
      auto retained = group.ItemSources.find(item.ID);
      const bool sourceHas = sourceRetained != source.Group.ItemSources.end();
      const bool has = retained != group.ItemSources.end();
      if (sourceHas != has ||
          (has && references_cpp::encoded(sourceRetained->second) != references_cpp::encoded(retained->second))) {
        return Fail(Error("App revision Items must preserve their fixed input sources"));
      }
      portable::ItemContent comparable = item;
      comparable.ID = sourceItem->ID;
      comparable.RevisionSource = sourceItem->RevisionSource;
      comparable.DeliveryID = sourceItem->DeliveryID;
      if (references_cpp::encoded(comparable) != references_cpp::encoded(*sourceItem)) {
        return Fail(Error("App revision Items are read-only; generate a replacement through the App"));
      }
    }
    refs.insert(source.Revision);
  }
  return std::vector<std::string>(refs.begin(), refs.end());
}

}  // namespace quillomar::store
