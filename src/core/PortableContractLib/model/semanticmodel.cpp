#include "core/PortableContractLib/model/semanticmodel.h"

#include <set>
#include <tuple>

#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/timezones/timezones.h"

namespace quillomar::portable {
namespace semanticmodel_impl {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string LowerASCII(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool KnownZoneOrEmpty(std::string_view zone) { return zone.empty() || timezones::KnownTimeZoneName(zone); }

Status ValidateField(const SemanticFieldDefinition& f, std::set<std::string_view>& ids, std::set<std::string>& names) {
  if (!ValidEntityID(f.ID) || !validSQLIdentifier(f.Name) || Blank(f.Type) || !ids.insert(f.ID).second ||
      !names.insert(LowerASCII(f.Name)).second) {
    return Fail(Error("portable Semantic Model field is invalid"));
  }
  const int mappings = (f.Source.empty() ? 0 : 1) + (f.Expression.empty() ? 0 : 1) + (f.Lookup ? 1 : 0);
  if (mappings != 1) return Fail(Error("portable Semantic Model field mapping is ambiguous"));
  if (f.Lookup) {
    const SemanticLookupConfig& l = *f.Lookup;
    if (!ValidEntityID(l.CapabilityID) || !ValidEntityID(l.ModelID) || !ValidEntityID(l.LocalFieldID) ||
        !ValidEntityID(l.RemoteFieldID) || !ValidEntityID(l.ValueFieldID)) {
      return Fail(Error("portable Semantic Model lookup is invalid"));
    }
  }
  if (f.Enum.size() > kMaxSemanticCollection) return Fail(Error("portable Semantic Model enum exceeds limit"));
  std::set<std::string_view> values;
  for (const SemanticEnumValue& v : f.Enum) {
    if (Blank(v.Value) || Blank(v.Label) || !values.insert(v.Value).second) {
      return Fail(Error("portable Semantic Model enum is invalid"));
    }
  }
  if (f.Timezone && (!KnownZoneOrEmpty(f.Timezone->Source) || !KnownZoneOrEmpty(f.Timezone->Target))) {
    return Fail(Error("portable Semantic Model timezone is invalid"));
  }
  return Ok();
}

}  // namespace semanticmodel_impl

Result<Summary> validateSemanticModel(std::string_view payload, std::string_view refIdentity) {
  using namespace semanticmodel_impl;
  SemanticModelDefinition m;
  QUILLOMAR_TRY(DecodeStrict(payload, m));
  QUILLOMAR_TRY(ValidateIdentity(m.ID, refIdentity));
  if (m.FormatVersion != 1 || !ValidEntityID(m.CapabilityID) || !validSQLIdentifier(m.Name) ||
      !ValidText(m.Description, 1048576, false)) {
    return Fail(Error("portable Semantic Model identity is invalid"));
  }
  if ((m.Category != "default" && m.Category != "additional") || (m.Kind != "base" && m.Kind != "merge")) {
    return Fail(Error("portable Semantic Model kind is invalid"));
  }
  if (m.Fields.size() > kMaxSemanticCollection || m.Joins.size() > kMaxSemanticCollection ||
      m.Filters.size() > kMaxSemanticCollection || m.PrimaryKey.size() > kMaxSemanticCollection ||
      m.SourceContract.Tables.size() > kMaxSemanticCollection) {
    return Fail(Error("portable Semantic Model exceeds collection limits"));
  }
  if (m.Kind == "merge") {
    if (m.Category != "additional" || !m.Merge || m.Merge->Sources.empty() || !m.Source.Schema.empty() ||
        !m.Source.Table.empty() || !m.PrimaryKey.empty() || !m.Fields.empty() || !m.Joins.empty()) {
      return Fail(Error("portable merge Semantic Model contract is invalid"));
    }
    if (m.Merge->Operation != "all" && m.Merge->Operation != "distinct") {
      return Fail(Error("portable Semantic Model merge operation is invalid"));
    }
  } else if (m.Merge || Blank(m.Source.Schema) || Blank(m.Source.Table) || m.Fields.empty()) {
    return Fail(Error("portable base Semantic Model source is invalid"));
  }

  std::set<std::string_view> fieldIDs;
  std::set<std::string> fieldNames;
  for (const SemanticFieldDefinition& f : m.Fields) QUILLOMAR_TRY(ValidateField(f, fieldIDs, fieldNames));

  std::set<std::string> keys;
  for (const std::string& k : m.PrimaryKey) {
    const std::string lower = LowerASCII(k);
    if (!validSQLIdentifier(k) || !keys.insert(lower).second || fieldNames.count(lower) == 0) {
      return Fail(Error("portable Semantic Model primary key is invalid"));
    }
  }

  std::set<std::string_view> joinIDs;
  for (const SemanticJoinDefinition& j : m.Joins) {
    const bool knownType = j.Type == "LEFT" || j.Type == "INNER" || j.Type == "RIGHT" || j.Type == "FULL";
    if (!ValidEntityID(j.ID) || !joinIDs.insert(j.ID).second || !ValidEntityID(j.CapabilityID) || !knownType ||
        Blank(j.On)) {
      return Fail(Error("portable Semantic Model join is invalid"));
    }
    if (j.ModelID.empty()) {
      if (Blank(j.Schema) || Blank(j.Table)) return Fail(Error("portable Semantic Model physical join is invalid"));
    } else if (!ValidEntityID(j.ModelID) || !j.Schema.empty() || !j.Table.empty()) {
      return Fail(Error("portable Semantic Model join target is invalid"));
    }
  }

  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> tables;
  for (const SemanticSourceTableContract& t : m.SourceContract.Tables) {
    if (!ValidEntityID(t.CapabilityID) || Blank(t.Schema) || Blank(t.Table) ||
        t.Columns.size() > kMaxSemanticCollection) {
      return Fail(Error("portable Semantic Model source contract is invalid"));
    }
    if (!tables.emplace(t.CapabilityID, t.Schema, t.Table).second) {
      return Fail(Error("portable Semantic Model source contract is duplicated"));
    }
    std::set<std::string> columns;
    for (const SemanticSourceColumn& c : t.Columns) {
      if (Blank(c.Name) || c.ExpectedType.size() > 256 || !columns.insert(unicode::SimpleFoldCase(c.Name)).second) {
        return Fail(Error("portable Semantic Model source column contract is invalid"));
      }
    }
  }

  std::set<std::string_view> filterIDs;
  for (const SemanticFilterDefinition& f : m.Filters) {
    if (!ValidEntityID(f.ID) || !filterIDs.insert(f.ID).second || Blank(f.Expression)) {
      return Fail(Error("portable Semantic Model filter is invalid"));
    }
  }

  if (m.Merge) {
    std::set<std::pair<std::string_view, std::string_view>> sources;
    for (const SemanticMergeSource& s : m.Merge->Sources) {
      if (!ValidEntityID(s.CapabilityID) || !ValidEntityID(s.ModelID) ||
          !sources.emplace(s.CapabilityID, s.ModelID).second) {
        return Fail(Error("portable Semantic Model merge source is invalid"));
      }
    }
  }

  Summary summary;
  summary.Domain = "semantic-models";
  summary.Kind = "definition";
  summary.Identity = m.ID;
  summary.Enabled = m.Enabled;
  summary.PrimaryCapabilityID = m.CapabilityID;
  summary.Name = m.Name;
  for (const SemanticFieldDefinition& f : m.Fields) {
    if (f.Lookup) summary.SemanticRelations.push_back({f.Lookup->CapabilityID, f.Lookup->ModelID});
  }
  for (const SemanticJoinDefinition& j : m.Joins) summary.SemanticRelations.push_back({j.CapabilityID, j.ModelID});
  for (const SemanticSourceTableContract& t : m.SourceContract.Tables) {
    summary.SemanticRelations.push_back({t.CapabilityID, ""});
  }
  if (m.Merge) {
    for (const SemanticMergeSource& s : m.Merge->Sources) summary.SemanticRelations.push_back({s.CapabilityID, s.ModelID});
  }
  return summary;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticSourceRef)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticEnumValue)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticTimezoneConfig)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticLookupConfig)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticFieldDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticJoinDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticFilterDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticMergeSource)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticMergeDefinition)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticSourceColumn)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticSourceTableContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticSourceContract)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticModelDefinition)

}  // namespace quillomar::portable
