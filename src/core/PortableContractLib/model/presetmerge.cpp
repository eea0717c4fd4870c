#include "core/PortableContractLib/model/presetmerge.h"

#include <algorithm>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/json/pointer.h"

namespace quillomar::portable {
namespace presetmerge_impl {

using Path = std::vector<std::string>;

bool IsObjectOfList(const Path& path) { return path.size() == 2 && path[0] == "objects"; }
bool IsObject(const PresetNode& v) { return v && v->IsObject(); }

Path Extend(const Path& path, std::string segment) {
  Path out = path;
  out.push_back(std::move(segment));
  return out;
}

PresetNode Member(const PresetNode& v, std::string_view key) {
  if (!IsObject(v)) return std::nullopt;
  const json::Value* m = v->Find(key);
  return m ? PresetNode(*m) : std::nullopt;
}

bool SameMember(const PresetNode& a, const PresetNode& b, std::string_view key) {
  return samePresetNode(Member(a, key), Member(b, key));
}

// The objects of a list value by id, in list order; anything but a list is empty.
struct IndexedList {
  std::vector<std::string> order;
  std::map<std::string, json::Value> byID;
};
IndexedList Index(const PresetNode& list) {
  IndexedList out;
  if (!list || !list->IsArray()) return out;
  for (const json::Value& item : list->Items()) {
    const json::Value* id = item.Find("id");
    const std::string key = id && id->IsString() ? id->Text() : std::string();
    if (out.byID.emplace(key, item).second) out.order.push_back(key);
  }
  return out;
}

PresetNode Lookup(const IndexedList& list, const std::string& id) {
  auto it = list.byID.find(id);
  return it == list.byID.end() ? std::nullopt : PresetNode(it->second);
}

// A present Preset as a plain JSON value: its record encoding read back strictly, numbers kept exact.
Result<PresetNode> Plain(const std::optional<DeliveryPresetDefinition>& preset) {
  if (!preset) return PresetNode();
  auto encoded = EncodeCanonical(*preset);
  if (!encoded) return Fail(encoded.error());
  json::Value v;
  QUILLOMAR_TRY(DecodeStrict(*encoded, v));
  return PresetNode(std::move(v));
}

// The value a plain Preset holds at a field's path; an object of the `objects` list is found by its id.
PresetNode ValueAt(const PresetNode& root, const Path& path) {
  PresetNode at = root;
  for (size_t i = 0; i < path.size() && at; ++i) {
    if (i == 1 && path[0] == "objects") {
      at = Lookup(Index(at), path[i]);
    } else {
      at = Member(at, path[i]);
    }
  }
  return at;
}

}  // namespace presetmerge_impl

std::string presetFieldID(const std::vector<std::string>& path) {
  std::string out = "/";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '/';
    json::AppendPointerToken(out, path[i]);
  }
  return out;
}

PresetFieldValue presetFieldValue(const PresetNode& value) {
  if (!value) return {};
  auto text = json::Canonical(*value);
  return PresetFieldValue{true, text ? *text : std::string()};
}

bool samePresetNode(const PresetNode& a, const PresetNode& b) {
  if (!a || !b) return !a && !b;
  auto ta = json::Canonical(*a);
  auto tb = json::Canonical(*b);
  return ta && tb && *ta == *tb;
}

std::optional<std::string> presetMerger::UnusedChoice() const {
  for (const auto& entry : choices_) {
    if (!used_.contains(entry.first)) return entry.first;
  }
  return std::nullopt;
}

Result<PresetNode> presetMerger::applyChoice(const std::vector<std::string>& path, const std::string& choice,
                                             const PresetNode& local, const PresetNode& origin) {
  if (choice == "use_local") return local;
  if (choice == "use_origin") return origin;
  constexpr std::string_view kCustom = "custom:";
  if (!choice.starts_with(kCustom)) return Fail(Error("invalid Preset field choice"));
  const std::string_view text = std::string_view(choice).substr(kCustom.size());
  if (text.size() > kMaxPresetChoiceBytes) return Fail(Error("Preset final value exceeds configuration budget"));
  json::Value value;
  QUILLOMAR_TRY(DecodeStrict(text, value));
  QUILLOMAR_TRY(ValidateJSONValue(value, 0));
  if (value.IsNull() && (path.empty() || presetmerge_impl::IsObjectOfList(path))) return PresetNode();
  return PresetNode(std::move(value));
}

