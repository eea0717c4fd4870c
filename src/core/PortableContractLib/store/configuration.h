// The plain configuration records of a Doveza state: App tag sets (app_tags), App data locations
// (app_data_locations) and Delivery Presets (delivery_presets). Each record is stored under the identity it names
// (the App or the Preset), as a record object of its collection's kind with no object references; the record
// object's identity is the version an editor sends back to prove it edits what it saw.
//
// The operations themselves are methods of FolderStateSnapshot (snapshot.h); these are the values they trade in.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/PortableContractLib/model/appdata.h"
#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/presetmerge.h"

namespace quillomar::store {

// The most folders one App data location may list; a merge that would list more asks the person to choose.
inline constexpr size_t kMaxAppDataFolders = 64;

// One configuration record read from a state: absent is Found false with an empty ObjectID.
template <class T>
struct ConfigurationLookup {
  T Value{};
  std::string ObjectID;
  bool Found = false;
};

struct AppTagSetsPage {
  std::vector<portable::AppTagSet> Values;
  std::string Next;
};

// One tag edit: the complete new list (empty removes the App's tag set) and the tag set's record object the editor
// saw ("" when the App had none).
struct AppTagSetChange {
  std::string ID;
  std::vector<std::string> Tags;
  std::string ExpectedObjectID;
};

// An App's tags in an earlier and a later state; an empty list where the App had none.
struct AppTagsChange {
  std::string ID;
  std::vector<std::string> Before;
  std::vector<std::string> After;
};

struct ChangedTagSourcesResult {
  std::vector<std::string> PresetIDs;
  std::vector<std::string> AppIDs;
};

struct AppDataLocationsPage {
  std::vector<portable::AppDataLocation> Values;
  std::string Next;
};

// RevisionIDs[i] is the record object of Values[i]: what an editor sends back as ExpectedObjectID.
struct DeliveryPresetsPage {
  std::vector<portable::DeliveryPresetDefinition> Values;
  std::vector<std::string> RevisionIDs;
  std::string Next;
};

// One Preset edit: the complete new Preset, or none to delete it.
struct DeliveryPresetChange {
  std::string ID;
  std::optional<portable::DeliveryPresetDefinition> Value;
  std::string ExpectedObjectID;
};

// One configuration record of any of the three collections.
using FolderConfigurationValue =
    std::variant<portable::DeliveryPresetDefinition, portable::AppDataLocation, portable::AppTagSet>;

}  // namespace quillomar::store
