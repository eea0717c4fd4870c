#include "usecase/folderactivity/activity.h"

namespace quillomar::folderactivity {
namespace activity_impl {

// Reads the named text members of a record, ignoring every other key; a member of another kind fails.
Status ReadText(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  json::DecodeOptions options;
  options.allowUnknownFields = true;
  json::ObjectReader reader(*value, options);
  for (const auto& f : fields) reader.Field(f.first, f.second);
  return reader.Finish();
}

void WriteRaw(json::Writer& w, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  auto value = json::Parse(raw);
  if (!value) {
    w.Fail(value.error());
    return;
  }
  w.Key(key);
  w.WriteValue(*value);
}

}  // namespace activity_impl

void ToJSON(json::Writer& w, const Activity& a) {
  w.BeginObject();
  w.Field("id", a.ID);
  w.Field("kind", a.Kind);
  w.Field("title", a.Title);
  w.FieldOmitEmpty("detail", a.Detail);
  w.Field("sourceDomain", a.SourceDomain);
  w.Field("commitId", a.CommitID);
  w.FieldOmitEmpty("sourceRevisionId", a.SourceRevisionID);
  w.FieldOmitEmpty("entityId", a.EntityID);
  w.FieldOmitEmpty("transition", a.Transition);
  activity_impl::WriteRaw(w, "before", a.Before);
  activity_impl::WriteRaw(w, "after", a.After);
  w.Field("evidence", a.Evidence);
  w.Field("importance", a.Importance);
  w.Field("createdAt", FormatRFC3339Nano(a.CreatedAt));
  w.EndObject();
}

Result<Activity> ProjectRecordChange(std::string_view kind, std::string_view sourceDomain,
                                     std::string_view sourceRevisionID, std::string_view entityID,
                                     std::string_view transition, std::string_view before, std::string_view after) {
  Activity a;
  a.Kind = std::string(kind);
  a.SourceDomain = std::string(sourceDomain);
  a.SourceRevisionID = std::string(sourceRevisionID);
  a.EntityID = std::string(entityID);
  a.Transition = std::string(transition);
  a.Before = std::string(before);
  a.After = std::string(after);
  a.Importance = "high";
  const std::string_view record = after.empty() ? before : after;
  if (kind == "app" || kind == "delivery_preset") {
    QUILLOMAR_TRY(activity_impl::ReadText(record, {{"title", &a.Title}}));
  } else if (kind == "app_tags") {
    a.Title = "App tags";
  } else if (kind == "outcome_group") {
    OutcomeGroupView group;
    QUILLOMAR_TRY(activity_impl::ReadText(record, {{"title", &group.title}}));
    a.Title = "Delivery submitted";
    a.Detail = group.title;
  } else if (kind == "outcome_decision") {
    OutcomeDecisionView decision;
    QUILLOMAR_TRY(activity_impl::ReadText(record, {{"kind", &decision.kind}, {"feedback", &decision.feedback}}));
    if (decision.kind == "confirmed") {
      a.Title = "Delivery confirmed";
    } else if (decision.kind == "changes_requested") {
      a.Title = "Changes requested";
    } else if (decision.kind == "reopened") {
      a.Title = "Review reopened";
    } else {
      return Fail(Error("invalid Delivery review decision"));
    }
    a.Detail = decision.feedback;
  } else if (kind == "outcome_revision") {
    OutcomeRevisionView revision;
    QUILLOMAR_TRY(activity_impl::ReadText(record, {{"id", &revision.id}}));
    a.Title = "Delivery revised";
    a.Detail = revision.id;
  } else {
    return Fail(Error("unknown activity record kind"));
  }
  return a;
}

}  // namespace quillomar::folderactivity