Result<PresetNode> presetMerger::leaf(const std::vector<std::string>& path, const PresetNode& base,
                                      const PresetNode& local, const PresetNode& origin) {
  std::string status;
  PresetNode result;
  if (samePresetNode(local, origin)) {
    status = samePresetNode(local, base) ? "unchanged" : "both";
    result = local;
  } else if (samePresetNode(local, base)) {
    status = "origin";
    result = origin;
  } else if (samePresetNode(origin, base)) {
    status = "local";
    result = local;
  } else {
    const std::string id = presetFieldID(path);
    auto choice = choices_.find(id);
    if (choice == choices_.end()) {
      status = "conflict";
      complete_ = false;
    } else {
      used_.insert(id);
      auto chosen = applyChoice(path, choice->second, local, origin);
      if (!chosen) return chosen;
      status = "resolved";
      result = std::move(*chosen);
    }
  }
  if (presetmerge_impl::IsObjectOfList(path) && result) {
    const json::Value* id = result->IsObject() ? result->Find("id") : nullptr;
    if (!id || !id->IsString() || id->Text() != path[1]) {
      return Fail(Error("Preset object identity cannot change during merge"));
    }
  }
  if (status != "unchanged") {
    fields_.push_back(PresetMergeField{presetFieldID(path), path, presetFieldValue(base), presetFieldValue(local),
                                       presetFieldValue(origin), status, presetFieldValue(result)});
  }
  return result;
}

Result<PresetNode> presetMerger::node(const std::vector<std::string>& path, const PresetNode& base,
                                      const PresetNode& local, const PresetNode& origin) {
  using namespace presetmerge_impl;
  if (path.size() == 1 && path[0] == "objects" && local && origin) return objects(path, base, local, origin);
  if (path.size() == 1 && (path[0] == "source" || path[0] == "icon")) return leaf(path, base, local, origin);
  PresetNode effectiveBase = base;
  if (!base && IsObject(local) && IsObject(origin) && !IsObjectOfList(path)) effectiveBase = json::Value::Object();
  if (!IsObject(effectiveBase) || !IsObject(local) || !IsObject(origin)) return leaf(path, base, local, origin);
  if (IsObjectOfList(path)) {
    for (std::string_view key : {"kind", "appId", "capabilityId"}) {
      if (!SameMember(local, effectiveBase, key) || !SameMember(origin, effectiveBase, key)) {
        return leaf(path, base, local, origin);
      }
    }
  }
  if (path.size() == 3 && path[0] == "objects" && path[2] == "parameters") {
    if (!SameMember(local, effectiveBase, "contractVersion") || !SameMember(origin, effectiveBase, "contractVersion")) {
      return leaf(path, base, local, origin);
    }
  }
  std::set<std::string> names;
  for (const PresetNode* side : std::initializer_list<const PresetNode*>{&effectiveBase, &local, &origin}) {
    for (const json::Member& m : (*side)->Members()) names.insert(m.key);
  }
  json::Value merged = json::Value::Object();
  for (const std::string& name : names) {
    auto member = node(Extend(path, name), Member(effectiveBase, name), Member(local, name), Member(origin, name));
    if (!member) return member;
    if (*member) merged.Add(name, std::move(**member));
  }
  return PresetNode(std::move(merged));
}

Result<PresetNode> presetMerger::objects(const std::vector<std::string>& path, const PresetNode& base,
                                         const PresetNode& local, const PresetNode& origin) {
  using namespace presetmerge_impl;
  const IndexedList b = Index(base), l = Index(local), o = Index(origin);
  std::set<std::string> ids;
  for (const IndexedList* list : {&b, &l, &o}) ids.insert(list->order.begin(), list->order.end());
  std::map<std::string, json::Value> merged;
  for (const std::string& id : ids) {
    auto value = node(Extend(path, id), Lookup(b, id), Lookup(l, id), Lookup(o, id));
    if (!value) return value;
    if (*value) merged.emplace(id, std::move(**value));
  }

  auto common = [&](const IndexedList& list) {
    std::vector<std::string> out;
    for (const std::string& id : list.order) {
      if (b.byID.contains(id) && l.byID.contains(id) && o.byID.contains(id)) out.push_back(id);
    }
    return out;
  };
  const std::vector<std::string> commonOrder = common(o) == common(b) ? common(l) : common(o);

  json::Value out = json::Value::Array();
  std::set<std::string> placed;
  auto place = [&](const std::string& id) {
    auto it = merged.find(id);
    if (it == merged.end() || !placed.insert(id).second) return;
    out.Append(it->second);
  };
  size_t next = 0;
  for (const std::string& id : o.order) {
    const bool isCommon = b.byID.contains(id) && l.byID.contains(id);
    if (isCommon) {
      if (next < commonOrder.size()) place(commonOrder[next++]);
    } else {
      place(id);
    }
  }
  for (const std::string& id : l.order) place(id);
  for (const std::string& id : b.order) place(id);
  for (const auto& entry : merged) place(entry.first);
  return PresetNode(std::move(out));
}

