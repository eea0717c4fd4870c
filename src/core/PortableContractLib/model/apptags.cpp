#include "core/PortableContractLib/model/appdefinition.h"

namespace quillomar::portable {
namespace apptags_impl {

json::Value TagList(const std::optional<AppTagSet>& set) {
  json::Value list = json::Value::Array();
  if (set) {
    for (const std::string& tag : set->Tags) list.Append(json::Value::String(tag));
  }
  return list;
}

}  // namespace apptags_impl

Status ValidateAppTagSet(int64_t formatVersion, std::string_view id, const std::vector<std::string>& tags) {
  if (formatVersion != 1 || !ValidEntityID(id) || tags.empty()) {
    return Fail(Error("invalid App tags identity or empty tags"));
  }
  return validateDeliveryTags(tags);
}

Result<AppTagsMerge> MergeAppTagSets(const std::optional<AppTagSet>& base, const std::optional<AppTagSet>& local,
                                     const std::optional<AppTagSet>& origin, std::string_view choice) {
  std::optional<std::string> id;
  for (const std::optional<AppTagSet>* input : {&base, &local, &origin}) {
    if (!*input) continue;
    QUILLOMAR_TRY(ValidateAppTagSet((*input)->FormatVersion, (*input)->ID, (*input)->Tags));
    if (id && *id != (*input)->ID) return Fail(Error("App tags merge identity changed"));
    id = (*input)->ID;
  }
  const std::vector<std::string> path{"tags"};
  std::map<std::string, std::string> choices;
  if (!choice.empty()) choices[presetFieldID(path)] = std::string(choice);
  presetMerger merger(std::move(choices));
  auto merged = merger.leaf(path, apptags_impl::TagList(base), apptags_impl::TagList(local),
                            apptags_impl::TagList(origin));
  if (!merged) return Fail(merged.error());
  if (merger.UnusedChoice()) return Fail(Error("App tags choice is stale"));

  AppTagsMerge result;
  result.Complete = merger.Complete();
  if (!merger.Fields().empty()) result.FieldValue = merger.Fields().front();
  if (!result.Complete || !*merged) return result;
  std::vector<std::string> tags;
  auto text = json::Write(**merged, json::kCompact);
  if (!text || !DecodeStrict(*text, tags)) return Fail(Error("App tags must be a list of labels"));
  if (tags.empty()) return result;
  AppTagSet value{1, id.value_or(""), std::move(tags)};
  QUILLOMAR_TRY(ValidateAppTagSet(value.FormatVersion, value.ID, value.Tags));
  result.Value = std::move(value);
  return result;
}

Status ValidateMergedAppTagSet(const std::optional<AppTagSet>& base, const std::optional<AppTagSet>& local,
                               const std::optional<AppTagSet>& origin, const std::optional<AppTagSet>& proposed) {
  if (proposed) QUILLOMAR_TRY(ValidateAppTagSet(proposed->FormatVersion, proposed->ID, proposed->Tags));
  auto merged = MergeAppTagSets(base, local, origin, "");
  if (!merged) return Fail(merged.error());
  if (!merged->Complete) return Ok();
  auto mergedJSON = json::Write(apptags_impl::TagList(merged->Value), json::kCompact);
  auto proposedJSON = json::Write(apptags_impl::TagList(proposed), json::kCompact);
  if (!mergedJSON || !proposedJSON || *mergedJSON != *proposedJSON) {
    return Failf("merge changed App tags: %s", proposedJSON ? *proposedJSON : std::string());
  }
  return Ok();
}

}  // namespace quillomar::portable
