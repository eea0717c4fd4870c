// Three-way merge of a Delivery Preset (base, local, origin), field by field: every changed field is reported under
// its JSON Pointer identity with a status, true conflicts stay open until the person chooses, choices are applied,
// and a merged Preset proposed from elsewhere is checked to keep every automatic change and invent nothing. The same
// leaf rule and choice format serve the merge of App tag sets.
//
// Field identity: "/" and the path's segments joined by "/", each segment with "~" written "~0" and then "/" written
// "~1"; the root is "/". An object of the `objects` list is named by its id: /objects/<id>/title.
//
// Statuses: "unchanged" (not reported), "both", "origin", "local", "conflict" (no choice; the merge is incomplete),
// "resolved". Choices: "use_local", "use_origin", or "custom:" followed by one JSON value (at most 4 MiB, read
// strictly, within the portable value bounds); JSON null means absent only for the root and for an object of the
// `objects` list.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/delivery.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

// One side's value of a field: absent, or present with its canonical JSON (members sorted, numbers as read).
struct PresetFieldValue {
  bool Present = false;
  std::string JSON;
};
constexpr auto FieldsOf(RecordTag<PresetFieldValue>) {
  return FieldTable{Field("present", &PresetFieldValue::Present), FieldOmitEmpty("json", &PresetFieldValue::JSON)};
}

struct PresetMergeField {
  std::string ID;
  std::vector<std::string> Path;
  PresetFieldValue Base;
  PresetFieldValue Local;
  PresetFieldValue Origin;
  std::string Status;
  PresetFieldValue Result;
};
constexpr auto FieldsOf(RecordTag<PresetMergeField>) {
  return FieldTable{Field("id", &PresetMergeField::ID),         Field("path", &PresetMergeField::Path),
                    Field("base", &PresetMergeField::Base),     Field("local", &PresetMergeField::Local),
                    Field("origin", &PresetMergeField::Origin), Field("status", &PresetMergeField::Status),
                    Field("result", &PresetMergeField::Result)};
}

struct DeliveryPresetMerge {
  std::optional<DeliveryPresetDefinition> Value;  // never written
  std::string ValueJSON;  // canonical record JSON; "null" when the merge removes the Preset; empty when incomplete
  std::vector<PresetMergeField> Fields;
  bool Complete = false;
};
constexpr auto FieldsOf(RecordTag<DeliveryPresetMerge>) {
  return FieldTable{Field("valueJSON", &DeliveryPresetMerge::ValueJSON), Field("fields", &DeliveryPresetMerge::Fields),
                    Field("complete", &DeliveryPresetMerge::Complete)};
}

// What conflict resolution shows a person.
struct PresetFieldConflict {
  std::string PresetID;
  std::string PresetName;
  std::string Label;
  std::string BaseSummary;
  std::string LocalSummary;
  std::string OriginSummary;
  std::string ResultSummary;
  PresetMergeField FieldValue;
};
constexpr auto FieldsOf(RecordTag<PresetFieldConflict>) {
  return FieldTable{Field("presetId", &PresetFieldConflict::PresetID),
                    Field("presetName", &PresetFieldConflict::PresetName),
                    Field("label", &PresetFieldConflict::Label),
                    FieldOmitEmpty("baseSummary", &PresetFieldConflict::BaseSummary),
                    FieldOmitEmpty("localSummary", &PresetFieldConflict::LocalSummary),
                    FieldOmitEmpty("originSummary", &PresetFieldConflict::OriginSummary),
                    FieldOmitEmpty("resultSummary", &PresetFieldConflict::ResultSummary),
                    Field("field", &PresetFieldConflict::FieldValue)};
}

struct PresetMergePreview {
  std::string PresetID;
  std::string PresetName;
  std::vector<PresetFieldConflict> Fields;
  std::string ValueJSON;
  bool Complete = false;
};
constexpr auto FieldsOf(RecordTag<PresetMergePreview>) {
  return FieldTable{Field("presetId", &PresetMergePreview::PresetID),
                    Field("presetName", &PresetMergePreview::PresetName),
                    Field("fields", &PresetMergePreview::Fields), Field("valueJSON", &PresetMergePreview::ValueJSON),
                    Field("complete", &PresetMergePreview::Complete)};
}

inline constexpr size_t kMaxPresetChoiceBytes = 4194304;

using PresetNode = std::optional<json::Value>;  // absent, or a plain JSON value

std::string presetFieldID(const std::vector<std::string>& path);
PresetFieldValue presetFieldValue(const PresetNode& value);
bool samePresetNode(const PresetNode& a, const PresetNode& b);

// The state of one merge: the fields reported so far, the choices and which of them were used, and whether every
// conflict was decided.
class presetMerger {
 public:
  explicit presetMerger(std::map<std::string, std::string> choices = {}) : choices_(std::move(choices)) {}

  // One field merged whole.
  Result<PresetNode> leaf(const std::vector<std::string>& path, const PresetNode& base, const PresetNode& local,
                          const PresetNode& origin);
  // A value merged member by member where the rules allow, else as one field.
  Result<PresetNode> node(const std::vector<std::string>& path, const PresetNode& base, const PresetNode& local,
                          const PresetNode& origin);
  // The `objects` list, merged by object id.
  Result<PresetNode> objects(const std::vector<std::string>& path, const PresetNode& base, const PresetNode& local,
                             const PresetNode& origin);

  const std::vector<PresetMergeField>& Fields() const { return fields_; }
  std::vector<PresetMergeField> TakeFields() { return std::move(fields_); }
  bool Complete() const { return complete_; }
  // The first choice (in identity order) no conflict used, if any.
  std::optional<std::string> UnusedChoice() const;

 private:
  Result<PresetNode> applyChoice(const std::vector<std::string>& path, const std::string& choice,
                                 const PresetNode& local, const PresetNode& origin);

  std::vector<PresetMergeField> fields_;
  std::map<std::string, std::string> choices_;
  std::set<std::string> used_;
  bool complete_ = true;
};

Result<DeliveryPresetMerge> MergeDeliveryPresets(const std::optional<DeliveryPresetDefinition>& base,
                                                 const std::optional<DeliveryPresetDefinition>& local,
                                                 const std::optional<DeliveryPresetDefinition>& origin,
                                                 const std::map<std::string, std::string>& choices);
// The proposal is exactly what the merge gives when every open conflict is decided the way the proposal decides it.
Status ValidateMergedDeliveryPreset(const std::optional<DeliveryPresetDefinition>& base,
                                    const std::optional<DeliveryPresetDefinition>& local,
                                    const std::optional<DeliveryPresetDefinition>& origin,
                                    const std::optional<DeliveryPresetDefinition>& proposed);

QUILLOMAR_PORTABLE_RECORD_EXTERN(PresetFieldValue)
QUILLOMAR_PORTABLE_RECORD_EXTERN(PresetMergeField)
QUILLOMAR_PORTABLE_RECORD_EXTERN(DeliveryPresetMerge)
QUILLOMAR_PORTABLE_RECORD_EXTERN(PresetFieldConflict)
QUILLOMAR_PORTABLE_RECORD_EXTERN(PresetMergePreview)

}  // namespace quillomar::portable