Result<DeliveryPresetMerge> MergeDeliveryPresets(const std::optional<DeliveryPresetDefinition>& base,
                                                 const std::optional<DeliveryPresetDefinition>& local,
                                                 const std::optional<DeliveryPresetDefinition>& origin,
                                                 const std::map<std::string, std::string>& choices) {
  using namespace presetmerge_impl;
  std::optional<std::string> id;
  PresetNode plain[3];
  const std::optional<DeliveryPresetDefinition>* inputs[3] = {&base, &local, &origin};
  for (int i = 0; i < 3; ++i) {
    const auto& input = *inputs[i];
    if (!input) continue;
    QUILLOMAR_TRY(ValidateDeliveryPreset(*input));
    if (id && *id != input->ID) return Fail(Error("Preset merge identity changed"));
    id = input->ID;
    auto value = Plain(input);
    if (!value) return Fail(value.error());
    plain[i] = std::move(*value);
  }

  presetMerger merger(choices);
  bool rootAsLeaf = false;
  if (choices.contains("/") && base && local && origin) {
    // A "/" choice decides the whole Preset only where the merge without choices leaves the root, alone, open.
    auto dry = MergeDeliveryPresets(base, local, origin, {});
    if (!dry) return Fail(dry.error());
    rootAsLeaf = dry->Fields.size() == 1 && dry->Fields[0].ID == "/" && !dry->Complete;
  }
  auto root = rootAsLeaf ? merger.leaf({}, plain[0], plain[1], plain[2]) : merger.node({}, plain[0], plain[1], plain[2]);
  if (!root) return Fail(root.error());
  if (auto unused = merger.UnusedChoice()) return Failf("Preset field choice is stale or unknown: %s", *unused);

  DeliveryPresetMerge result;
  if (!merger.Complete()) {
    result.Fields = merger.TakeFields();
    return result;
  }
  result.Complete = true;
  if (!*root) {
    result.ValueJSON = "null";
    result.Fields = merger.TakeFields();
    return result;
  }
  auto text = json::Write(**root, json::kCompact);
  if (!text) return Fail(Errorf("invalid merged Preset: %w", text.error()));
  DeliveryPresetDefinition merged;
  if (auto st = DecodeStrict(*text, merged); !st) return Fail(Errorf("invalid merged Preset: %w", st.error()));
  if (!id || merged.ID != *id) return Fail(Error("Preset merge cannot change identity"));
  if (auto st = ValidateDeliveryPreset(merged); !st) {
    if (choices.empty()) {
      // A merge of valid sides that is itself invalid (two additions that clash, say) becomes one decision about the
      // whole Preset.
      presetMerger whole;
      auto again = whole.leaf({}, plain[0], plain[1], plain[2]);
      if (!again) return Fail(again.error());
      if (!whole.Complete()) {
        DeliveryPresetMerge open;
        open.Fields = whole.TakeFields();
        return open;
      }
    }
    return Fail(Errorf("invalid merged Preset: %w", st.error()));
  }
  auto valueJSON = EncodeCanonical(merged);
  if (!valueJSON) return Fail(valueJSON.error());
  result.ValueJSON = std::move(*valueJSON);
  result.Value = std::move(merged);
  result.Fields = merger.TakeFields();
  return result;
}

Status ValidateMergedDeliveryPreset(const std::optional<DeliveryPresetDefinition>& base,
                                    const std::optional<DeliveryPresetDefinition>& local,
                                    const std::optional<DeliveryPresetDefinition>& origin,
                                    const std::optional<DeliveryPresetDefinition>& proposed) {
  using namespace presetmerge_impl;
  if (proposed) QUILLOMAR_TRY(ValidateDeliveryPreset(*proposed));
  auto first = MergeDeliveryPresets(base, local, origin, {});
  if (!first) return Fail(first.error());
  auto plainProposal = Plain(proposed);
  if (!plainProposal) return Fail(plainProposal.error());
  std::map<std::string, std::string> choices;
  for (const PresetMergeField& f : first->Fields) {
    if (f.Status != "conflict") continue;
    const PresetNode value = f.Path.empty() ? *plainProposal : ValueAt(*plainProposal, f.Path);
    if (value) {
      auto text = json::Canonical(*value);
      if (!text) return Fail(text.error());
      choices[f.ID] = "custom:" + *text;
    } else if (!f.Local.Present) {
      choices[f.ID] = "use_local";
    } else if (!f.Origin.Present) {
      choices[f.ID] = "use_origin";
    } else {
      choices[f.ID] = "custom:null";
    }
  }
  auto second = MergeDeliveryPresets(base, local, origin, choices);
  if (!second) return Fail(second.error());
  std::string proposalJSON = "null";
  if (proposed) {
    auto text = EncodeCanonical(*proposed);
    if (!text) return Fail(text.error());
    proposalJSON = std::move(*text);
  }
  if (second->ValueJSON != proposalJSON) {
    return Fail(Error("merged Preset discarded automatic changes or invented unrelated values"));
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(PresetFieldValue)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(PresetMergeField)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DeliveryPresetMerge)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(PresetFieldConflict)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(PresetMergePreview)

}  // namespace quillomar::portable
