#include "core/VersionControlLib/commit/commit.h"

#include <utility>

namespace quillomar::commit {
namespace commit_detail {

// A list field for which a null member counts as an absent key: it neither empties the list nor overrides an earlier
// occurrence of the key. (Text, number and boolean fields already stay as they are on null.)
template <class T>
struct nullIsAbsent {
  T* target;
};

template <class T>
Status FromJSON(const json::Value& v, nullIsAbsent<T>& field, const json::DecodeOptions& o) {
  if (v.IsNull()) return Ok();
  return json::Decode(v, *field.target, o);
}

}  // namespace commit_detail

void ToJSON(json::Writer& w, const CommitMetadataRef& r) {
  w.BeginObject();
  w.Field("domain", r.Domain);
  w.Field("entityId", r.EntityID);
  w.Field("revisionId", r.RevisionID);
  w.EndObject();
}

void ToJSON(json::Writer& w, const SharedCommit& c) {
  w.BeginObject();
  w.Field("formatVersion", c.FormatVersion);
  w.Field("domain", c.Domain);
  w.FieldOmitEmpty("entityId", c.EntityID);
  w.FieldOmitEmpty("parents", c.Parents);
  w.Field("operation", c.Operation);
  w.FieldOmitEmpty("targetHash", c.TargetHash);
  w.Field("createdAt", c.CreatedAt);
  w.FieldOmitEmpty("actorId", c.ActorID);
  w.FieldOmitEmpty("actorDisplayName", c.ActorDisplayName);
  w.FieldOmitEmpty("message", c.Message);
  w.FieldOmitEmpty("mode", c.Mode);
  w.FieldOmitEmpty("eventType", c.EventType);
  w.FieldOmitEmpty("kind", c.Kind);
  w.FieldOmitEmpty("createdBy", c.CreatedBy);
  w.FieldOmitEmpty("fileCount", c.FileCount);
  w.FieldOmitEmpty("contentRoot", c.ContentRoot);
  w.FieldOmitEmpty("restorable", c.Restorable);
  w.FieldOmitEmpty("restoreSource", c.RestoreSource);
  w.FieldOmitEmpty("metadataRefs", c.MetadataRefs);
  w.FieldOmitEmpty("stateRoot", c.StateRoot);
  w.FieldOmitEmpty("changes", c.Changes);
  w.FieldOmitEmpty("objectDependencies", c.ObjectDependencies);
  w.EndObject();
}

Status FromJSON(const json::Value& v, CommitMetadataRef& r, const json::DecodeOptions& o) {
  // Null leaves a text field as it is: the same as an absent key.
  return json::ObjectReader(v, o)
      .Field("domain", &r.Domain)
      .Field("entityId", &r.EntityID)
      .Field("revisionId", &r.RevisionID)
      .Finish();
}

Status FromJSON(const json::Value& v, SharedCommit& c, const json::DecodeOptions& o) {
  commit_detail::nullIsAbsent<std::vector<std::string>> parents{&c.Parents};
  commit_detail::nullIsAbsent<std::vector<CommitMetadataRef>> metadataRefs{&c.MetadataRefs};
  commit_detail::nullIsAbsent<std::vector<std::string>> objectDependencies{&c.ObjectDependencies};
  return json::ObjectReader(v, o)
      .Field("formatVersion", &c.FormatVersion)
      .Field("domain", &c.Domain)
      .Field("entityId", &c.EntityID)
      .Field("parents", &parents)
      .Field("operation", &c.Operation)
      .Field("targetHash", &c.TargetHash)
      .Field("createdAt", &c.CreatedAt)
      .Field("actorId", &c.ActorID)
      .Field("actorDisplayName", &c.ActorDisplayName)
      .Field("message", &c.Message)
      .Field("mode", &c.Mode)
      .Field("eventType", &c.EventType)
      .Field("kind", &c.Kind)
      .Field("createdBy", &c.CreatedBy)
      .Field("fileCount", &c.FileCount)
      .Field("contentRoot", &c.ContentRoot)
      .Field("restorable", &c.Restorable)
      .Field("restoreSource", &c.RestoreSource)
      .Field("metadataRefs", &metadataRefs)
      .Field("stateRoot", &c.StateRoot)
      .Field("changes", &c.Changes)
      .Field("objectDependencies", &objectDependencies)
      .Finish();
}

Result<SharedCommit> DecodeSharedCommit(std::string_view data) {
  if (data.size() > maximumCommitBytes) return Fail(Error("commit object exceeds metadata limit"));
  json::TokenizerOptions options;
  options.limits.maxDepth = maximumCommitNesting;
  options.multipleValues = true;  // what follows the first value gets its own message below
  json::Tokenizer tokens(data, options);
  auto value = json::ReadValue(tokens);
  if (!value) return Fail(std::move(value).error());
  SharedCommit c;
  QUILLOMAR_TRY(json::Decode(*value, c));
  if (tokens.PeekByte() != -1) return Fail(Error("commit contains trailing JSON"));
  QUILLOMAR_TRY(validateCommitParents(c));
  return c;
}

}  // namespace quillomar::commit
